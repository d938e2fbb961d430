#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"

namespace vestrel::shell {
namespace {

// A runtime call without a context is a bug in the caller that no later step can repair.
const Context& require(const Context& ctx, const char* call) {
  if (!ctx) {
    std::fprintf(stderr, "%s: called with an empty shell context\n", call);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return ctx;
}

}  // namespace

void RunScript(const Context& ctx, std::string script) {
  require(ctx, "RunScript")->RunScript(std::move(script));
}

void EmitEvent(const Context& ctx, std::string name, std::vector<nlohmann::json> data) {
  require(ctx, "EmitEvent")->EmitEvent(std::move(name), std::move(data));
}

void UnminimiseWindow(const Context& ctx) {
  require(ctx, "UnminimiseWindow")->UnminimiseWindow();
}

void ShowWindow(const Context& ctx) {
  require(ctx, "ShowWindow")->ShowWindow();
}

void CloseLinkDialogs(const Context& ctx, std::function<bool(const std::string& link)> which) {
  require(ctx, "CloseLinkDialogs")->CloseLinkDialogs(std::move(which));
}

void ForgetAnswers(const Context& ctx) {
  require(ctx, "ForgetAnswers")->ForgetAnswers();
}

}  // namespace vestrel::shell
