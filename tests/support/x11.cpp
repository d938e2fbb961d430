/*
 * Drives an X display through Xlib and XTest and reads back what it shows. Window searches poll:
 * findWindow reads the root's children anew on each pass, and the caller gets a plain window id to
 * hand to other methods. Input goes out as synthetic events in screen coordinates, so points in a
 * window are first translated to the root, and order matters: pointer and focus before buttons and
 * keys. Captured pixels become frames that the free functions count, locate and compare. Methods
 * of one object share its connection, but the X error handler belongs to the whole process.
 */
#include "tests/support/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vestrel::testing {
namespace {

::Display* dpy(void* d) {
  return static_cast<::Display*>(d);
}

// Xlib ignores the value returned here; returning at all, where the default handler exits, is what
// keeps the process alive.
int ignoreXErrors(::Display*, XErrorEvent*) {
  return 0;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME when a window has no _NET_WM_NAME. A
// window with neither gives an empty string.
std::string titleOf(::Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length is in 32-bit units, so 1024 reads at most 4096 bytes of title; for 8-bit data count
  // is then in bytes.
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// Walks the root's direct children from the bottom of the stack up, so the lowest viewable match
// wins. Titles must match exactly. Leaving besides at 0 excludes nothing, since no window has that
// id.
std::optional<Window> findWindow(::Display* d, const std::vector<std::string>& titles,
                                 Window besides = 0) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  XSync(d, False);
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    // A window can vanish after the tree was read; under an error handler that returns, the failed
    // query skips it just like a hidden one.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (children[i] == besides) continue;
    const std::string t = titleOf(d, children[i]);
    if (std::find(titles.begin(), titles.end(), t) != titles.end()) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// Compares whole values, so the top byte of rgb must be zero, as it is in the pixels Capture
// stores.
size_t CountColour(const Frame& f, uint32_t rgb) {
  return static_cast<size_t>(std::count(f.pixels.begin(), f.pixels.end(), rgb));
}

// Grows a box that starts inside out, so right stays -1 when nothing matched. Halves round down:
// matches from x = 10 to 13 give 11. The centre need not have the colour itself, for example in a
// ring.
std::optional<std::pair<int, int>> CentreOfColour(const Frame& f, uint32_t rgb) {
  int left = f.width, top = f.height, right = -1, bottom = -1;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (f.pixels[static_cast<size_t>(y) * static_cast<size_t>(f.width) +
                   static_cast<size_t>(x)] != rgb)
        continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return std::pair{(left + right) / 2, (top + bottom) / 2};
}

// Counts equal pixels position by position: 3 equal out of 4 give 0.75. Empty frames give 0, which
// avoids dividing by zero and keeps two failed captures from passing as alike.
double Similarity(const Frame& a, const Frame& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
  size_t same = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) same += a.pixels[i] == b.pixels[i];
  return static_cast<double>(same) / static_cast<double>(a.pixels.size());
}

void Screenshot(const std::string& name) {
  const char* dir = std::getenv("VESTREL_E2E_SCREENSHOTS");
  // An empty value counts as unset, here and for the fallback variable.
  if (!dir || !*dir) dir = std::getenv("PERCH_E2E_SCREENSHOTS");
  if (!dir || !*dir) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string cmd = "import -window root '" + std::string(dir) + "/" + name + "'";
  // The call waits for the command to end, so the picture is taken before the test moves on; a
  // failure is reported but does not stop the test.
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
}

// A null name makes Xlib use the DISPLAY variable. A failed connection leaves display_ null, which
// Connected() reports. The handler stays installed after this object is destroyed.
X11::X11(bool ignoreErrors) : display_(XOpenDisplay(nullptr)) {
  if (ignoreErrors) XSetErrorHandler(ignoreXErrors);
}

X11::~X11() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> X11::WaitForWindow(const std::string& title,
                                                std::chrono::steady_clock::time_point deadline) {
  return WaitForWindow(std::vector<std::string>{title}, deadline);
}

// Looks before checking the clock, so even a deadline already past gets one attempt.
std::optional<unsigned long> X11::WaitForWindow(const std::vector<std::string>& titles,
                                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto w = findWindow(dpy(display_), titles)) return *w;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<unsigned long> X11::WaitForOtherWindow(
    const std::string& title, unsigned long besides,
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto w = findWindow(dpy(display_), {title}, besides)) return *w;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Gone means that no viewable top-level window has the title: hiding or retitling it is enough,
// while a second window of the same title keeps the wait going.
bool X11::WaitForWindowGone(const std::string& title,
                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!findWindow(dpy(display_), {title})) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Follows one id, so other windows of the same title do not matter. The clock is checked first
// here: with a deadline already past the answer is false without a look at the window.
bool X11::WaitForWindowGone(unsigned long window, std::chrono::steady_clock::time_point deadline) {
  ::Display* d = dpy(display_);
  while (std::chrono::steady_clock::now() < deadline) {
    XWindowAttributes a;
    // Lets errors of earlier requests arrive under the previous handler, so the temporary one
    // hides just the query below.
    XSync(d, False);
    // The window may be destroyed by now: asking about it is then an error to ignore.
    auto old = XSetErrorHandler(ignoreXErrors);
    // This call waits for the server's reply, so its error has been handled before the old handler
    // is put back.
    bool shown = XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
    XSetErrorHandler(old);
    if (!shown) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool X11::Viewable(unsigned long window) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy(display_), window, &a) && a.map_state == IsViewable;
}

std::pair<int, int> X11::Size(unsigned long window) {
  XWindowAttributes a;
  XGetWindowAttributes(dpy(display_), window, &a);
  return {a.width, a.height};
}

std::vector<std::string> X11::WMState(unsigned long window) {
  ::Display* d = dpy(display_);
  Atom prop = XInternAtom(d, "_NET_WM_STATE", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  if (XGetWindowProperty(d, window, prop, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Xlib returns format-32 items as C longs, even where those are 64 bits wide, so stepping
    // through them as Atom is right.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      if (name) names.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

// Gathers all the failed checks instead of stopping at the first. A dialog that sets no hints at
// all, checked against a nonzero parent, yields all four phrases.
std::string DialogProblem(X11& x, unsigned long dialog, unsigned long parent) {
  X11::WMHints h = x.Hints(dialog);
  std::string problem;
  if (h.TransientFor != parent) problem += "not transient for the window; ";
  if (std::find(h.Types.begin(), h.Types.end(), "_NET_WM_WINDOW_TYPE_DIALOG") == h.Types.end())
    problem += "not of the dialog type; ";
  if (h.CanMinimise) problem += "can be minimised; ";
  if (h.CanMaximise) problem += "can be maximised; ";
  return problem;
}

X11::WMHints X11::Hints(unsigned long window) {
  ::Display* d = dpy(display_);
  WMHints h;
  Window parent = 0;
  if (XGetTransientForHint(d, window, &parent)) h.TransientFor = parent;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0, 16, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      if (name) h.Types.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  // Forgets the list freed above, so the last XFree cannot free it again.
  data = nullptr;
  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  // The property has its own type rather than a standard one, hence AnyPropertyType; the format
  // and count checks then guard the cast and the reads of v[0] and v[1].
  if (XGetWindowProperty(d, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count >= 2) {
    // flags, functions, decorations, ...: functions count when flags' first bit says so.
    auto* v = reinterpret_cast<long*>(data);
    constexpr long kFunctionsSet = 1, kAll = 1, kMinimise = 8, kMaximise = 16;
    if (v[0] & kFunctionsSet) {
      bool all = v[1] & kAll;  // "all but those named"
      // With the "all" bit, named functions are taken away; without it, they are the ones granted.
      // Functions 9 (all, minimise) gives true != true, so no minimising, and true != false, so
      // maximising stays. Functions 8 gives the reverse.
      h.CanMinimise = all != bool(v[1] & kMinimise);
      h.CanMaximise = all != bool(v[1] & kMaximise);
    }
  }
  // Outside the condition above, since data may be set even when the format or count was refused.
  if (data) XFree(data);
  return h;
}

std::vector<std::pair<int, int>> X11::IconSizes(unsigned long window) {
  ::Display* d = dpy(display_);
  Atom prop = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::pair<int, int>> sizes;
  // Each image: width, height, then width * height pixels; a format-32 property comes back
  // as longs.
  if (XGetWindowProperty(d, window, prop, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      unsigned long w = v[i], h = v[i + 1];
      // Stops at an empty or cut-off image and keeps the sizes found so far. The loop condition
      // keeps count - i - 2 from wrapping. With count 6, a 2 by 2 image needs 4 pixels, exactly
      // what is left, and i moves on to 6.
      if (w == 0 || h == 0 || w * h > count - i - 2) break;
      sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
      i += 2 + w * h;
    }
    XFree(data);
  }
  return sizes;
}

// The window must be viewable, or the server refuses the focus with an error.
void X11::Focus(unsigned long window) {
  ::Display* d = dpy(display_);
  XWindowAttributes a;
  XGetWindowAttributes(d, window, &a);
  int x, y;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  // Makes sure the server has applied the motion and focus before the caller goes on; it does not
  // wait for the application to react.
  XSync(d, False);
}

void X11::Click(unsigned long window) {
  ::Display* d = dpy(display_);
  Focus(window);
  // Button events carry no position: they land where Focus has just put the pointer.
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void X11::ClickCentre(unsigned long window) {
  ::Display* d = dpy(display_);
  XWindowAttributes a;
  XGetWindowAttributes(d, window, &a);
  // Goes through the overload for a point, which leaves the input focus alone.
  Click(window, a.width / 2, a.height / 2);
}

void X11::Click(unsigned long window, int x, int y) {
  ::Display* d = dpy(display_);
  if (!d) return;
  int rootX = 0, rootY = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(d, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Sends the events without waiting, so this may return before the server has acted on them.
  XFlush(d);
}

// Takes at least 1180 ms, which a caller's deadline must allow for: 22 pauses of 40 ms and one of
// 300 ms.
void X11::Drag(int fromX, int fromY, int toX, int toY) {
  ::Display* d = dpy(display_);
  if (!d) return;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
  XTestFakeMotionEvent(d, -1, fromX, fromY, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  pause();
  constexpr int kSteps = 20;
  for (int i = 1; i <= kSteps; ++i) {
    // Multiplies before dividing, so the last step lands exactly on the target. For a move of 10
    // pixels, step 1 adds 0, step 19 adds 9 and step 20 adds 10.
    XTestFakeMotionEvent(d, -1, fromX + (toX - fromX) * i / kSteps,
                         fromY + (toY - fromY) * i / kSteps, CurrentTime);
    XSync(d, False);
    pause();
  }
  // A last nudge at the target: the drop site answers the position before the drop.
  XTestFakeMotionEvent(d, -1, toX + 1, toY + 1, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The drop happens at (toX + 1, toY + 1), so the target must cover that point too.
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

// Gives (0, 0) without a connection.
std::pair<int, int> X11::OnScreen(unsigned long window, int x, int y) {
  ::Display* d = dpy(display_);
  int rootX = 0, rootY = 0;
  Window child;
  if (d) XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rootX, &rootY, &child);
  return {rootX, rootY};
}

void X11::ClickAt(int x, int y, unsigned int button) {
  ::Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

void X11::Wheel(int notches, const std::vector<const char*>& mods) {
  ::Display* d = dpy(display_);
  std::vector<KeyCode> held;
  for (const char* m : mods) held.push_back(XKeysymToKeycode(d, XStringToKeysym(m)));
  for (KeyCode k : held) XTestFakeKeyEvent(d, k, True, CurrentTime);
  XSync(d, False);
  // The toolkit sees each notch as its own turn, as a hand's are.
  unsigned int button = notches > 0 ? 4 : 5;
  // X reports a wheel notch as a click of button 4 (away) or 5 (towards). So -3 makes three clicks
  // of button 5, and 0 makes none, though the modifiers still go down and up.
  for (int i = 0; i < (notches > 0 ? notches : -notches); ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Modifiers are released in reverse order; one left down would affect all later input on this
  // server.
  for (auto k = held.rbegin(); k != held.rend(); ++k) XTestFakeKeyEvent(d, *k, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// Sends the bare key without Shift, so a symbol on a key's shifted level comes out as the
// unshifted one; Press handles those.
void X11::Key(const char* keysym) {
  ::Display* d = dpy(display_);
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

void X11::Press(const char* keysym, const std::vector<const char*>& mods) {
  ::Display* d = dpy(display_);
  KeySym sym = XStringToKeysym(keysym);
  KeyCode code = XKeysymToKeycode(d, sym);
  std::vector<KeyCode> held;
  for (const char* m : mods) held.push_back(XKeysymToKeycode(d, XStringToKeysym(m)));
  // Index 0 is what the key gives unshifted. For "A" that is a, which differs, so Shift is held as
  // well; for "a" it matches and nothing is added.
  if (XkbKeycodeToKeysym(d, code, 0, 0) != sym) held.push_back(XKeysymToKeycode(d, XK_Shift_L));
  for (KeyCode k : held) XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  for (auto k = held.rbegin(); k != held.rend(); ++k) XTestFakeKeyEvent(d, *k, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// Letters and digits are their own keysym names, while punctuation needs the names spelled out
// here. Text must keep to ASCII letters, digits and these five characters.
void X11::Type(const std::string& text) {
  for (char c : text) {
    std::string name(1, c);
    if (c == '/') name = "slash";
    if (c == '.') name = "period";
    if (c == '-') name = "minus";
    if (c == '_') name = "underscore";
    if (c == ' ') name = "space";
    Press(name.c_str());
  }
}

void X11::RequestClose(unsigned long window) {
  ::Display* d = dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events it selected. Closing is then up to that client.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

// Gives an empty 0 by 0 frame when there is no connection, the window is not viewable or the read
// fails.
Frame X11::Capture(unsigned long window) {
  ::Display* d = dpy(display_);
  Frame f;
  XWindowAttributes attrs;
  if (!d || !XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) return f;
  // The window must lie wholly on the screen, or the server answers with an error. Areas covered
  // by other windows may not hold this window's own content.
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return f;
  f.width = attrs.width;
  f.height = attrs.height;
  f.pixels.reserve(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      // Drops what a 32-bit pixel may carry above the colour, so values compare equal to plain
      // 0xRRGGBB.
      f.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return f;
}

uint32_t X11::Pixel(int x, int y) {
  ::Display* d = dpy(display_);
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // Cannot be mistaken for a colour: real results are masked to 24 bits, so white is 0xFFFFFF.
  if (!img) return 0xFFFFFFFF;
  uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

// Both waits share the one deadline, so a prompt that comes late leaves less time for it to close.
bool AnswerPrompt(X11& x, const std::string& title, unsigned long window, bool allow,
                  std::chrono::steady_clock::time_point deadline) {
  auto prompt = x.WaitForOtherWindow(title, window, deadline);
  if (!prompt) return false;
  // Mapped is not yet drawn and ready for keys.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.Focus(*prompt);
  if (allow) x.Key("Tab");
  x.Key("Return");
  // Waits by id, because the owner bears the same title and a wait by title would last as long as
  // the owner is shown.
  return x.WaitForWindowGone(*prompt, deadline);
}

}  // namespace vestrel::testing
