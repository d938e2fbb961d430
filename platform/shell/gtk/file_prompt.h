#pragma once
// Counts the window's page loads (State::PageLoad), and asks the user whether a page may
// read a local file, for the page load that asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;
// The file prompts open (State::FilePrompts); UI thread only.
struct OpenFilePrompts;

void InstallFilePrompts(const std::shared_ptr<State>& state, WebKitWebView* view);
void AskToReadFile(State& state, const std::string& path, uint64_t page,
                   std::function<void(bool)> answer);

}  // namespace vestrel::shell::gtk
