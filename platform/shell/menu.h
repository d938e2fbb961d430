#pragma once
// The window's menus and keys as data, the same for every platform backend: a backend turns
// each item into a native menu item, its keys into the toolkit's, and its command into the
// action of that name.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vestrel::shell {

// What a menu item does; each backend implements every one.
enum class Command {
  About,
  Print,
  ResetPermissions,  // forgets what the user allowed or refused pages
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Find,
  Back,
  Forward,
  Reload,
  ReloadBypassingCache,
  ZoomIn,
  ZoomOut,
  ZoomReset,
  Minimise,
  Maximise,  // toggles: a maximised window goes back to its size
  Close,
};

enum Modifier : uint8_t {
  kNoModifier = 0,
  kControl = 1 << 0,
  kShift = 1 << 1,
  kAlt = 1 << 2,
};

struct Key {
  // The key's X keysym name ("p", "Left", "KP_Add", "F5", "Back"), which toolkits know.
  std::string_view Name;
  uint8_t Modifiers = kNoModifier;

  friend bool operator==(const Key&, const Key&) = default;
};

struct MenuItem {
  bool Separator = false;
  Command Action = Command::About;
  std::string_view Label;
  // The first key is the one the item shows; the others answer too.
  std::vector<Key> Keys;
  // The web view handles these keys itself and pages that listen for them must still see
  // them, so the item only shows its key. Otherwise the keys are the window's: the page
  // never sees them.
  bool PageKeys = false;
};

struct Menu {
  std::string_view Label;
  std::vector<MenuItem> Items;
};

// The menu bar; the first menu is named after the app (its title; empty: «Приложение»).
// The returned labels point into title or static storage.
std::vector<Menu> MainMenus(std::string_view title);

// The stock items of the web view's context menu that keep a label of their own: the
// window speaks Russian throughout, also where the engine's translations lack it.
enum class ContextItem {
  Cut,
  Copy,
  Paste,
  PasteAsPlainText,
  Delete,
  SelectAll,
  InsertEmoji,
  NoGuessesFound,
  IgnoreSpelling,
  LearnSpelling,
  InspectElement,
  CopyLinkAddress,
  Back,
  Forward,
  Reload,
  Stop,
};
std::string_view ContextItemLabel(ContextItem item);

}  // namespace vestrel::shell
