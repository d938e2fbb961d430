/*
 * Pins down how HeaderMap stores and finds fields: names match in any case, keep one spelling and
 * position, and hold a list of values that may be empty. The tests write through Add, Set,
 * SetPresentEmpty, Del and AddAll, then read back by lookup or by iterating. Each test builds its
 * own maps, so nothing carries over between them.
 */
#include "platform/http/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrel::http {
namespace {

// What the peer sees is the spelling the field had when it entered the map; later writes
// under another spelling change its values only.
TEST(HeaderMap, KeepsTheSpellingAFieldFirstHad) {
  // Lets the table describe a sequence of writes as data, which the switch below replays on a map.
  enum class Op { Add, Set, SetPresentEmpty, Del };
  struct Step {
    Op op;
    const char* name;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> want;  // names in order
  } cases[] = {
      {"lower case stays", {{Op::Add, "x-test"}}, {"x-test"}},
      {"upper case stays", {{Op::Add, "CONTENT-TYPE"}}, {"CONTENT-TYPE"}},
      {"odd case stays", {{Op::Set, "x-ODD-case"}}, {"x-ODD-case"}},
      {"a name that is not a token stays", {{Op::Add, "with space"}}, {"with space"}},
      {"Add under another spelling joins the first",
       {{Op::Add, "x-test"}, {Op::Add, "X-Test"}},
       {"x-test"}},
      {"Set under another spelling keeps the first",
       {{Op::Add, "location"}, {Op::Set, "Location"}},
       {"location"}},
      {"present-empty keeps the first",
       {{Op::Add, "x-forwarded-for"}, {Op::SetPresentEmpty, "X-Forwarded-For"}},
       {"x-forwarded-for"}},
      {"Del then Set takes the new spelling",
       {{Op::Add, "cookie"}, {Op::Del, "COOKIE"}, {Op::Set, "Cookie"}},
       {"Cookie"}},
      {"order of first appearance",
       {{Op::Add, "b"}, {Op::Add, "A"}, {Op::Set, "B"}, {Op::Add, "c"}},
       {"b", "A", "c"}},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, because a name left over from the last one would decide the
    // spelling.
    HeaderMap h;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Op::Add:
          // The value is the same throughout, since only names are compared. A refused write ends
          // the test here instead of showing up later as a missing name.
          ASSERT_TRUE(h.Add(s.name, "v")) << c.label;
          break;
        case Op::Set:
          ASSERT_TRUE(h.Set(s.name, "v")) << c.label;
          break;
        case Op::SetPresentEmpty:
          h.SetPresentEmpty(s.name);
          break;
        case Op::Del:
          h.Del(s.name);
          break;
      }
    }
    std::vector<std::string> names;
    for (const auto& f : h) names.push_back(f.name);
    EXPECT_EQ(names, c.want) << c.label;
  }
}

// The target's spelling wins for a name both maps have, and the source's values go after the
// target's: br, then deflate. A name new to the target arrives spelled as in the source.
TEST(HeaderMap, AddAllKeepsTheSpellingOfBothSides) {
  HeaderMap from;
  from.Add("x-Odd", "1");
  from.Add("content-encoding", "deflate");
  HeaderMap to;
  to.Add("Content-Encoding", "br");
  to.AddAll(from);
  std::vector<std::string> names;
  for (const auto& f : to) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Encoding", "x-Odd"}));
  EXPECT_EQ(*to.Values("CONTENT-ENCODING"), (std::vector<std::string>{"br", "deflate"}));
}

TEST(HeaderMap, CaseInsensitiveLookupAndSeveralValues) {
  HeaderMap h;
  ASSERT_TRUE(h.Add("set-cookie", "a=1"));
  ASSERT_TRUE(h.Add("Set-Cookie", "b=2"));
  ASSERT_TRUE(h.Add("Content-Type", "text/html"));
  // Get gives the first value only; the second is reachable through Values.
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  // Values returns a pointer that is null for an absent name, so it is checked before the next
  // line dereferences it.
  ASSERT_NE(h.Values("set-cookie"), nullptr);
  EXPECT_EQ(*h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.begin()->name, "set-cookie");  // order and spelling of first appearance
  // Size counts distinct names, not values: three Adds under two names give 2.
  EXPECT_EQ(h.Size(), 2u);

  ASSERT_TRUE(h.Set("set-cookie", "c=3"));
  EXPECT_EQ(*h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  // An absent name and a present but empty one both read as "" here. Has or Values tells them
  // apart.
  EXPECT_EQ(h.Get("Set-Cookie"), "");
  EXPECT_EQ(h.Values("missing"), nullptr);
}

// SetPresentEmpty drops the values already held but keeps the field, so Values is an empty list
// rather than null.
TEST(HeaderMap, PresentButEmpty) {
  HeaderMap h;
  h.Add("X-Forwarded-For", "1.2.3.4");
  h.SetPresentEmpty("x-forwarded-for");
  EXPECT_TRUE(h.Has("X-Forwarded-For"));
  EXPECT_TRUE(h.Values("X-Forwarded-For")->empty());
  EXPECT_EQ(h.Get("X-Forwarded-For"), "");
}

TEST(HeaderMap, AddAllKeepsOrderValuesAndEmptyMarkers) {
  HeaderMap from;
  from.Add("Set-Cookie", "a=1");
  from.Add("Content-Type", "text/html");
  from.Add("set-cookie", "b=2");
  from.SetPresentEmpty("Date");
  from.SetPresentEmpty("Server");
  HeaderMap to;
  to.Add("Set-Cookie", "z=0");
  to.Add("Server", "ours");
  to.AddAll(from);
  EXPECT_EQ(*to.Values("Set-Cookie"), (std::vector<std::string>{"z=0", "a=1", "b=2"}));
  EXPECT_EQ(to.Get("Content-Type"), "text/html");
  // A marker reaches a map without the name, and never wipes values already there.
  ASSERT_TRUE(to.Has("Date"));
  EXPECT_TRUE(to.Values("Date")->empty());
  EXPECT_EQ(*to.Values("Server"), (std::vector<std::string>{"ours"}));
  std::vector<std::string> names;
  for (const auto& f : to) names.push_back(f.name);
  // The target's own names keep their places, and new ones follow in the source's order.
  // Set-Cookie and Server were there already, so only Content-Type and Date are appended.
  EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "Server", "Content-Type", "Date"}));
}

TEST(HeaderMap, RefusesLineBreaksAndNul) {
  using namespace std::string_literals;
  // A line break in a name or value would split the header into two when written out, and a colon
  // in a name would end the name early. The s suffix on "a\0b" keeps the text after the NUL, which
  // a plain literal would lose on conversion to std::string.
  struct Case {
    std::string name, value;
  } cases[] = {
      {"X-A", "a\rb"}, {"X-A", "a\nb"}, {"X-A", "a\0b"s}, {"X-\nA", "v"},
      {"X-A\r", "v"},  {"", "v"},       {"X:A", "v"},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    // Gives the map something to lose: a Set that cleared the old values before checking its
    // input, or an Add that appended regardless, would show in the last comparison.
    h.Add("X-A", "old");
    EXPECT_FALSE(h.Add(c.name, c.value)) << c.name << "/" << c.value;
    EXPECT_FALSE(h.Set(c.name, c.value)) << c.name << "/" << c.value;
    EXPECT_EQ(*h.Values("X-A"), (std::vector<std::string>{"old"})) << "refused Set changed the map";
  }
}

}  // namespace
}  // namespace vestrel::http
