#pragma once
// The screen picker: freezes the virtual screen, covers it with an overlay that shows the picture
// dimmed, highlights the window or monitor under the pointer (or the dragged rectangle) at full
// brightness with a 2-pixel frame, and returns the chosen area as PNG bytes. The state, geometry
// and drawing are here; the screen and the overlay window are the host's.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/screen.h"
#include "util/result.h"

namespace capture::picker {

using host::Point;
using host::Rect;

// A 32-bit picture: rows top to bottom, 4 bytes a pixel (blue, green, red, unused).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bits;
  Picture() = default;
  Picture(int w, int h) : width(w), height(h), bits(std::size_t(w) * std::size_t(h) * 4) {}
  // Takes bytes that already hold the picture (w × h × 4 of them), without filling anything first.
  Picture(int w, int h, std::vector<std::uint8_t> pixels) : width(w), height(h), bits(std::move(pixels)) {}
};

// Writes `n` bytes of `from` to `to`, each at 5/9 of its brightness (255 becomes 141). The two
// ranges must not overlap.
void dim(const std::uint8_t* from, std::uint8_t* to, std::size_t n);

// The pickable rectangles in picture coordinates: windows (top-most first), then monitors, each
// moved by the virtual screen's origin, clipped to it and dropped when empty; order is kept.
std::vector<Rect> targets(const std::vector<Rect>& windows, const std::vector<Rect>& monitors, const Rect& screen);

// The frame's colour and width.
inline constexpr std::uint8_t frame_blue = 75, frame_green = 210, frame_red = 242;
inline constexpr int drag_slop = 3;  // a press and release within this many pixels is a click

// The state of one pick.
class Picker : public host::OverlayClient {
 public:
  Picker(std::vector<Rect> targets, Picture image);

  // The frame the pointer at `p` would highlight.
  Rect frame_at(Point p) const;
  // Stores the frame for `p`; the old and the new frame when it changed.
  std::optional<std::pair<Rect, Rect>> hover(Point p);

  // host::OverlayClient
  std::vector<Rect> pointer_moved(Point p) override;
  void left_pressed(Point p) override;
  std::vector<Rect> left_released(Point p, bool& done) override;
  void cancel() override;
  const std::uint8_t* draw(const Rect& dirty) override;

  const Rect& frame() const { return m_frame; }
  bool dragging() const { return m_dragging; }
  const std::optional<Rect>& chosen() const { return m_chosen; }
  const Picture& image() const { return m_image; }

 private:
  std::vector<Rect> m_targets;
  Picture m_image;
  // The back buffer in which each repaint is composed. Left unfilled: every area is composed
  // before it is shown, and filling 32 MiB at 4K would hold up the overlay's first frame.
  std::unique_ptr<std::uint8_t[]> m_canvas;
  Rect m_frame;
  bool m_dragging = false;
  Point m_anchor;
  std::optional<Rect> m_chosen;
  int m_width = 0;
  int m_height = 0;
};

// PNG bytes (8-bit RGB, zlib level 6, adaptive filters) of `rect` of a picture `width` pixels wide.
util::Result<std::vector<std::uint8_t>> png(const std::uint8_t* bits, std::size_t len, int width, const Rect& rect);

// "2026-03-04 at 09.05.07" for that local time.
std::string stamp(const std::tm& local);
std::string stamp();

// One pick on the calling thread (not the UI thread): an error, nothing (cancelled, or released
// over no target), or the PNG of the chosen area.
util::Result<std::optional<std::vector<std::uint8_t>>> pick(host::Host& host);
// The same with a given screen (tests give a fake one).
util::Result<std::optional<std::vector<std::uint8_t>>> pick(host::Screen& screen);

}  // namespace capture::picker
