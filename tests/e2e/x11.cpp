/*
 * Drives windows through one Xlib connection that every method shares. The two waiting methods
 * rescan the root window's children every 20 ms until a title appears or disappears, and the id
 * found is what the clicking, closing and visibility methods take. Input is injected with XTest,
 * while a close request is an ordinary client message. Connected() has to be true before anything
 * else is called, because the methods use the display without checking it.
 */
#include "tests/e2e/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>
#include <vector>

namespace vestrel::e2e {
namespace {

Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that yields no data. The
// length limit of 1024 counts 32-bit units, so up to 4096 bytes are read.
std::string titleOf(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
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

std::optional<Window> findWindow(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  // Stops through the condition rather than a return, so the child list is still freed below.
  // Children come in bottom-to-top stacking order, so the lowest of several matches wins.
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        titleOf(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

X11::X11() : display_(XOpenDisplay(nullptr)) {}

X11::~X11() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> X11::WaitForWindow(const std::string& title,
                                                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Searching before looking at the clock gives at least one attempt even if the deadline has
    // passed.
    if (auto w = findWindow(dpy(display_), title)) return *w;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool X11::WaitForWindowGone(const std::string& title,
                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // An unmapped or retitled window counts as gone too, since findWindow matches only viewable
    // ones.
    if (!findWindow(dpy(display_), title)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool X11::Viewable(unsigned long window) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy(display_), window, &a) && a.map_state == IsViewable;
}

void X11::ClickCentre(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes a;
  XGetWindowAttributes(d, window, &a);
  int x, y;
  Window child;
  // XTest moves the pointer in root coordinates: an 800x600 window at (100, 50) is clicked at
  // (500, 350).
  XTranslateCoordinates(d, window, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

void X11::Key(const char* keysym) {
  Display* d = dpy(display_);
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

void X11::RequestClose(unsigned long window) {
  Display* d = dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and no propagation, the message goes to the client that created the
  // window.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace vestrel::e2e
