/*
 * Lets the user pick an area of the screen and returns it as PNG bytes. pick() copies the virtual
 * screen once, turns windows and monitors into picture coordinates, and hands a Picker to the
 * overlay as its client. Pointer events then move m_frame and answer the rectangles to repaint,
 * and draw() composes those from the frozen picture into m_canvas. A release stores m_frame in
 * m_chosen, which pick() reads after the overlay has returned and encodes from that same frozen
 * picture.
 */
#include "capture/picker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/session.h"

namespace capture::picker {

namespace {

// Rectangles that do not meet give right <= left or bottom <= top, so callers test empty() before
// using the edges.
Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// Negative sides count as 0; cast directly to size_t they would turn into huge sizes.
std::size_t bytes_of(const Picture& p) {
  return std::size_t(std::max(p.width, 0)) * std::size_t(std::max(p.height, 0)) * 4;
}

// Right and bottom are exclusive, so a point on the edge shared by two adjacent rectangles belongs
// to just one of them.
bool contains(const Rect& r, Point p) { return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom; }

// A one-pixel border just inside `r`, clipped to the picture.
void frame_rect(std::uint8_t* canvas, int width, int height, const Rect& r) {
  if (r.empty()) return;
  auto put = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* px = canvas + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    px[0] = frame_blue;
    px[1] = frame_green;
    px[2] = frame_red;
    px[3] = 0;
  };
  for (int x = r.left; x < r.right; ++x) {
    put(x, r.top);
    put(x, r.bottom - 1);
  }
  for (int y = r.top; y < r.bottom; ++y) {
    put(r.left, y);
    put(r.right - 1, y);
  }
}

}  // namespace

// The factor lies just above 65536 × 5 / 9 (36408.9), so that exact results do not fall one short:
// 9 gives 327690 >> 16 = 5, while 36408 would give 327672 >> 16 = 4.
void dim(const std::uint8_t* __restrict from, std::uint8_t* __restrict to, std::size_t n) {
  // v * 5 / 9 equals (v * 36410) >> 16 for every byte value: one 16-bit multiply keeping the high
  // half, which vectorises. The fixed-size blocks let the compiler vectorise at -O2 too, where it
  // only takes loops whose length it knows.
  constexpr std::size_t block = 64;
  std::size_t i = 0;
  for (; i + block <= n; i += block)
    for (std::size_t j = 0; j < block; ++j)
      to[i + j] = static_cast<std::uint8_t>((std::uint32_t(from[i + j]) * 36410u) >> 16);
  // The rest that fills no block: for n = 100, one block of 64 and then 36 single bytes.
  for (; i < n; ++i) to[i] = static_cast<std::uint8_t>((std::uint32_t(from[i]) * 36410u) >> 16);
}

std::vector<Rect> targets(const std::vector<Rect>& windows, const std::vector<Rect>& monitors, const Rect& screen) {
  Rect bounds{0, 0, screen.width(), screen.height()};
  std::vector<Rect> out;
  for (const auto* list : {&windows, &monitors})
    for (const Rect& r : *list) {
      // The virtual screen's origin may be negative. With a screen of {-1920, 0, 1920, 1080}, a
      // window at {-2000, 100, -1000, 700} moves to {-80, 100, 920, 700} and is clipped to {0,
      // 100, 920, 700}.
      Rect moved{r.left - screen.left, r.top - screen.top, r.right - screen.left, r.bottom - screen.top};
      Rect clipped = intersect(moved, bounds);
      if (!clipped.empty()) out.push_back(clipped);
    }
  return out;
}

// Members are initialised in declaration order, so m_image is filled before the canvas is sized
// from it. The sizes come from m_image because the parameter has been moved from by then.
Picker::Picker(std::vector<Rect> targets, Picture image)
    : m_targets(std::move(targets)),
      m_image(std::move(image)),
      m_canvas(new std::uint8_t[bytes_of(m_image)]),
      m_width(m_image.width),
      m_height(m_image.height) {
  // Drawing reads width × height pixels of the picture.
  m_image.bits.resize(bytes_of(m_image));
}

// One axis beyond the slop is enough for a drag. After a press at (100, 100), (103, 103) still
// selects a target, while (104, 110) gives {100, 100, 104, 110}. The rectangle is clamped because
// the pointer may lie outside the picture.
Rect Picker::frame_at(Point p) const {
  if (m_dragging && (std::abs(m_anchor.x - p.x) > drag_slop || std::abs(m_anchor.y - p.y) > drag_slop))
    return {std::max(std::min(m_anchor.x, p.x), 0), std::max(std::min(m_anchor.y, p.y), 0),
            std::min(std::max(m_anchor.x, p.x), m_width), std::min(std::max(m_anchor.y, p.y), m_height)};
  // The first hit wins: windows precede monitors in the list, so a monitor is chosen only where no
  // window lies under the pointer.
  for (const Rect& r : m_targets)
    if (contains(r, p)) return r;
  return {};
}

std::optional<std::pair<Rect, Rect>> Picker::hover(Point p) {
  Rect next = frame_at(p);
  if (next == m_frame) return std::nullopt;
  // The old frame comes first. Both need a repaint, the old one to be dimmed again and the new one
  // to be lit.
  return std::pair{std::exchange(m_frame, next), next};
}

std::vector<Rect> Picker::pointer_moved(Point p) {
  auto changed = hover(p);
  if (!changed) return {};
  return {changed->first, changed->second};
}

void Picker::left_pressed(Point p) {
  m_dragging = true;
  m_anchor = p;
}

