#pragma once
// Acts on the test's X server the way a user and a window manager would, and looks at it
// the way a user would: finds windows by title, clicks and types through XTest (so pages
// see real user gestures), asks a window to close with WM_DELETE_WINDOW, and reads a
// window's pixels. One connection, used from one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vestrel::testing {

// The pixels of one window, 0xRRGGBB each, row by row.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};
size_t CountColour(const Frame& f, uint32_t rgb);
// The centre of the box around every pixel of that colour.
std::optional<std::pair<int, int>> CentreOfColour(const Frame& f, uint32_t rgb);
// The share of pixels that are equal in two frames of one size; 0 for frames of two sizes.
double Similarity(const Frame& a, const Frame& b);

// The whole screen to $VESTREL_E2E_SCREENSHOTS/name (or $PERCH_E2E_SCREENSHOTS/name), when
// that variable is set; menus and dialogs get a moment to finish drawing first.
void Screenshot(const std::string& name);

class X11;
// What is wrong with dialog as a dialog of parent for the window manager (not transient for
// it, not of the dialog type, offering minimise or maximise); empty when nothing is.
std::string DialogProblem(X11& x, unsigned long dialog, unsigned long parent);

class X11 {
 public:
  // ignoreErrors: X errors stop being fatal for the whole process (its own GTK included,
  // so only for tests whose windows belong to other processes): the app's windows come and
  // go while the test looks for them.
  explicit X11(bool ignoreErrors = false);
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  bool Connected() const { return display_ != nullptr; }
  void* Display() const { return display_; }  // Display*, for what is asked of Xlib directly

  // A shown top-level window whose title is title (or one of titles), waited for until
  // the deadline.
  std::optional<unsigned long> WaitForWindow(const std::string& title,
                                             std::chrono::steady_clock::time_point deadline);
  std::optional<unsigned long> WaitForWindow(const std::vector<std::string>& titles,
                                             std::chrono::steady_clock::time_point deadline);
  // One with that title besides the given one (a dialog titled as the window it belongs to).
  std::optional<unsigned long> WaitForOtherWindow(const std::string& title, unsigned long besides,
                                                  std::chrono::steady_clock::time_point deadline);
  bool WaitForWindowGone(const std::string& title, std::chrono::steady_clock::time_point deadline);
  bool WaitForWindowGone(unsigned long window, std::chrono::steady_clock::time_point deadline);
  bool Viewable(unsigned long window);
  std::pair<int, int> Size(unsigned long window);
  // The names of the atoms in the window's _NET_WM_STATE.
  std::vector<std::string> WMState(unsigned long window);
  // What a window tells the window manager it is: the window it is transient for (0: none),
  // its _NET_WM_WINDOW_TYPE's names, and whether its _MOTIF_WM_HINTS allow minimising and
  // maximising (true where it says nothing, as window managers then allow both).
  struct WMHints {
    unsigned long TransientFor = 0;
    std::vector<std::string> Types;
    bool CanMinimise = true, CanMaximise = true;
  };
  WMHints Hints(unsigned long window);
  // The width and height of each image in the window's _NET_WM_ICON, in order.
  std::vector<std::pair<int, int>> IconSizes(unsigned long window);

  // Keys go where the pointer is (there is no window manager): points at the window's
  // centre and gives it the focus.
  void Focus(unsigned long window);
  // Clicks the left button at the window's centre, with the focus given to it first.
  void Click(unsigned long window);
  // Clicks the left button at the window's centre.
  void ClickCentre(unsigned long window);
  // A click at (x, y) of the window, as a user would make it.
  void Click(unsigned long window, int x, int y);
  // A click of button at (x, y) of the screen.
  void ClickAt(int x, int y, unsigned int button = 1);
  // A drag with button 1 from one point of the screen to another, moved in steps with pauses
  // as a hand moves, so that both ends' drag-and-drop protocol keeps up.
  void Drag(int fromX, int fromY, int toX, int toY);
  // Where a point of window is on the screen.
  std::pair<int, int> OnScreen(unsigned long window, int x, int y);
  // Turns the mouse wheel where the pointer is, away from the user (notches > 0) or towards
  // them, with modifiers held ("Control_L").
  void Wheel(int notches, const std::vector<const char*>& mods = {});
  // Presses and releases a key (an X keysym name: "F10", "Return", "Escape").
  void Key(const char* keysym);
  // A key with modifiers held ("Control_L"); Shift is added where the key needs it. Each
  // key is its own event for GTK, as a typist's keys are.
  void Press(const char* keysym, const std::vector<const char*>& mods = {});
  void Type(const std::string& text);
  // What the window manager sends when the user closes a window.
  void RequestClose(unsigned long window);

  Frame Capture(unsigned long window);
  // The colour of one pixel of the screen, as 0xRRGGBB.
  uint32_t Pixel(int x, int y);

 private:
  void* display_ = nullptr;  // Display*, kept out of this header
};

// Answers a prompt of the window shell (a dialog titled as its window, with the focus on
// «Запретить») with the keyboard as a user would: Enter, or Tab to «Разрешить» and Enter.
// False when no prompt came before the deadline or it stayed open.
bool AnswerPrompt(X11& x, const std::string& title, unsigned long window, bool allow,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace vestrel::testing
