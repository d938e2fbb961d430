#pragma once
// Acts on the test's X server the way a user and a window manager would: finds windows by
// title, clicks and types through XTest (so pages see real user gestures), and asks a window
// to close with WM_DELETE_WINDOW. One connection, used from one thread.

#include <chrono>
#include <optional>
#include <string>

namespace vestrel::e2e {

class X11 {
 public:
  X11();
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  bool Connected() const { return display_ != nullptr; }

  // A top-level window whose title is title, waited for until the deadline.
  std::optional<unsigned long> WaitForWindow(const std::string& title,
                                             std::chrono::steady_clock::time_point deadline);
  bool WaitForWindowGone(const std::string& title, std::chrono::steady_clock::time_point deadline);
  bool Viewable(unsigned long window);

  // Clicks the left button at the window's centre.
  void ClickCentre(unsigned long window);
  // Presses and releases a key (an X keysym name: "F10", "Return", "Escape").
  void Key(const char* keysym);
  // What the window manager sends when the user closes a window.
  void RequestClose(unsigned long window);

 private:
  void* display_ = nullptr;  // Display*, kept out of this header
};

}  // namespace vestrel::e2e
