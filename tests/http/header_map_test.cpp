/*
 * Pins down how the header map treats names and values. Names are brought to one canonical
 * spelling, which makes lookup independent of case, and each name holds a list of values in the
 * order they were added. A name may also be present with an empty list, a state that Has and
 * Values tell apart from absence but Get does not. Names or values that could break a header line
 * are refused without changing the map.
 */
#include "platform/http/header_map.h"

#include <gtest/gtest.h>

namespace vestrel::http {
namespace {

// The first letter and each letter after a dash become upper case and the rest lower case, so
// "a--b" gives "A--B".
TEST(HeaderMap, CanonicalNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-vestrel-shell", "X-Vestrel-Shell"},
      {"hx-redirect", "Hx-Redirect"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"with space", "with space"},  // not a token: left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderMap::Canonical(c.in), c.want) << c.in;
}

TEST(HeaderMap, CaseInsensitiveLookupAndSeveralValues) {
  HeaderMap h;
  ASSERT_TRUE(h.Add("set-cookie", "a=1"));
  ASSERT_TRUE(h.Add("Set-Cookie", "b=2"));
  ASSERT_TRUE(h.Add("Content-Type", "text/html"));
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  // Asserted before the dereference below, since Values returns null for a name that is absent.
  ASSERT_NE(h.Values("set-cookie"), nullptr);
  EXPECT_EQ(*h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.begin()->name, "Set-Cookie");  // order of first appearance, canonical name
  // Size counts names, not values: three Adds under two names give 2.
  EXPECT_EQ(h.Size(), 2u);

  // Set replaces the whole list, so both earlier cookies go.
  ASSERT_TRUE(h.Set("set-cookie", "c=3"));
  EXPECT_EQ(*h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Set-Cookie"), "");
  EXPECT_EQ(h.Values("missing"), nullptr);
}

TEST(HeaderMap, PresentButEmpty) {
  HeaderMap h;
  h.Add("X-Forwarded-For", "1.2.3.4");
  // The marker discards the address added before it, whatever the case of the name.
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
  // Names already in the target keep their places, and new ones follow in the source's order:
  // Content-Type, then Date.
  std::vector<std::string> names;
  for (const auto& f : to) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "Server", "Content-Type", "Date"}));
}

TEST(HeaderMap, RefusesLineBreaksAndNul) {
  using namespace std::string_literals;
  // The s suffix on "a\0b" keeps the NUL inside the string; a plain literal would end at it and
  // become the valid value "a".
  struct Case {
    std::string name, value;
  } cases[] = {
      {"X-A", "a\rb"}, {"X-A", "a\nb"}, {"X-A", "a\0b"s}, {"X-\nA", "v"},
      {"X-A\r", "v"},  {"", "v"},       {"X:A", "v"},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    // With a value already stored, a Set that cleared the old list before checking the new value
    // would be caught.
    h.Add("X-A", "old");
    EXPECT_FALSE(h.Add(c.name, c.value)) << c.name << "/" << c.value;
    EXPECT_FALSE(h.Set(c.name, c.value)) << c.name << "/" << c.value;
    EXPECT_EQ(*h.Values("X-A"), (std::vector<std::string>{"old"})) << "refused Set changed the map";
  }
}

}  // namespace
}  // namespace vestrel::http
