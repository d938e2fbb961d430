/*
 * Describes the main menus and the context menu's labels as plain data, with no toolkit calls, so
 * whoever builds the real menus decides how to draw them and run their commands. MainMenus puts
 * its items together with three small helpers, which differ in the flags and keys they set.
 * ContextItemLabel stands apart and only maps an item to its text.
 */
#include "platform/shell/menu.h"

namespace vestrel::shell {
namespace {

// Takes a list of keys because one command may answer to several; with none given, the item has no
// shortcut. Both flags stay false: it is neither a separator nor an editing item.
MenuItem item(Command action, std::string_view label, std::vector<Key> keys = {}) {
  return MenuItem{false, action, label, std::move(keys), false};
}

// An editing item: the key is shown, the page keeps it.
MenuItem editing(Command action, std::string_view label, Key key) {
  return MenuItem{false, action, label, {key}, true};
}

// The leading true is what marks a separator. Its action field still has to hold some command and
// equals that of the real About item, so code reading the menus must test the flag before the
// action.
MenuItem separator() {
  return MenuItem{true, Command::About, {}, {}, false};
}

}  // namespace

// The order of the menus and of the items in them is the order of this code. Each call builds a
// new list, so a changed title needs another call.
std::vector<Menu> MainMenus(std::string_view title) {
  std::vector<Menu> menus;
  // The first menu bears the title it is given, or a general word when that is empty, so it is
  // never left without a name.
  menus.push_back({title.empty() ? std::string_view("Приложение") : title,
                   {
                       item(Command::About, "О программе"),
                       separator(),
                       item(Command::Print, "Печать…", {{"p", kControl}}),
                       separator(),
                       item(Command::ResetPermissions, "Сбросить разрешения"),
                       separator(),
                       item(Command::Quit, "Выход", {{"q", kControl}}),
                   }});
  // Undo and Redo share the key "z" and differ only in kShift, so matching must compare modifiers
  // as well as the key's name. Find is made with item() and not editing(), so unlike its
  // neighbours it does not leave its key to the page.
  menus.push_back({"Правка",
                   {
                       editing(Command::Undo, "Отменить", {"z", kControl}),
                       editing(Command::Redo, "Повторить", {"z", kControl | kShift}),
                       separator(),
                       editing(Command::Cut, "Вырезать", {"x", kControl}),
                       editing(Command::Copy, "Копировать", {"c", kControl}),
                       editing(Command::Paste, "Вставить", {"v", kControl}),
                       separator(),
                       editing(Command::SelectAll, "Выделить всё", {"a", kControl}),
                       separator(),
                       item(Command::Find, "Найти…", {{"f", kControl}}),
                   }});
  // History keys belong to the window, as in browsers: Alt+Left in a text field goes back
  // too. The keypad's arrows and the dedicated Back/Forward/Refresh keys of some keyboards
  // answer as well.
  // Browsers answer Ctrl+= as well as Ctrl++ (the same key without Shift on many
  // layouts), and the keypad's keys; the menu shows one of them.
  menus.push_back(
      {"Вид",
       {
           item(Command::Back, "Назад", {{"Left", kAlt}, {"KP_Left", kAlt}, {"Back", kNoModifier}}),
           item(Command::Forward, "Вперёд",
                {{"Right", kAlt}, {"KP_Right", kAlt}, {"Forward", kNoModifier}}),
           item(Command::Reload, "Обновить",
                {{"F5", kNoModifier}, {"r", kControl}, {"Refresh", kNoModifier}}),
           item(Command::ReloadBypassingCache, "Обновить без кэша",
                {{"r", kControl | kShift}, {"F5", kShift}}),
           separator(),
           item(Command::ZoomIn, "Увеличить",
                {{"plus", kControl}, {"equal", kControl}, {"KP_Add", kControl}}),
           item(Command::ZoomOut, "Уменьшить", {{"minus", kControl}, {"KP_Subtract", kControl}}),
           item(Command::ZoomReset, "Исходный размер", {{"0", kControl}, {"KP_0", kControl}}),
       }});
  // No keys are given for these commands, so this list adds no shortcuts for them.
  menus.push_back({"Окно",
                   {
                       item(Command::Minimise, "Свернуть"),
                       item(Command::Maximise, "Развернуть"),
                       separator(),
                       item(Command::Close, "Закрыть"),
                   }});
  return menus;
}

// Cut, Copy, Paste, SelectAll, Back, Forward and Reload use the same words as in MainMenus. The
// texts are written out in both places, so change them together.
std::string_view ContextItemLabel(ContextItem item) {
  // There is no default case, which lets compilers that check switches over enums warn when a new
  // ContextItem has no label.
  switch (item) {
    case ContextItem::Cut:
      return "Вырезать";
    case ContextItem::Copy:
      return "Копировать";
    case ContextItem::Paste:
      return "Вставить";
    case ContextItem::PasteAsPlainText:
      return "Вставить как простой текст";
    case ContextItem::Delete:
      return "Удалить";
    case ContextItem::SelectAll:
      return "Выделить всё";
    case ContextItem::InsertEmoji:
      return "Вставить эмодзи";
    case ContextItem::NoGuessesFound:
      return "Нет вариантов";
    case ContextItem::IgnoreSpelling:
      return "Пропустить слово";
    case ContextItem::LearnSpelling:
      return "Добавить в словарь";
    case ContextItem::InspectElement:
      return "Исследовать элемент";
    case ContextItem::CopyLinkAddress:
      return "Копировать адрес ссылки";
    case ContextItem::Back:
      return "Назад";
    case ContextItem::Forward:
      return "Вперёд";
    case ContextItem::Reload:
      return "Обновить";
    case ContextItem::Stop:
      return "Остановить";
  }
  // Reached only by a value outside the cases above; the empty label tells the caller there is no
  // text for it.
  return {};
}

}  // namespace vestrel::shell
