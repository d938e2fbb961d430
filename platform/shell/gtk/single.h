#pragma once
// One running copy per application id (none for an empty id).

#include <memory>
#include <string>

#include <gio/gio.h>

namespace vestrel::shell::gtk {

struct State;

// True for the first copy, whose window later launches bring to the front; false for a
// later copy, which has handed over to the first and must end without a window of its own.
bool ClaimFirstCopy(const std::shared_ptr<State>& state, const std::string& id);
// The application that holds the id on the session bus (what desktop notifications are
// sent through); null without an id or a bus.
GApplication* TheApplication();

}  // namespace vestrel::shell::gtk
