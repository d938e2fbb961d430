/*
 * Checks the menu tables and the Russian texts of the shell. The first two tests walk all that
 * MainMenus returns, so a new item is covered without a new row.
 */
#include "platform/shell/menu.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/shell/texts.h"

namespace vestrel::shell {
namespace {

// Adds the modifiers in a fixed order, so equal combinations give equal text and can serve as map
// keys: kControl and kShift with the name R give "Ctrl+Shift+R".
std::string describe(const Key& k) {
  std::string s;
  if (k.Modifiers & kControl) s += "Ctrl+";
  if (k.Modifiers & kShift) s += "Shift+";
  if (k.Modifiers & kAlt) s += "Alt+";
  return s + std::string(k.Name);
}

// A key given to two items acts on one of them only; a window key that is also an
// editing key would take the key from the page.
TEST(Menus, EveryKeyBelongsToOneItem) {
  std::map<std::string, std::string> owner;
  for (const Menu& menu : MainMenus("Вестрел")) {
    for (const MenuItem& item : menu.Items) {
      for (const Key& key : item.Keys) {
        // emplace leaves an existing entry alone, so on a clash the message can name the first
        // owner too.
        auto [at, fresh] = owner.emplace(describe(key), std::string(item.Label));
        EXPECT_TRUE(fresh) << describe(key) << " is taken by «" << at->second << "» and «"
                           << item.Label << "»";
      }
    }
  }
}

// Backends map commands to actions: each appears once, and every item has a label.
TEST(Menus, EveryCommandHasExactlyOneLabelledItem) {
  std::set<Command> seen;
  for (const Menu& menu : MainMenus("")) {
    EXPECT_FALSE(menu.Label.empty());
    for (const MenuItem& item : menu.Items) {
      if (item.Separator) {
        EXPECT_TRUE(item.Label.empty() && item.Keys.empty());
        continue;
      }
      EXPECT_FALSE(item.Label.empty());
      EXPECT_TRUE(seen.insert(item.Action).second)
          << "a second item for «" << item.Label << "»'s command";
      EXPECT_TRUE(!item.PageKeys || item.Keys.size() == 1)
          << "«" << item.Label << "» shows one key and takes none";
    }
  }
  // This covers the whole enum only while its values run from zero without gaps and Close is the
  // last; a command added after Close needs a new bound here.
  EXPECT_EQ(seen.size(), static_cast<size_t>(Command::Close) + 1);
}

TEST(Menus, TheFirstMenuIsNamedAfterTheApp) {
  EXPECT_EQ(MainMenus("Вестрел").front().Label, "Вестрел");
  EXPECT_EQ(MainMenus("").front().Label, "Приложение");
}

TEST(Texts, MatchCountsTakeTheRussianPlural) {
  struct Case {
    unsigned n;
    const char* want;
  } cases[] = {
      {0, "0 совпадений"},     {1, "1 совпадение"},       {2, "2 совпадения"},
      {4, "4 совпадения"},     {5, "5 совпадений"},       {11, "11 совпадений"},
      {12, "12 совпадений"},   {14, "14 совпадений"},     {21, "21 совпадение"},
      {22, "22 совпадения"},   {111, "111 совпадений"},   {112, "112 совпадений"},
      {101, "101 совпадение"}, {1000, "1000 совпадений"},
  };
  // The last digit picks the form (21 goes like 1, 22 like 2), except that 11, 12, 14, 111 and 112
  // go like 5.
  for (const auto& c : cases) EXPECT_EQ(texts::MatchCount(c.n), c.want) << c.n;
}

TEST(Texts, TheAboutBoxShowsAWebsiteWithoutSchemeOrSlash) {
  EXPECT_EQ(texts::ShownWebsite("https://vestrel.ru/"), "vestrel.ru");
  // All trailing slashes go, but the one inside the address stays.
  EXPECT_EQ(texts::ShownWebsite("http://vestrel.ru/help//"), "vestrel.ru/help");
  EXPECT_EQ(texts::ShownWebsite("vestrel.ru"), "vestrel.ru");
}

}  // namespace
}  // namespace vestrel::shell
