// The manual page the packages install names every key of the window's menus, the menu item
// that forgets permissions and the file it forgets them from.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/shell/menu.h"

namespace vestrel::shell {
namespace {

// The page's text with its font changes and escaped hyphens as a reader sees them.
std::string manPage() {
  // The source tree's, found from this folder's test data path (which need not exist).
  std::string source = VESTREL_TESTDATA_DIR;
  source.erase(source.rfind("/tests/"));
  std::ifstream in(source + "/packaging/vestrel.1");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  for (const char* font : {"\\fB", "\\fR", "\\fI"}) {
    for (size_t at; (at = text.find(font)) != std::string::npos;) text.erase(at, 3);
  }
  for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// "Ctrl+Shift+R", "Alt+Left", "F5": a key as the page writes it.
std::string written(const Key& key) {
  std::string name(key.Name);
  if (name == "plus") name = "+";
  if (name == "minus") name = "-";
  if (name == "equal") name = "=";
  if (name.size() == 1) name[0] = static_cast<char>(std::toupper(name[0]));
  std::string out;
  if (key.Modifiers & kControl) out += "Ctrl+";
  if (key.Modifiers & kShift) out += "Shift+";
  if (key.Modifiers & kAlt) out += "Alt+";
  return out + name;
}

TEST(ManPage, NamesEveryKeyOfTheMenus) {
  const std::string page = manPage();
  ASSERT_NE(page.find(".TH VESTREL 1"), std::string::npos) << "no manual page read";
  int keys = 0;
  for (const Menu& menu : MainMenus("Вестрел")) {
    for (const MenuItem& item : menu.Items) {
      for (const Key& key : item.Keys) {
        // The keypad's copies and the keyboard's own Back, Forward and Refresh keys go
        // without saying.
        if (key.Name.starts_with("KP_") || key.Modifiers == kNoModifier) {
          if (key.Name != "F5") continue;
        }
        ++keys;
        EXPECT_NE(page.find(written(key)), std::string::npos)
            << "the manual page lacks " << written(key) << " («" << item.Label << "»)";
      }
    }
  }
  EXPECT_GE(keys, 15);
}

TEST(ManPage, NamesTheResetOfPermissionsAndItsFile) {
  const std::string page = manPage();
  std::string reset;
  for (const Menu& menu : MainMenus("Вестрел")) {
    for (const MenuItem& item : menu.Items) {
      if (item.Action == Command::ResetPermissions) reset = item.Label;
    }
  }
  ASSERT_FALSE(reset.empty());
  EXPECT_NE(page.find(reset), std::string::npos);
  EXPECT_NE(page.find("permissions.json"), std::string::npos);
  EXPECT_NE(page.find("window.json"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::shell
