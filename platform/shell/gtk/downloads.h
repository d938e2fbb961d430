#pragma once
// Files the page offers are saved where the user says, through a save dialog that starts in
// the Downloads folder.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

void InstallDownloads(const std::shared_ptr<State>& state, WebKitWebContext* context);

}  // namespace vestrel::shell::gtk
