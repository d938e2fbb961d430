/*
 * Builds the Russian texts for the user: match counts, a website's short form, permission and file
 * questions, and how a download ended. Each function works from its arguments alone and returns a
 * new string, so no state is shared and calls may come in any order.
 */
#include "platform/shell/texts.h"

namespace vestrel::shell::texts {

// Russian plural forms: 1, 21 совпадение; 2-4, 22 совпадения; 5-20, 25 совпадений.
std::string MatchCount(unsigned n) {
  std::string_view noun = "совпадений";
  // The last digit picks the form, but 11 to 14 keep the default: 21 gives "21 совпадение", 111
  // gives "111 совпадений".
  if (n % 10 == 1 && n % 100 != 11) {
    noun = "совпадение";
  } else if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) {
    noun = "совпадения";
  }
  return std::to_string(n) + " " + std::string(noun);
}

std::string ShownWebsite(std::string_view url) {
  std::string shown(url);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (shown.starts_with(scheme)) shown.erase(0, scheme.size());
  }
  while (shown.ends_with('/')) shown.pop_back();
  return shown;
}

std::string PermissionQuestion(std::string_view app, Ask ask) {
  std::string_view what;
  switch (ask) {
    case Ask::Notifications:
      what = "показывать уведомления";
      break;
    case Ask::Camera:
      what = "доступ к камере";
      break;
    case Ask::Microphone:
      what = "доступ к микрофону";
      break;
    case Ask::CameraAndMicrophone:
      what = "доступ к камере и микрофону";
      break;
    case Ask::ClipboardRead:
      what = "читать буфер обмена";
      break;
    default:
      // Any other value gives an empty string rather than a question with its end missing.
      return {};
  }
  return std::string(app.empty() ? std::string_view("Приложение") : app) + " просит " +
         std::string(what);
}

std::string ReadFileQuestion(std::string_view app, std::string_view path) {
  // Splits at the last slash: "/home/a.txt" gives folder "/home", "/a.txt" gives "/", and a bare
  // "a.txt" gives ".".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view folder = slash == std::string_view::npos ? std::string_view(".")
                            : slash == 0                    ? std::string_view("/")
                                                            : path.substr(0, slash);
  return std::string(app.empty() ? std::string_view("Приложение") : app) +
         " просит прочитать файл «" + std::string(name) + "» из папки «" + std::string(folder) +
         "»";
}

std::string DownloadSaved(std::string_view file) {
  return "Файл «" + std::string(file) + "» сохранён";
}

std::string DownloadFailed(std::string_view file, DownloadEnd why, int status) {
  std::string reason;
  switch (why) {
    // Not a failure, so the success text is returned before the failure wording below is reached.
    case DownloadEnd::Saved:
      return DownloadSaved(file);
    case DownloadEnd::ServerRefused:
      reason = "сервер не отдал файл";
      // A status of 0 or less is left out; 404 adds "(ошибка 404)".
      if (status > 0) reason += " (ошибка " + std::to_string(status) + ")";
      break;
    case DownloadEnd::BrokenOff:
      reason = "связь прервалась, файл получен не целиком";
      break;
    case DownloadEnd::DiskFull:
      reason = "на диске не хватает места";
      break;
    case DownloadEnd::NoPermission:
      reason = "нет права записывать в эту папку";
      break;
    case DownloadEnd::WriteFailed:
      reason = "файл не удалось записать на диск";
      break;
  }
  return "Не удалось скачать «" + std::string(file) + "»: " + reason;
}

}  // namespace vestrel::shell::texts
