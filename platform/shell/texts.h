#pragma once
// The shell's own words outside its menus (the find bar, the dialogs, the About box), the
// same for every platform backend. Markup is the backend's business: these are plain text.

#include <string>
#include <string_view>

#include "platform/shell/download_notice.h"
#include "platform/shell/permissions.h"

namespace vestrel::shell::texts {

// Find in page.
inline constexpr char kFindPlaceholder[] = "Найти на странице";
inline constexpr char kFindPrevious[] = "Предыдущее совпадение";
inline constexpr char kFindPreviousKey[] = "Предыдущее совпадение (Shift+Enter)";
inline constexpr char kFindNext[] = "Следующее совпадение";
inline constexpr char kFindNextKey[] = "Следующее совпадение (Enter)";
inline constexpr char kFindNone[] = "Не найдено";
// "1 совпадение", "3 совпадения", "11 совпадений": the count with its Russian plural.
std::string MatchCount(unsigned n);

// The save dialog of downloads; the underscore marks the button's access key.
inline constexpr char kSaveTitle[] = "Сохранить файл";
inline constexpr char kSaveButton[] = "_Сохранить";
inline constexpr char kCancelButton[] = "_Отмена";

// A finished download, in the window's bar and (when the window is not focused) on the
// desktop. The file's name as the user saved it.
inline constexpr char kDownloadOpen[] = "Открыть";
inline constexpr char kDownloadShowInFolder[] = "Показать в папке";
// "Файл «отчёт.txt» сохранён".
std::string DownloadSaved(std::string_view file);
// Why a download failed, as the bar says it: "Не удалось скачать «отчёт.txt»: сервер не отдал
// файл (ошибка 404)".
std::string DownloadFailed(std::string_view file, DownloadEnd why, int status = 0);

// The dialog that offers a link the desktop could not open.
inline constexpr char kOpenFailedTitle[] = "Не удалось открыть ссылку";
inline constexpr char kOpenFailedHeading[] = "Не удалось открыть ссылку в браузере";
inline constexpr char kOpenFailedHint[] =
    "Скопируйте ссылку и откройте её в браузере самостоятельно.";
inline constexpr char kLink[] = "Ссылка";
inline constexpr char kCopyLink[] = "Копировать ссылку";
inline constexpr char kCopied[] = "Скопировано";
inline constexpr char kClose[] = "Закрыть";

// The shell's own page when the page's process has ended again soon after a reload.
inline constexpr char kPageEndedTitle[] = "Страница перестала работать";
inline constexpr char kPageEndedText[] =
    "Процесс, который показывает страницу, завершился с ошибкой, и после перезагрузки тоже.";
inline constexpr char kPageEndedOutOfMemory[] =
    "Странице не хватило памяти: процесс, который её показывает, был остановлен. Закройте "
    "другие программы и перезагрузите страницу.";
inline constexpr char kPageEndedReload[] = "Перезагрузить";
inline constexpr char kPageEndedLog[] = "Подробности записаны в журнал диагностики:";

// The About box.
inline constexpr char kAboutTitle[] = "О программе";
inline constexpr char kOK[] = "ОК";
inline constexpr char kVersion[] = "Версия";  // followed by the version
inline constexpr char kWebsite[] = "Сайт";
inline constexpr char kSupport[] = "Поддержка";
// A website as the About box shows it: no scheme, no trailing slash.
std::string ShownWebsite(std::string_view url);

// The prompt of a page's request; the buttons' texts are their accessible names too.
inline constexpr char kAllow[] = "Разрешить";
inline constexpr char kDeny[] = "Запретить";
// "Вестрел просит показывать уведомления": what app (the window's title) asks for; empty
// for what is never asked.
std::string PermissionQuestion(std::string_view app, Ask ask);
// "Вестрел просит прочитать файл «отчёт.pdf» из папки «/home/ученик/Документы»": the file
// at an absolute path, named by its name and its folder.
std::string ReadFileQuestion(std::string_view app, std::string_view path);

}  // namespace vestrel::shell::texts
