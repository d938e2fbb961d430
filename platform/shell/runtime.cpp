#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

// Answers false when dropped unanswered: a question lost on its way (a window closing, a
// backend that cannot ask) must not leave the page's call waiting for ever.
class OnceAnswer {
 public:
  explicit OnceAnswer(std::function<void(bool)> answer) : answer_(std::move(answer)) {}
  ~OnceAnswer() { Give(false); }
  OnceAnswer(const OnceAnswer&) = delete;
  OnceAnswer& operator=(const OnceAnswer&) = delete;
  void Give(bool granted) {
    if (!given_.exchange(true) && answer_) answer_(granted);
  }

 private:
  std::function<void(bool)> answer_;
  std::atomic<bool> given_{false};
};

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

void AskToReadFile(const Context& ctx, std::string path, uint64_t page,
                   std::function<void(bool)> answer) {
  auto once = std::make_shared<OnceAnswer>(std::move(answer));
  require(ctx, "AskToReadFile")->AskToReadFile(std::move(path), page, [once](bool granted) {
    once->Give(granted);
  });
}

void ForgetAnswers(const Context& ctx) {
  require(ctx, "ForgetAnswers")->ForgetAnswers();
}

}  // namespace vestrel::shell
