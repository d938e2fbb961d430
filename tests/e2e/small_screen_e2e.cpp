// The app on the small screens of netbooks and cheap school laptops, under a real window
// manager with a panel: at first start and maximised, the whole window (title bar, menu bar
// and page) lies inside the work area, so nothing of the page is below the screen's edge.
// ctest runs it on a 1024x600 and an 800x480 screen.

#include <sys/wait.h>

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Success) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app_user.h"
#include "tests/support/app_window.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;

constexpr const char* kTitle = kAppTitle;
constexpr auto kWait = kAppWait;
constexpr int kPanel = 32;  // a panel along the bottom edge, as desktops have

// A window property of 32-bit items (longs in Xlib's terms); empty when it is not set.
std::vector<long> cardinals(Display* d, Window w, const char* name, Atom type = XA_CARDINAL) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string utf8Title(Display* d, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

// The app's window among those the window manager manages (it reparents them into frames,
// so they are not the root's children).
std::optional<Window> managedWindow(Display* d, const std::string& title) {
  XSync(d, False);
  for (long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
    if (utf8Title(d, static_cast<Window>(w)) == title) return static_cast<Window>(w);
  }
  return std::nullopt;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool Inside(const Rect& o) const {
    return x >= o.x && y >= o.y && x + width <= o.x + o.width && y + height <= o.y + o.height;
  }
  std::string Describe() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
  }
};

// The window with the window manager's frame around it, on the screen.
Rect outerRect(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  auto frame = cardinals(d, w, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
  if (frame.size() != 4) frame = {0, 0, 0, 0};
  return {x - static_cast<int>(frame[0]), y - static_cast<int>(frame[2]),
          a.width + static_cast<int>(frame[0] + frame[1]),
          a.height + static_cast<int>(frame[2] + frame[3])};
}

Rect workArea(Display* d) {
  auto area = cardinals(d, DefaultRootWindow(d), "_NET_WORKAREA");
  if (area.size() < 4) return {};
  return {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
          static_cast<int>(area[3])};
}

// A dock along the bottom edge that reserves its height, as a desktop's panel does.
Window showPanel(Display* d, int screenWidth, int screenHeight) {
  Window root = DefaultRootWindow(d);
  Window panel =
      XCreateSimpleWindow(d, root, 0, screenHeight - kPanel, screenWidth, kPanel, 0, 0, 0x303030);
  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  long strut[12] = {0, 0, 0, kPanel, 0, 0, 0, 0, 0, 0, 0, screenWidth - 1};
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(d, panel, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 4);
  // Where it asks to be, as a panel's own position is.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = 0;
  hints.y = screenHeight - kPanel;
  XSetWMNormalHints(d, panel, &hints);
  XMapWindow(d, panel);
  XSync(d, False);
  return panel;
}

// What the title bar's maximise button asks of the window manager.
void maximise(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;  // from an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
}

// No backend: the app shows its offline page, which takes the window as any page would.
class SmallScreen : public AppWindowTest {};

TEST_F(SmallScreen, TheWindowFitsTheWorkAreaAtFirstStartAndMaximised) {
  const ScratchDir& dir = Dir();
  X11 x;
  ASSERT_TRUE(x.Connected()) << "no X display";
  auto* d = static_cast<Display*>(x.Display());
  const int screenWidth = DisplayWidth(d, DefaultScreen(d));
  const int screenHeight = DisplayHeight(d, DefaultScreen(d));
  const std::string screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight);
  SCOPED_TRACE("screen " + screen);

  // The panel is there before the window manager, which takes it in as it starts.
  Window panel = showPanel(d, screenWidth, screenHeight);
  Child wm({"/usr/bin/openbox", "--sm-disable"}, {"HOME=" + dir / "home"}, dir / "wm.out");
  ASSERT_TRUE(WaitUntil(
      Clock::now() + kWait,
      [&] {
        return !cardinals(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
      }))
      << "the window manager did not start\n"
      << ReadFile(dir / "wm.out");
  const Rect expectedArea{0, 0, screenWidth, screenHeight - kPanel};
  ASSERT_TRUE(WaitUntil(Clock::now() + kWait,
                        [&] {
                          Rect area = workArea(d);
                          return area.width == expectedArea.width &&
                                 area.height == expectedArea.height;
                        }))
      << "the panel did not make the work area smaller: " << workArea(d).Describe();

  auto run = Launch();
  AppRun& app = *run;
  std::optional<Window> window;
  ASSERT_TRUE(WaitUntil(Clock::now() + kWait,
                        [&] { return (window = managedWindow(d, kTitle)).has_value(); }))
      << "the window never appeared" << app.Why();
  // A first start opens inside the work area too, where the window manager placed it.
  Rect first;
  int steady = 0;
  WaitUntil(Clock::now() + kWait, [&] {
    Rect now = outerRect(d, *window);
    steady = now.Describe() == first.Describe() ? steady + 1 : 0;
    first = now;
    if (steady < 5) std::this_thread::sleep_for(100ms);
    return steady >= 5;
  });
  EXPECT_TRUE(first.Inside(expectedArea))
      << "first start: window with its frame " << first.Describe() << ", work area "
      << expectedArea.Describe();
  maximise(d, *window);

  // Maximised, and settled where the window manager put it.
  Rect last;
  int still = 0;
  ASSERT_TRUE(WaitUntil(
      Clock::now() + kWait,
      [&] {
        auto state = x.WMState(*window);
        bool maximised =
            std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") != state.end() &&
            std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") != state.end();
        Rect now = outerRect(d, *window);
        still = maximised && now.Describe() == last.Describe() ? still + 1 : 0;
        last = now;
        if (still < 5) std::this_thread::sleep_for(100ms);
        return still >= 5;
      }))
      << "the window was not maximised: " << last.Describe();
  Screenshot("small-screen-" + screen + ".png");

  Rect outer = outerRect(d, *window);
  EXPECT_TRUE(outer.Inside(expectedArea))
      << "window with its frame " << outer.Describe() << ", work area " << expectedArea.Describe();
  // It takes the work area, as maximised windows do, rather than a corner of it.
  EXPECT_GE(outer.width, expectedArea.width - 4) << outer.Describe();
  EXPECT_GE(outer.height, expectedArea.height - 4) << outer.Describe();

  app.CloseAndExpectCleanExit(x, *window);
  XDestroyWindow(d, panel);
  XSync(d, False);
}

}  // namespace
}  // namespace vestrel::e2e
