#include "platform/shell/zoom.h"

#include <cmath>

namespace vestrel::shell {
namespace {

// A few presses reach a readable size, and reset is exact.
constexpr double kSteps[] = {0.3, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0,
                             1.1, 1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
constexpr double kSlack = 0.001;

}  // namespace

double NextZoom(double now, int direction) {
  double next = now;
  if (direction > 0) {
    for (double step : kSteps) {
      if (step > now + kSlack) return step;
    }
  } else if (direction < 0) {
    for (double step : kSteps) {
      if (step < now - kSlack) next = step;
    }
  }
  return next;
}

int WheelZoom::Scroll(double dy) {
  // A turn the other way drops what was gathered for the first.
  if ((dy < 0 && pending_ > 0) || (dy > 0 && pending_ < 0)) pending_ = 0;
  pending_ += dy;
  int steps = static_cast<int>(std::trunc(pending_ + (pending_ > 0 ? kSlack : -kSlack)));
  pending_ -= steps;
  return -steps;
}

int PinchZoom::Update(double scale) {
  if (!(scale > 0)) return 0;
  int steps = 0;
  while (scale / anchor_ >= kPinchStep - kSlack && steps < 16) {
    anchor_ *= kPinchStep;
    ++steps;
  }
  while (anchor_ / scale >= kPinchStep - kSlack && steps > -16) {
    anchor_ /= kPinchStep;
    --steps;
  }
  return steps;
}

}  // namespace vestrel::shell
