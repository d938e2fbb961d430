// WebKit's context menu items carry English labels wherever Debian's WebKit has no
// translation (Cut, Copy, Paste, Select All, Insert Emoji under ru_RU): the window speaks
// Russian throughout, so every stock item the menu keeps gets its Russian label (menu.h).

#include "platform/shell/gtk/context_menu.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/menu.h"

namespace vestrel::shell::gtk {
namespace {

std::optional<ContextItem> relabelled(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return ContextItem::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return ContextItem::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return ContextItem::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return ContextItem::PasteAsPlainText;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return ContextItem::Delete;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return ContextItem::SelectAll;
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return ContextItem::InsertEmoji;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return ContextItem::NoGuessesFound;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return ContextItem::IgnoreSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return ContextItem::LearnSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return ContextItem::InspectElement;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return ContextItem::CopyLinkAddress;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      return ContextItem::Back;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      return ContextItem::Forward;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return ContextItem::Reload;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      return ContextItem::Stop;
    default:
      // Spelling guesses are the words themselves; anything else is not kept.
      return std::nullopt;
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
    auto stock = relabelled(webkit_context_menu_item_get_stock_action(item));
    if (!stock) continue;
    std::string label(ContextItemLabel(*stock));
    WebKitContextMenuItem* replacement = webkit_context_menu_item_new_from_stock_action_with_label(
        webkit_context_menu_item_get_stock_action(item), label.c_str());
    // New items start enabled; Cut with nothing selected must stay greyed out as before.
    GAction* was = webkit_context_menu_item_get_gaction(item);
    GAction* now = webkit_context_menu_item_get_gaction(replacement);
    if (was && now && G_IS_SIMPLE_ACTION(now)) {
      g_simple_action_set_enabled(G_SIMPLE_ACTION(now), g_action_get_enabled(was));
    }
    webkit_context_menu_insert(menu, replacement, static_cast<gint>(at));
    webkit_context_menu_remove(menu, item);
  }
}

}  // namespace vestrel::shell::gtk
