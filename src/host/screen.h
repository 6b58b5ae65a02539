#pragma once
// Screen access for the screenshot picker: the virtual screen (all monitors), a copy of it, the
// visible top-level windows and the monitors, and a full-screen overlay window that shows what the
// picker draws and reports the pointer. All coordinates are physical pixels.
#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.h"

namespace host {

class Host;

// (left, top, right, bottom); right and bottom exclusive. Empty unless left < right and top < bottom.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return !(left < right && top < bottom); }
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// What the overlay asks of the picker, on the UI thread. Points are relative to the overlay's
// top-left corner, which is the virtual screen's.
class OverlayClient {
 public:
  virtual ~OverlayClient() = default;
  // Areas to repaint after the pointer moved (none when nothing changed).
  virtual std::vector<Rect> pointer_moved(Point p) = 0;
  virtual void left_pressed(Point p) = 0;
  // Areas to repaint; `done` is set when the pick is over.
  virtual std::vector<Rect> left_released(Point p, bool& done) = 0;
  virtual void cancel() = 0;  // Escape, the right button, the display changed
  // Composes `dirty` and returns the whole canvas: rows top to bottom, 4 bytes a pixel (blue,
  // green, red, unused), width × 4 bytes a row.
  virtual const std::uint8_t* draw(const Rect& dirty) = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The virtual screen in desktop coordinates (its origin may be negative on other systems).
  virtual util::Result<Rect> virtual_screen() = 0;
  // A copy of `area`: rows top to bottom, 4 bytes a pixel (blue, green, red, unused).
  virtual util::Result<std::vector<std::uint8_t>> copy(const Rect& area) = 0;
  // The visible, not minimised top-level windows' frame bounds, top-most first.
  virtual std::vector<Rect> windows() = 0;
  // The monitors' rectangles in enumeration order.
  virtual std::vector<Rect> monitors() = 0;
  // Covers `area` with a top-most overlay of its own and runs it until the client is done or
  // cancels. Blocks the calling thread, which must not be the UI thread.
  virtual util::Result<void> run_overlay(const Rect& area, OverlayClient& client) = 0;
  // Own pixels per pixel of the copy at which the chosen part `chosen` of it (coordinates of the
  // copy) is delivered: where the copy is at one scale for monitors of several, a monitor of a
  // smaller scale is delivered at its own size.
  virtual double delivery_scale(const Rect& /*chosen*/) { return 1.0; }
  // Ends the open overlay as a cancel (on any thread), where it may be out of the user's sight and
  // reach; false when none is open or the overlay cannot be lost.
  virtual bool end_overlay() { return false; }
};

// The desktop session's screen (linux/: X11 with XRandR, or on Wayland the desktop portal's
// screenshots; the overlay is GTK on the UI thread).
std::shared_ptr<Screen> make_screen(Host& host);

}  // namespace host
