#pragma once
// The print dialog for the page, with its preview; also what window.print() opens.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;
// The print dialog's part of State (State::Printing); UI thread only.
struct PrintChoices;

void Print(State& state);
void InstallPrinting(const std::shared_ptr<State>& state, WebKitWebView* view);

}  // namespace vestrel::shell::gtk
