// UTF-8 sequences, ASCII case folding and the HTML-safe JSON string writer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/text.h"

namespace vestrel {
namespace {

// Checks text helpers at the bytes where they are easiest to get wrong: measuring one UTF-8
// sequence, folding ASCII case, writing a JSON string that can sit inside HTML, and escaping
// controls so a text stays on one line. The tables stream a name or input into each failure and
// use EXPECT, so one bad row does not hide the next. Sequences that measure 0 in the first table,
// such as a surrogate, come back in the JSON table as one U+FFFD for each byte.
TEST(Utf8LengthTest, AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string_view text;
    // Bytes in the sequence, or 0 when it is malformed. The two cannot be confused, since even NUL
    // counts as 1.
    size_t want;
  };
  // The limits sit side by side: F4 8F BF BF is U+10FFFF, while F4 90 80 80 would be 0x110000. The
  // overlong rows all spell 0x2F, the slash, in more bytes than it needs.
  const Case cases[] = {
      {"ascii", "a", 1},
      {"nul", std::string_view("\0", 1), 1},
      {"two bytes (Cyrillic)", "\xD0\x96", 2},
      {"three bytes (euro)", "\xE2\x82\xAC", 3},
      {"four bytes (emoji)", "\xF0\x9F\x98\x80", 4},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4},
      {"lone continuation byte", "\x80", 0},
      {"overlong slash", "\xC0\xAF", 0},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead byte", "\xF5\x80\x80\x80", 0},
      {"cut short at the end", "\xE2\x82", 0},
      {"ASCII where a continuation belongs",
       "\xE2\x82"
       "A",
       0},
      {"FF byte", "\xFF", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8Length(c.text, 0), c.want) << c.name;
}

TEST(Utf8LengthTest, LooksOnlyAtTheSequenceAtI) {
  // Index 1 starts a two-byte letter and index 3 is a stray continuation byte, which must not
  // spoil the answer at 1.
  const std::string_view s = "a\xD0\x96\x80";
  EXPECT_EQ(utf8Length(s, 1), 2u);
  EXPECT_EQ(utf8Length(s, 3), 0u);
  // A sequence is not read past the end of the view, even when the bytes go on after it.
  EXPECT_EQ(utf8Length(s.substr(0, 2), 1), 0u);
}

TEST(AsciiFoldTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("Content-TYPE: Text/HTML; Q=0.5"), "content-type: text/html; q=0.5");
  // Bytes of other scripts stay as they are, whatever the locale says: "Ж" in UTF-8, and
  // Latin-1 "À" (0xC0), which folds to 0xE0 in some single-byte locales.
  EXPECT_EQ(asciiLower("\xD0\x96\xC0@[`{"), "\xD0\x96\xC0@[`{");
  EXPECT_EQ(asciiUpper('a'), 'A');
  // Clearing bit 0x20 without a range check would turn '{' (0x7B) into '[' (0x5B).
  EXPECT_EQ(asciiUpper('{'), '{');

  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Set-Cookie", "set-cookie", true},
      {"", "", true},
      {"ETag", "Etag ", false},
      // '@' and '`' sit beside 'A' and 'a' and differ from them by the same bit.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC0", "\xE0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(JSONStringTest, EscapesWhatJSONAndHTMLNeed) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control characters", std::string_view("\x01\x08\x0c\x1f\0", 5),
       R"("\u0001\u0008\u000c\u001f\u0000")"},
      {"DEL is not a control character in JSON", "\x7f", "\"\x7f\""},
      {"closing script tag", "</script>", R"("\u003c/script\u003e")"},
      {"comment opener and ampersand", "<!-- &amp;", R"("\u003c!-- \u0026amp;")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"valid UTF-8 kept", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80",
       "\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"each byte of an overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut-short sequence at the end", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.name;
}

TEST(JSONStringTest, AlwaysParsesBackAndAppends) {
  // Every byte value, valid or not: the result is valid JSON, and a valid input comes back
  // as it went in.
  std::string all;
  // The counter is an int because a char cannot hold 256, so the loop would never end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // With exceptions off, a parse failure gives a discarded value that the next line can report.
  auto parsed = nlohmann::json::parse(jsonString(all), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  ASSERT_TRUE(parsed.is_string());
  // Only the ASCII half can come back unchanged. In rising order no lead byte is followed by a
  // continuation byte, so everything from 0x80 up is malformed here.
  EXPECT_EQ(parsed.get<std::string>().substr(0, 128), all.substr(0, 128));

  const std::string valid = "Ж </script> \xE2\x80\xA8 \"q\" \x01";
  EXPECT_EQ(nlohmann::json::parse(jsonString(valid)).get<std::string>(), valid);

  // Text already in the string must survive, so a caller can build a larger document piece by
  // piece.
  std::string out = "[";
  appendJSONString(out, "x");
  EXPECT_EQ(out, R"(["x")");
}

TEST(JSONStringTest, HTMLSafeEscapeCoversExactlyTheThree) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool special = c == '<' || c == '>' || c == '&';
    // Quote and backslash must give an empty result too, although the JSON writer does escape
    // them.
    EXPECT_EQ(htmlSafeJSONEscape(c).empty(), !special) << b;
  }
  EXPECT_EQ(htmlSafeJSONEscape('<'), "\\u003c");
}

TEST(EscapeControlsTest, OneLineWhateverTheTextHolds) {
  struct Case {
    const char* name;
    std::string in;
    // False leaves quotes, backslashes and invalid bytes alone. True escapes them as well: in the
    // last row D0 lacks its continuation byte, so it becomes \xd0 and the b after it stays.
    bool quoted;
    std::string want;
  } cases[] = {
      {"plain", "GET /a?q=1", false, "GET /a?q=1"},
      {"line breaks and tabs", "a\r\nb\tc", false, "a\\r\\nb\\tc"},
      {"other controls, NUL and DEL", std::string("\x1b[31m\0\x7f", 7), false,
       "\\x1b[31m\\x00\\x7f"},
      {"UTF-8 kept", "домашка ✓", false, "домашка ✓"},
      {"a stray byte kept for the log",
       "a\xff"
       "b",
       false,
       "a\xff"
       "b"},
      {"quotes left alone for the log", "say \"hi\" \\", false, "say \"hi\" \\"},
      {"quoted: quotes and backslashes", "say \"hi\" \\", true, "say \\\"hi\\\" \\\\"},
      {"quoted: UTF-8 kept", "домашка", true, "домашка"},
      {"quoted: invalid UTF-8 as bytes",
       "a\xff\xd0"
       "b",
       true, "a\\xff\\xd0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in, c.quoted), c.want) << c.name;
}

}  // namespace
}  // namespace vestrel
