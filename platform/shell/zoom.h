#pragma once
// The page's zoom in the steps browsers use, from the keys and from Ctrl + the mouse wheel.

namespace vestrel::shell {

// The next step above (direction > 0) or below (direction < 0) now; now itself at either end.
double NextZoom(double now, int direction);

// Ctrl + wheel: a wheel's notch is one step, a touchpad's smooth scrolling takes a notch's
// worth of movement per step, so a flick does not race from 30 % to 300 %.
class WheelZoom {
 public:
  // dy as the toolkit reports it (negative: away from the user, which zooms in; 1.0 for a
  // notch); the steps to take now, in the direction of NextZoom.
  int Scroll(double dy);
  // A new gesture (the pointer left the view, Ctrl was let go) starts from nothing.
  void Reset() { pending_ = 0; }

 private:
  double pending_ = 0;
};

// A touchpad's pinch: the fingers' spread (1.0 at the start of the gesture) takes one step
// for each kPinchStep it grows or shrinks by, as the keys would.
class PinchZoom {
 public:
  static constexpr double kPinchStep = 1.15;
  void Begin() { anchor_ = 1.0; }
  // The steps to take now for the gesture's scale so far.
  int Update(double scale);

 private:
  double anchor_ = 1.0;
};

}  // namespace vestrel::shell
