/*
 * Checks that a page title becomes a single path component, with separators replaced, white space
 * tidied and the length capped in bytes.
 */
#include "platform/shell/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace vestrel::shell {
namespace {

TEST(FileName, FromATitle) {
  struct Case {
    const char* name;
    // In "../../etc/passwd" each slash becomes a hyphen and the leading dots go, which leaves
    // "-..-etc-passwd".
    std::string title, want;
  } cases[] = {
      {"a plain title stays", "Домашнее задание", "Домашнее задание"},
      {"slashes lead into no folder", "../../etc/passwd", "-..-etc-passwd"},
      {"backslashes too", "a\\b", "a-b"},
      {"no hidden file", "...скрытый", "скрытый"},
      {"line breaks and tabs become spaces", "Урок\n7\tитоги", "Урок 7 итоги"},
      {"trailing spaces go", "Итоги  ", "Итоги"},
      {"nothing left: the fallback", " . ", "page"},
      {"empty: the fallback", "", "page"},
      {"bytes that are no UTF-8 are dropped", "a\xff\xfe b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameFromTitle(c.title, "page"), c.want) << c.name;
}

TEST(FileName, ALongTitleIsCutAtACharacter) {
  std::string title;
  for (int i = 0; i < 150; ++i) title += "ж";  // two bytes each
  std::string name = FileNameFromTitle(title + "x", "page");
  EXPECT_LE(name.size(), kMaxFileNameBytes);
  EXPECT_EQ(name.size() % 2, 0u) << "cut inside a character";
  // The input is 301 bytes. A byte-wise substr can equal the name only while the limit is even, as
  // each "ж" takes two bytes.
  EXPECT_EQ(name, title.substr(0, kMaxFileNameBytes));
}

}  // namespace
}  // namespace vestrel::shell