// The frame is updated while m_dragging is still set; cleared earlier, frame_at() would ignore the
// dragged rectangle. A release over no target still ends the pick, with m_chosen left empty. A
// release without a press leaves `done` false.
std::vector<Rect> Picker::left_released(Point p, bool& done) {
  auto repaint = pointer_moved(p);
  done = false;
  if (m_dragging) {
    if (!m_frame.empty()) m_chosen = m_frame;
    m_dragging = false;
    done = true;
  }
  return repaint;
}

void Picker::cancel() {
  m_chosen.reset();
  m_dragging = false;
}

// Returns the start of the whole canvas, not of the dirty part, so rows are m_width × 4 bytes
// apart.
const std::uint8_t* Picker::draw(const Rect& dirty_in) {
  std::uint8_t* canvas = m_canvas.get();
  const std::uint8_t* image = m_image.bits.data();
  // The clipping keeps the offsets below inside both buffers.
  Rect dirty = intersect(dirty_in, {0, 0, m_width, m_height});
  if (dirty.empty()) return canvas;
  // Each byte of the dirty area is written once: dimmed from the frozen picture outside the
  // frame, copied as it is inside.
  Rect lit = intersect(dirty, m_frame);
  const std::size_t stride = std::size_t(m_width) * 4;
  for (int y = dirty.top; y < dirty.bottom; ++y) {
    const std::size_t row = std::size_t(y) * stride;
    const std::size_t left = row + std::size_t(dirty.left) * 4, right = row + std::size_t(dirty.right) * 4;
    if (lit.empty() || y < lit.top || y >= lit.bottom) {
      dim(image + left, canvas + left, right - left);
      continue;
    }
    // Three spans make up the row. With dirty columns 0 to 100 and a frame from 20 to 60, bytes 0
    // to 80 are dimmed, 80 to 240 copied and 240 to 400 dimmed.
    const std::size_t in = row + std::size_t(lit.left) * 4, out = row + std::size_t(lit.right) * 4;
    dim(image + left, canvas + left, in - left);
    std::memcpy(canvas + in, image + in, out - in);
    dim(image + out, canvas + out, right - out);
  }
  // The border comes last, or the copied pixels would cover it. It follows the whole frame rather
  // than `lit`, so a partial repaint draws no edge where the dirty area cuts the frame. The second
  // call, one pixel further in, doubles the width.
  if (!lit.empty()) {
    frame_rect(canvas, m_width, m_height, m_frame);
    frame_rect(canvas, m_width, m_height, {m_frame.left + 1, m_frame.top + 1, m_frame.right - 1, m_frame.bottom - 1});
  }
  return canvas;
}

std::string stamp(const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d at %02d.%02d.%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return stamp(local);
}

util::Result<std::optional<std::vector<std::uint8_t>>> pick(host::Screen& screen) {
  auto area = screen.virtual_screen();
  if (!area) return util::fail(area.error());
  if (area->width() <= 0 || area->height() <= 0) return util::fail("no screen");
  // The screen is frozen here, before the overlay exists.
  auto bits = screen.copy(*area);
  if (!bits) return util::fail(bits.error());
  // Drawing and encoding index the bytes by these dimensions, and Picker's constructor would pad a
  // short copy with zeros unnoticed.
  if (bits->size() != std::size_t(area->width()) * std::size_t(area->height()) * 4)
    return util::fail("the screen copy has the wrong size");
  Picture image(area->width(), area->height(), std::move(*bits));
  Picker picker(targets(screen.windows(), screen.monitors(), *area), std::move(image));
  if (auto shown = screen.run_overlay(*area, picker); !shown) return util::fail(shown.error());
  // No choice is a success without a value, which callers can tell from an error.
  if (!picker.chosen()) return std::optional<std::vector<std::uint8_t>>();
  Rect chosen = *picker.chosen();
  const Picture& frozen = picker.image();
  double scale = screen.delivery_scale(chosen);
  if (scale < 1.0 - 1e-9 || scale > 1.0 + 1e-9) {
    // The chosen part at its monitors' own size.
    int w = chosen.width(), h = chosen.height();
    std::vector<std::uint8_t> part(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y)
      std::copy_n(frozen.bits.data() + (std::size_t(chosen.top + y) * std::size_t(frozen.width) + std::size_t(chosen.left)) * 4,
                  std::size_t(w) * 4, part.data() + std::size_t(y) * std::size_t(w) * 4);
    // Rounds to the nearest pixel: 101 at scale 1.5 gives 152. A side of 1 at 0.4 would give
    // int(0.9) = 0, hence the minimum of 1.
    int to_w = std::max(1, int(w * scale + 0.5)), to_h = std::max(1, int(h * scale + 0.5));
    auto scaled = host::resample(std::move(part), w, h, to_w, to_h);
    auto encoded = png(scaled.data(), scaled.size(), to_w, {0, 0, to_w, to_h});
    if (!encoded) return util::fail(encoded.error());
    return std::optional<std::vector<std::uint8_t>>(std::move(*encoded));
  }
  auto encoded = png(frozen.bits.data(), frozen.bits.size(), frozen.width, chosen);
  if (!encoded) return util::fail(encoded.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*encoded));
}

util::Result<std::optional<std::vector<std::uint8_t>>> pick(host::Host& host) {
  auto screen = host.try_state<host::Screen>();
  if (!screen) return util::fail("no screen");
  return pick(*screen);
}

}  // namespace capture::picker
