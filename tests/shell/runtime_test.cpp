/*
 * Checks that the free runtime functions forward to the Runtime a Context holds, using a fake that
 * logs calls as text, and that an empty Context ends the process with code 1.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"

namespace vestrel::shell {
namespace {

struct FakeRuntime : Runtime {
  std::vector<std::string> calls;
  void RunScript(std::string script) override { calls.push_back("script " + script); }
  // dump() without arguments writes compact JSON, so a list holding "code" is logged as ["code"].
  void EmitEvent(std::string name, std::vector<nlohmann::json> data) override {
    calls.push_back("event " + name + " " + nlohmann::json(data).dump());
  }
  void UnminimiseWindow() override { calls.push_back("unminimise"); }
  void ShowWindow() override { calls.push_back("show"); }
};

TEST(RuntimeCalls, ReachTheContext) {
  auto fake = std::make_shared<FakeRuntime>();
  Context ctx = fake;
  UnminimiseWindow(ctx);
  ShowWindow(ctx);
  EmitEvent(ctx, "vestrel:auth", {"code"});
  RunScript(ctx, "1");
  // Comparing the whole vector also fixes the order and number of calls.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"unminimise", "show",
                                                   R"(event vestrel:auth ["code"])", "script 1"}));
}

TEST(RuntimeCallsDeathTest, EmptyContextEndsTheProcessNamingTheCall) {
  Context empty;
  // The statement runs in a child process, so its exit leaves the test run alive; the pattern is
  // matched against the child's stderr.
  EXPECT_EXIT(RunScript(empty, "x"), ::testing::ExitedWithCode(1), "RunScript: .*empty");
  EXPECT_EXIT(EmitEvent(empty, "e", {}), ::testing::ExitedWithCode(1), "EmitEvent");
  EXPECT_EXIT(UnminimiseWindow(empty), ::testing::ExitedWithCode(1), "UnminimiseWindow");
  EXPECT_EXIT(ShowWindow(empty), ::testing::ExitedWithCode(1), "ShowWindow");
}

}  // namespace
}  // namespace vestrel::shell
