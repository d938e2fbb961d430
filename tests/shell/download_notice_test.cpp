/*
 * Checks how the end of a download becomes a message: EndOfWriteError reduces an errno to a
 * DownloadEnd, and NoticeFor turns an end, a file name, the window's focus and a status into a
 * text and two flags. Texts are compared whole, so any change of wording must be made here too.
 */
#include "platform/shell/download_notice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vestrel::shell {
namespace {

TEST(DownloadNotice, SaysWhatHappenedInRussian) {
  struct Case {
    DownloadEnd end;
    // Only the ServerRefused rows vary this: 404 adds the number in brackets, 0 leaves the
    // brackets out.
    int status;
    std::string want;
  } cases[] = {
      {DownloadEnd::Saved, 0, "Файл «отчёт.txt» сохранён"},
      {DownloadEnd::ServerRefused, 404,
       "Не удалось скачать «отчёт.txt»: сервер не отдал файл (ошибка 404)"},
      {DownloadEnd::ServerRefused, 0, "Не удалось скачать «отчёт.txt»: сервер не отдал файл"},
      {DownloadEnd::BrokenOff, 0,
       "Не удалось скачать «отчёт.txt»: связь прервалась, файл получен не целиком"},
      {DownloadEnd::DiskFull, 0, "Не удалось скачать «отчёт.txt»: на диске не хватает места"},
      {DownloadEnd::NoPermission, 0,
       "Не удалось скачать «отчёт.txt»: нет права записывать в эту папку"},
      {DownloadEnd::WriteFailed, 0,
       "Не удалось скачать «отчёт.txt»: файл не удалось записать на диск"},
  };
  for (const Case& c : cases) {
    DownloadNotice n = NoticeFor(c.end, "отчёт.txt", true, c.status);
    EXPECT_EQ(n.Text, c.want);
    EXPECT_EQ(n.Saved, c.end == DownloadEnd::Saved) << c.want;
  }
}

TEST(DownloadNotice, TheDesktopHearsOnlyWhenTheWindowIsNotFocused) {
  EXPECT_FALSE(NoticeFor(DownloadEnd::Saved, "a", true).OnDesktop);
  EXPECT_TRUE(NoticeFor(DownloadEnd::Saved, "a", false).OnDesktop);
  // A failure reaches the desktop just as a success does.
  EXPECT_TRUE(NoticeFor(DownloadEnd::DiskFull, "a", false).OnDesktop);
}

TEST(DownloadNotice, WriteErrorsReadAsTheirCause) {
  struct Case {
    // A used-up quota reads as a full disk and a read-only file system as missing permission.
    int error;
    DownloadEnd want;
  } cases[] = {
      {ENOSPC, DownloadEnd::DiskFull},     {EDQUOT, DownloadEnd::DiskFull},
      {EACCES, DownloadEnd::NoPermission}, {EROFS, DownloadEnd::NoPermission},
      {EIO, DownloadEnd::WriteFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(EndOfWriteError(c.error), c.want) << c.error;
}

}  // namespace
}  // namespace vestrel::shell
