#pragma once
// What the window tells the user when a download ends: the bar's text and buttons, whether
// the desktop hears of it too, and how long the bar stays. The words are in texts.h.

#include <string>
#include <string_view>

namespace vestrel::shell {

enum class DownloadEnd {
  Saved,
  ServerRefused,  // an answer that is no file (an error status)
  BrokenOff,      // the connection ended before the whole file came
  DiskFull,
  NoPermission,
  WriteFailed,  // any other trouble writing the file
};

// How a failed write (an errno value) reads to the user.
DownloadEnd EndOfWriteError(int error);

struct DownloadNotice {
  std::string Text;
  bool Saved = false;  // the bar offers «Открыть» and «Показать в папке»
  // The desktop hears of it too: the user is looking at another window, and the bar alone
  // would go before they come back.
  bool OnDesktop = false;
};
DownloadNotice NoticeFor(DownloadEnd end, std::string_view file, bool windowFocused,
                         int status = 0);

// The bar goes by itself after this long.
inline constexpr int kDownloadBarSeconds = 10;

}  // namespace vestrel::shell
