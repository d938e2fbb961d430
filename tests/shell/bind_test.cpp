#include "platform/shell/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>

#include "platform/shell/ipc.h"

namespace vestrel::shell {
namespace {

using nlohmann::json;

// A named function, so that Bind is tried with a function pointer as well as with lambdas.
std::string add(int a, int b) {
  return std::to_string(a + b);
}

TEST(Bind, DeducesParameterTypes) {
  struct Case {
    const char* name;
    Binding b;
    std::vector<ParamType> want;
  } cases[] = {
      {"none", Bind("m.A.None", [] { return 1; }), {}},
      {"function pointer", Bind("m.A.Add", &add), {ParamType::Integer, ParamType::Integer}},
      {"string by reference",
       Bind("m.A.S", [](const std::string& s) { return s; }),
       {ParamType::String}},
      {"numbers and bool",
       Bind("m.A.N", [](double, float, bool, uint8_t) {}),
       {ParamType::Number, ParamType::Number, ParamType::Boolean, ParamType::Integer}},
      {"json is anything", Bind("m.A.J", [](json j) { return j; }), {ParamType::Any}},
  };
  // Whole vectors are compared, so the order and the number of parameters count as well as their
  // types.
  for (const auto& c : cases) EXPECT_EQ(c.b.Params, c.want) << c.name;
}

// What the page's promise gets: the value, or the rejection text.
std::string outcome(const Binding& b, const json& args) {
  auto r = b.Call(args, Caller{});
  return r ? "ok " + r->dump() : "err " + r.error().Message();
}

TEST(Bind, ChecksAndConvertsArguments) {
  Binding addInts = Bind("main.App.Add", [](int a, int b) { return a + b; });
  // The narrow types exercise the range check: int8_t takes -128 but not 300, and uint32_t takes
  // 4294967295 but neither -1 nor 4294967296.
  Binding small = Bind("main.App.Small", [](int8_t v) { return v; });
  Binding unsignedOne = Bind("main.App.U", [](uint32_t v) { return v; });
  Binding mixed = Bind("main.App.Mixed", [](const std::string& s, double d, bool b) {
    return json{{"s", s}, {"d", d}, {"b", b}};
  });
  Binding any = Bind("main.App.Any", [](json j) { return j; });
  struct Case {
    const Binding* b;
    // A braced list such as {2, 3} becomes a JSON array, one element for each argument.
    json args;
    std::string want;
  } cases[] = {
      {&addInts, {2, 3}, "ok 5"},
      {&addInts, {2}, "err main.App.Add: expects 2 arguments, got 1"},
      {&addInts, {1, 2, 3}, "err main.App.Add: expects 2 arguments, got 3"},
      {&addInts, {"2", 3}, "err main.App.Add: argument 1: expected an integer, got a string"},
      {&addInts, {2, 3.5}, "err main.App.Add: argument 2: expected an integer, got a number"},
      {&addInts, {2, nullptr}, "err main.App.Add: argument 2: expected an integer, got null"},
      {&addInts, json::object(), "err main.App.Add: arguments must be an array"},
      {&small, {-128}, "ok -128"},
      {&small, {300}, "err main.App.Small: argument 1: 300 is out of range"},
      {&unsignedOne, {-1}, "err main.App.U: argument 1: -1 is out of range"},
      {&unsignedOne, {4294967295u}, "ok 4294967295"},
      {&unsignedOne, {4294967296u}, "err main.App.U: argument 1: 4294967296 is out of range"},
      // An integer is a number too; the reverse is not true.
      {&mixed, {"é", 1, true}, R"(ok {"b":true,"d":1.0,"s":"é"})"},
      {&mixed, {"x", 1.5, 0}, "err main.App.Mixed: argument 3: expected a boolean, got an integer"},
      {&any, {nullptr}, "ok null"},
      {&any, {json{{"a", {1, 2}}}}, R"(ok {"a":[1,2]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(*c.b, c.args), c.want) << c.args.dump();
}

TEST(Bind, ResultsAndErrors) {
  struct Case {
    const char* name;
    Binding b;
    std::string want;
  } cases[] = {
      {"void gives null", Bind("m.A.V", [] {}), "ok null"},
      {"Result<void> gives null", Bind("m.A.RV", []() -> Result<void> { return {}; }), "ok null"},
      // The operation's own error text reaches the page unchanged, so a page can tell what
      // went wrong by its prefix.
      {"error text unchanged",
       Bind("m.A.Read", []() -> Result<std::string> { return Fail("read file: no such file"); }),
       "err read file: no such file"},
      {"wrapped cause kept in the text",
       Bind("m.A.W", []() -> Result<int> { return Fail(Wrap("outer", Error("inner"))); }),
       "err outer: inner"},
      {"map becomes an object",
       Bind("m.A.M",
            [] {
              return std::map<std::string, std::string>{{"os", "linux"}, {"env", "perch"}};
            }),
       R"(ok {"env":"perch","os":"linux"})"},
      {"string result", Bind("m.A.S", []() -> Result<std::string> { return "x"; }), R"(ok "x")"},
  };
  // None of these operations takes a parameter, so an empty array gets past the argument check and
  // the result conversion is what is tested.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.b, json::array()), c.want) << c.name;
}

// An operation that asks who called gets the caller the backend stamped on the call, and
// the page's arguments are checked without it.
TEST(Bind, ACallerParameterGetsWhoCalledAndIsNotThePages) {
  Binding b = Bind("main.App.Who", [](const Caller& from, const std::string& what) {
    return json{
        {"top", from.TopFrame}, {"ours", from.OurOrigin}, {"page", from.Page}, {"what", what}};
  });
  EXPECT_EQ(b.Params, std::vector<ParamType>{ParamType::String});
  CallMessage call{1, "main.App.Who", json::array({"x"}), Caller{true, true, 7}};
  auto r = Dispatch({b}, call);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (json{{"top", true}, {"ours", true}, {"page", 7}, {"what", "x"}}));
  EXPECT_EQ(outcome(b, json::array()), "err main.App.Who: expects 1 argument, got 0");
}

TEST(Bind, ThrowingOperationRejectsThroughDispatch) {
  std::vector<Binding> bindings{
      Bind("main.App.Boom", []() -> int { throw std::runtime_error("exploded"); })};
  auto r = Dispatch(bindings, CallMessage{1, "main.App.Boom", json::array(), Caller{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "main.App.Boom: exploded");
}

}  // namespace
}  // namespace vestrel::shell
