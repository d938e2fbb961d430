#pragma once
// What cannot be opened inside the window goes to the desktop; when the desktop cannot open
// it, the user gets the link to copy.

#include <functional>
#include <memory>
#include <string>

namespace vestrel::shell::gtk {

struct State;
// The app's hooks for links (State::External); UI thread only.
struct ExternalHooks;

// open: the app's own way to open an http(s) URL (empty: the desktop's launcher); onFailed:
// told of a link the desktop could not open, after the user was shown it.
void InstallExternal(const std::shared_ptr<State>& state,
                     std::function<void(const std::string&)> open,
                     std::function<void(const std::string&, const std::string&)> onFailed);
// Hands an http(s) URL to the launcher; anything else is dropped.
void LaunchExternal(State& state, const char* uri);
// Hands uri (any scheme) to the desktop's default handler.
void OpenWithDesktop(State& state, const std::string& uri);
// The dialog that offers a link the desktop could not open; logged through the app's hook.
void ShowOpenFailed(State& state, const std::string& uri, const std::string& error);
// Closes those of the window's dialogs from ShowOpenFailed whose link which accepts.
void CloseOpenFailed(State& state, const std::function<bool(const std::string&)>& which);

}  // namespace vestrel::shell::gtk
