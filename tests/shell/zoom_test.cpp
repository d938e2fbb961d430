/*
 * Checks how zoom input becomes steps: NextZoom moves a factor to its neighbouring step, while
 * WheelZoom and PinchZoom turn movement into signed step counts, positive for in. Both gesture
 * types keep state between calls, so each case starts with a new object.
 */
#include "platform/shell/zoom.h"

#include <gtest/gtest.h>

#include <vector>

namespace vestrel::shell {
namespace {

TEST(Zoom, StepsLikeABrowser) {
  struct Case {
    double now;
    int direction;
    double want;
  } cases[] = {
      {1.0, +1, 1.1},     {1.0, -1, 0.9}, {1.1, -1, 1.0}, {3.0, +1, 3.0},  // the top stays
      {0.3, -1, 0.3},                                                      // the bottom stays
      {1.05, +1, 1.1},  // between steps: the next one up
      {1.05, -1, 1.0},  // and down
      {1.0999, +1, 1.25},
  };
  for (const Case& c : cases) {
    // 1.0999 going up gives 1.25, not 1.1: a factor that close to a step counts as already on it.
    EXPECT_DOUBLE_EQ(NextZoom(c.now, c.direction), c.want)
        << "from " << c.now << " direction " << c.direction;
  }
}

TEST(Zoom, WheelNotchesAndSmoothScrolling) {
  struct Case {
    const char* name;
    // In the turn back, 0.5 + 0.5 makes a full notch out; keeping the earlier -0.75 would leave
    // 0.25 and no step.
    std::vector<double> deltas;
    std::vector<int> steps;
  } cases[] = {
      {"a notch away zooms in", {-1.0}, {1}},
      {"a notch towards zooms out", {1.0}, {-1}},
      {"three notches, three steps", {-1, -1, -1}, {1, 1, 1}},
      {"smooth movement gathers to a step", {-0.25, -0.25, -0.25, -0.25}, {0, 0, 0, 1}},
      {"a fast flick is two steps", {-2.3}, {2}},
      {"a turn back drops what was gathered", {-0.75, 0.5, 0.5}, {0, 0, -1}},
      {"rounding does not lose a step", {-0.1, -0.2, -0.3, -0.4}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    WheelZoom wheel;
    std::vector<int> got;
    for (double dy : c.deltas) got.push_back(wheel.Scroll(dy));
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

TEST(Zoom, ResetForgetsAHalfGesture) {
  WheelZoom wheel;
  EXPECT_EQ(wheel.Scroll(-0.75), 0);
  wheel.Reset();
  // Without the reset, -0.75 and -0.5 would add up to -1.25 and give a step.
  EXPECT_EQ(wheel.Scroll(-0.5), 0);
}

TEST(Zoom, APinchTakesAStepPerSpreadOfItsFingers) {
  struct Case {
    const char* name;
    // Scales are measured from Begin, not from the previous update: 1.2 and then 1.0 gives 1 and
    // then -1, taking back the step already reported.
    std::vector<double> scales;
    std::vector<int> steps;
  } cases[] = {
      {"a small spread does nothing", {1.05, 1.1}, {0, 0}},
      {"spreading past a step takes it", {1.1, 1.2}, {0, 1}},
      {"far at once, several steps", {1.6}, {3}},
      {"pinching in steps down", {0.8, 0.7}, {-1, -1}},
      {"out and back in: up, then down again", {1.2, 1.0, 0.99}, {1, -1, 0}},
      {"a bogus scale does nothing", {0.0, -1.0}, {0, 0}},
  };
  for (const Case& c : cases) {
    PinchZoom pinch;
    pinch.Begin();
    std::vector<int> got;
    for (double s : c.scales) got.push_back(pinch.Update(s));
    EXPECT_EQ(got, c.steps) << c.name;
  }
}

}  // namespace
}  // namespace vestrel::shell
