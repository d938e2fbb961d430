/*
 * Checks the path between page script and native functions: binding names are validated, a call's
 * JSON is parsed, Dispatch finds and runs the binding, and results or events are encoded as text
 * for the page. The encoded text is checked as well as its meaning, because it must survive being
 * placed inside a script. A last test covers a GTK theme name helper that takes no part in this
 * path.
 */
#include "platform/shell/ipc.h"

#include <gtest/gtest.h>

#include "platform/shell/bind.h"
#include "platform/shell/gtk/theme.h"

namespace vestrel::shell {
namespace {

using nlohmann::json;

// For tests where only the name counts. The function is never called there, but it has to exist,
// since a binding without one is refused.
Binding named(std::string name) {
  return Bind(std::move(name), [] { return 1; });
}

TEST(ValidateBindings, RefusesWhatThePageMustNotSee) {
  // Filled in directly, because named() would supply a function.
  Binding noCall{"main.App.X", {}, nullptr};
  struct Case {
    const char* name;
    std::vector<Binding> bindings;
    std::string error;  // empty: accepted
  } cases[] = {
      {"app operations", {named("main.App.BackendURL"), named("main.App.LoginPort")}, ""},
      {"one part", {named("Ping")}, ""},
      {"lower-case callback", {named("main.App.onLoginCode")}, "capital letter"},
      {"hook by name", {named("main.App.OnStartup")}, "lifecycle hooks"},
      {"empty part", {named("main..App")}, "identifier"},
      {"not an identifier", {named("main.App.Do-It")}, "identifier"},
      {"leading digit", {named("main.1App.X")}, "identifier"},
      {"prototype", {named("main.__proto__.X")}, "__proto__"},
      {"twice", {named("main.App.X"), named("main.App.X")}, "bound twice"},
      {"function and namespace", {named("main.App.X"), named("main.App")}, "also a namespace"},
      {"no function", {noCall}, "no function"},
  };
  for (const auto& c : cases) {
    auto r = ValidateBindings(c.bindings);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not read from an
      // accepted result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // Stops the test on a wrongly accepted list, because the next check reads the error.
      ASSERT_FALSE(r) << c.name;
      // Matching a fragment leaves the rest of the message free to change, yet still shows which
      // rule refused: "main.App" beside "main.App.X" must fail as a namespace clash, not as a bad
      // identifier.
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().Message();
    }
  }
}

TEST(CallMessage, Parsing) {
  struct Case {
    const char* text;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"id":1,"name":"main.App.X","args":[1,"a"]})", ""},
      {R"({"id":"k","name":"main.App.X"})", ""},  // no args: none
      {R"({"name":"main.App.X","args":[]})", "no id"},
      {R"({"id":{},"name":"main.App.X","args":[]})", "no id"},
      {R"({"id":1,"name":7,"args":[]})", "no name"},
      {R"({"id":1,"name":"x","args":{"0":1}})", "not an array"},
      {R"([1,2])", "not a JSON object"},
      {R"({"id":1,)", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto m = ParseCallMessage(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text;
      // Holds for the message without args too, so later code can rely on an array.
      EXPECT_TRUE(m->Args.is_array()) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << c.text;
    }
  }
}

TEST(CallMessage, DispatchFindsAndChecks) {
  std::vector<Binding> bindings{Bind("main.App.Add", [](int a, int b) { return a + b; })};
  auto call = [&](const char* text) {
    // The text must parse, as the result is dereferenced at once; only Dispatch's own errors come
    // back as strings.
    auto r = Dispatch(bindings, *ParseCallMessage(text));
    return r ? r->dump() : r.error().Message();
  };
  EXPECT_EQ(call(R"({"id":1,"name":"main.App.Add","args":[1,2]})"), "3");
  EXPECT_EQ(call(R"({"id":1,"name":"main.App.Sub","args":[1,2]})"),
            "main.App.Sub: no such operation");
  EXPECT_EQ(call(R"({"id":1,"name":"main.App.Add","args":[1]})"),
            "main.App.Add: expects 2 arguments, got 1");
}

TEST(Reply, RoundTripsAndIsSafeInScripts) {
  json ok = json::parse(EncodeReply(7, json{{"a", "</script>"}}));
  EXPECT_EQ(ok, (json{{"id", 7}, {"ok", true}, {"value", {{"a", "</script>"}}}}));

  std::string bad = EncodeReply("k", Fail("read file: \xff\xfe broken \xe2\x80\xa8"));
  // Invalid UTF-8 is replaced, not thrown on; nothing in the text can end a script element
  // or a line of JavaScript.
  EXPECT_EQ(bad.find("</"), std::string::npos);
  // These bytes are U+2028, a line terminator in JavaScript. They must not appear raw here, yet
  // parsing has to give them back.
  EXPECT_EQ(bad.find("\xe2\x80\xa8"), std::string::npos);
  json err = json::parse(bad);
  EXPECT_EQ(err["id"], "k");
  EXPECT_EQ(err["ok"], false);
  // Each of the two invalid bytes becomes its own U+FFFD, while the valid U+2028 returns
  // unchanged.
  EXPECT_EQ(err["error"], "read file: \xef\xbf\xbd\xef\xbf\xbd broken \xe2\x80\xa8");
}

TEST(EventScript, HandsNameAndDataToTheRuntime) {
  std::string script = EventScript("vestrel:auth", {"c&de<1>", 42, json{{"k", nullptr}}});
  EXPECT_NE(
      script.find(
          R"(("vestrel", "__emit", ["vestrel:auth",["c\u0026de\u003c1\u003e",42,{"k":null}]]))"),
      std::string::npos)
      << script;
  // Bytes that are not UTF-8 (a code read off the network) still give a script.
  EXPECT_NE(EventScript("e\xff", {"\xc3"}).find("\\ufffd"), std::string::npos);
}

TEST(Scripts, RuntimeNamesTheBindings) {
  std::string runtime = RuntimeScriptFor({named("main.App.BackendURL"), named("main.App.IsUp")});
  EXPECT_NE(runtime.find(R"(var names = ["main.App.BackendURL","main.App.IsUp"];)"),
            std::string::npos);
  EXPECT_EQ(runtime.find("/*@"), std::string::npos);
  // The page half names the events the isolated half listens for.
  std::string bridge = BridgeScript();
  EXPECT_NE(bridge.find(R"(var CALL = "vestrel:ipc-call";)"), std::string::npos);
  EXPECT_EQ(bridge.find("/*@"), std::string::npos);
}

TEST(LightTheme, DarkGivesWayToLight) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Adwaita:dark", "Adwaita"},
      {"Adwaita", "Adwaita"},
      {"HighContrast:dark", "HighContrast"},
      {"Adwaita:light", "Adwaita:light"},
      {"", ""},
  };
  // Only the ":dark" ending is cut off; ":light" stays.
  for (const auto& c : cases) EXPECT_EQ(gtk::LightTheme(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vestrel::shell
