// WebKit's context menu items carry English labels wherever Debian's WebKit has no
// translation (Cut, Copy, Paste, Select All, Insert Emoji under ru_RU): the window speaks
// Russian throughout, so every stock item the menu keeps gets its Russian label here.

#include <vector>

#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

const char* russianLabel(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "Вырезать";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "Копировать";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "Вставить";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return "Вставить как простой текст";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "Удалить";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "Выделить всё";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return "Вставить эмодзи";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return "Нет вариантов";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return "Пропустить слово";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return "Добавить в словарь";
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return "Исследовать элемент";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return "Копировать адрес ссылки";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      return "Назад";
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return "Вперёд";
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return "Обновить";
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      return "Остановить";
    default:
      // Spelling guesses are the words themselves; anything else is not kept.
      return nullptr;
  }
}

}  // namespace

void RelabelContextMenu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    items.push_back(static_cast<WebKitContextMenuItem*>(l->data));
  }
  // A stock item's label is fixed when it is made: each one is replaced in place by a new
  // item of the same action with the Russian label.
  for (size_t at = 0; at < items.size(); ++at) {
    WebKitContextMenuItem* item = items[at];
    if (webkit_context_menu_item_is_separator(item)) continue;
    const char* label = russianLabel(webkit_context_menu_item_get_stock_action(item));
    if (!label) continue;
    WebKitContextMenuItem* relabelled = webkit_context_menu_item_new_from_stock_action_with_label(
        webkit_context_menu_item_get_stock_action(item), label);
    // New items start enabled; Cut with nothing selected must stay greyed out as before.
    GAction* was = webkit_context_menu_item_get_gaction(item);
    GAction* now = webkit_context_menu_item_get_gaction(relabelled);
    if (was && now && G_IS_SIMPLE_ACTION(now)) {
      g_simple_action_set_enabled(G_SIMPLE_ACTION(now), g_action_get_enabled(was));
    }
    webkit_context_menu_insert(menu, relabelled, static_cast<gint>(at));
    webkit_context_menu_remove(menu, item);
  }
}

}  // namespace vestrel::shell::gtk
