// The window's first size under Wayland: under a compositor with a panel (weston's desktop
// shell, headless, 1366x768), a window that asks for more than the screen opens with its
// title bar (drawn by GTK itself there), menu bar and page inside the work area. Looked at
// as a user would: a screenshot of the compositor's output, where the page's top and bottom
// bands must both show.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/shell/shell.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/window_test.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
namespace fs = std::filesystem;

// weston's desktop shell puts its panel along the top of the output.
constexpr int kPanel = 32;
constexpr uint32_t kTopBand = 0xFF00FF, kBottomBand = 0x00FFFF;

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>wayland</title>
<style>html,body{margin:0;height:100%;background:#fbf6ee}
.band{position:fixed;left:0;right:0;height:10px}
#top{top:0;background:#ff00ff}#bottom{bottom:0;background:#00ffff}</style></head>
<body><div class="band" id="top"></div><div class="band" id="bottom"></div>
<script>fetch('/ready', {method: 'POST', body: 'true'});</script></body></html>)html";

struct Rows {
  int First = -1, Last = -1;
  int Left = -1, Right = -1;  // of the first such row
};

// The first and last rows of the screenshot where the colour fills a stretch of a row.
Rows rowsOf(GdkPixbuf* shot, uint32_t rgb) {
  Rows r;
  int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < h; ++y) {
    int run = 0;
    for (int x = 0; x < w && run < 50; ++x) {
      const guchar* p = px + y * stride + x * n;
      uint32_t c = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
      run = c == rgb ? run + 1 : 0;
    }
    if (run >= 50) {
      if (r.First < 0) {
        r.First = y;
        const guchar* row = px + y * stride;
        for (int x = 0; x < w; ++x) {
          const guchar* p = row + x * n;
          if (((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]) != rgb) continue;
          if (r.Left < 0) r.Left = x;
          r.Right = x;
        }
      }
      r.Last = y;
    }
  }
  return r;
}

// The compositor's whole output as a PNG in dir; its path, or empty.
std::string screenshot(const fs::path& dir) {
  // It writes into the folder it runs in.
  Child shooter({"/bin/sh", "-c", "cd \"$0\" && exec weston-screenshooter", dir.string()});
  if (!shooter.Started()) return "";
  shooter.ReadAll(std::chrono::seconds(20));
  shooter.WaitExit(Clock::now() + std::chrono::seconds(5));
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".png") return e.path().string();
  }
  return "";
}

class Wayland : public WindowTest {};

TEST_F(Wayland, TheFirstWindowFitsTheWorkAreaWithItsTitleBar) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under run-under-weston.sh";
  ScratchDir scratch("wayland");
  Rows top, bottom;
  int height = 0, width = 0;

  Window().Title = "Вестрел — Wayland";
  // Taller and wider than the screen, as a size kept from a larger one would be.
  Window().Width = 1600;
  Window().Height = 1000;
  Window().MinWidth = 400;
  Window().MinHeight = 300;
  Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/ready") {
      Reports().Put("ready", true);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kPage);
  };
  Drive([&](shell::Context) {
    if (!Await("ready", "the page never loaded")) return;
    // Paces the compositor, not a proof of absence: the page has loaded, and the window is
    // given the moment weston takes to draw and place it before its output is read.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string png = screenshot(scratch.Path());
    GdkPixbuf* shot = png.empty() ? nullptr : gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!shot) return Fail("no screenshot of the compositor");
    height = gdk_pixbuf_get_height(shot);
    width = gdk_pixbuf_get_width(shot);
    top = rowsOf(shot, kTopBand);
    bottom = rowsOf(shot, kBottomBand);
    g_object_unref(shot);
  });
  if (HasFailure()) return;
  std::printf("output %dx%d; page top band rows %d-%d columns %d-%d, bottom band rows %d-%d\n",
              width, height, top.First, top.Last, top.Left, top.Right, bottom.First, bottom.Last);
  // The page's bottom band is whole on the screen: nothing of the window past the bottom.
  ASSERT_GE(bottom.First, 0) << "the page's bottom is off the screen";
  EXPECT_EQ(bottom.Last - bottom.First, 9) << "the page's bottom band is cut";
  EXPECT_LT(bottom.Last, height);
  // The page's top is below the panel, the title bar and the menu bar.
  ASSERT_GE(top.First, 0) << "the page's top is off the screen";
  EXPECT_GE(top.First, kPanel + 40) << "no room above the page for a title bar and menus";
  // Neither side is cut off.
  EXPECT_GT(top.Left, 0);
  EXPECT_LT(top.Right, width - 1);
}

}  // namespace
}  // namespace vestrel::e2e
