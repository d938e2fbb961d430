#include "platform/shell/page_scripts.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/shell/clipboard_gate.h"
#include "platform/shell/ipc.h"

namespace vestrel::shell {
namespace {

using nlohmann::json;

TEST(FillSlots, OnlyKnownSlotsWithTheirDefaults) {
  const std::map<std::string_view, json> values = {
      {"name", "perch"}, {"list", json::array({1, "</script>"})}, {"marker", "/*@list@*/[]"}};
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"var a = /*@name@*/'';", R"(var a = "perch";)"},
      {"f(/*@list@*/[], /*@name@*/null)", R"(f([1,"\u003c/script\u003e"], "perch"))"},
      {"no slots at all", "no slots at all"},
      // Text put in is not read again for slots.
      {"/*@marker@*/''", R"("/*@list@*/[]")"},
      {"/*@other@*/''", nullptr},
      {"/*@name@*/'x'", nullptr},
      {"/*@name@*/", nullptr},
      {"/*@@*/''", nullptr},
      {"/*@na me@*/''", nullptr},
      {"/*@name", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FillSlots(c.in, values);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(PageScripts, EveryRowAssemblesWithItsConstants) {
  ASSERT_FALSE(PageScripts().empty());
  for (const PageScript& row : PageScripts()) {
    ASSERT_FALSE(row.Files.empty());
    std::string name(row.Files.back());
    auto script = AssembleScript(row);
    ASSERT_TRUE(script) << name << ": " << script.error().Message();
    EXPECT_EQ(script->find("/*@"), std::string::npos) << name;
    if (!row.Channel.empty()) {
      EXPECT_NE(script->find('"' + std::string(row.Channel) + '"'), std::string::npos) << name;
      // Only a world of the shell's own has the channel: no page script can post on it.
      EXPECT_FALSE(row.World.empty()) << name;
    }
    // A script in frames of any origin is either the page world's guard, which posts
    // nothing, or in a world no page reaches.
    if (row.On == Pages::Any) {
      EXPECT_TRUE(row.Channel.empty() || !row.World.empty()) << name;
    }
  }
}

TEST(PageScripts, TheGatesScriptsReportItsWords) {
  for (const PageScript& row : PageScripts()) {
    if (row.Channel != ClipboardGate::kChannel) continue;
    EXPECT_EQ(row.World, ClipboardGate::kWorld);
    auto script = AssembleScript(row);
    ASSERT_TRUE(script);
    EXPECT_NE(script->find('"' + std::string(ClipboardGate::kFrame) + '"'), std::string::npos);
  }
}

TEST(PageScripts, AMissingFileIsAnError) {
  PageScript row{.Files = {"js/shared.js", "js/none.js"}};
  EXPECT_FALSE(AssembleScript(row));
}

TEST(PageCallScript, CarriesTheDataAsJSON) {
  std::string script = PageCallScript(kPasteEntry, "prime", json::array({"ab+/=", "\xe2\x80\xa8"}));
  EXPECT_NE(script.find(R"(("__perchPaste", "prime", ["ab+/=","\u2028"]))"), std::string::npos)
      << script;
  EXPECT_EQ(script.find("/*@"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::shell
