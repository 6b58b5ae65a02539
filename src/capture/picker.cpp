#include "capture/picker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace capture::picker {

namespace {

Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

bool contains(const Rect& r, Point p) { return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom; }

// Copies `area` (already inside both pictures) from `from` into `to`.
void blit(const Picture& from, Picture& to, const Rect& area) {
  if (area.empty()) return;
  std::size_t row = std::size_t(area.width()) * 4;
  for (int y = area.top; y < area.bottom; ++y) {
    std::size_t at = (std::size_t(y) * std::size_t(to.width) + std::size_t(area.left)) * 4;
    std::memcpy(to.bits.data() + at, from.bits.data() + at, row);
  }
}

// A one-pixel border just inside `r`, clipped to the picture.
void frame_rect(Picture& p, const Rect& r) {
  if (r.empty()) return;
  auto put = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
    std::uint8_t* px = p.bits.data() + (std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * 4;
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

Picture dimmed(const Picture& image) {
  Picture out(image.width, image.height);
  std::size_t n = std::min(out.bits.size(), image.bits.size());
  for (std::size_t i = 0; i < n; ++i) out.bits[i] = static_cast<std::uint8_t>(image.bits[i] * 5 / 9);
  return out;
}

std::vector<Rect> targets(const std::vector<Rect>& windows, const std::vector<Rect>& monitors, const Rect& screen) {
  Rect bounds{0, 0, screen.width(), screen.height()};
  std::vector<Rect> out;
  for (const auto* list : {&windows, &monitors})
    for (const Rect& r : *list) {
      Rect moved{r.left - screen.left, r.top - screen.top, r.right - screen.left, r.bottom - screen.top};
      Rect clipped = intersect(moved, bounds);
      if (!clipped.empty()) out.push_back(clipped);
    }
  return out;
}

Picker::Picker(std::vector<Rect> targets, Picture image)
    : m_targets(std::move(targets)),
      m_image(std::move(image)),
      m_dim(dimmed(m_image)),
      m_canvas(m_image.width, m_image.height),
      m_width(m_image.width),
      m_height(m_image.height) {}

Rect Picker::frame_at(Point p) const {
  if (m_dragging && (std::abs(m_anchor.x - p.x) > drag_slop || std::abs(m_anchor.y - p.y) > drag_slop))
    return {std::max(std::min(m_anchor.x, p.x), 0), std::max(std::min(m_anchor.y, p.y), 0),
            std::min(std::max(m_anchor.x, p.x), m_width), std::min(std::max(m_anchor.y, p.y), m_height)};
  for (const Rect& r : m_targets)
    if (contains(r, p)) return r;
  return {};
}

std::optional<std::pair<Rect, Rect>> Picker::hover(Point p) {
  Rect next = frame_at(p);
  if (next == m_frame) return std::nullopt;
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

const std::uint8_t* Picker::draw(const Rect& dirty_in) {
  Rect dirty = intersect(dirty_in, {0, 0, m_width, m_height});
  blit(m_dim, m_canvas, dirty);
  Rect lit = intersect(dirty, m_frame);
  if (!lit.empty()) {
    blit(m_image, m_canvas, lit);
    frame_rect(m_canvas, m_frame);
    frame_rect(m_canvas, {m_frame.left + 1, m_frame.top + 1, m_frame.right - 1, m_frame.bottom - 1});
  }
  return m_canvas.bits.data();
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
  Picture image(area->width(), area->height());
  if (bits->size() != image.bits.size()) return util::fail("the screen copy has the wrong size");
  image.bits = std::move(*bits);
  Picker picker(targets(screen.windows(), screen.monitors(), *area), std::move(image));
  if (auto shown = screen.run_overlay(*area, picker); !shown) return util::fail(shown.error());
  if (!picker.chosen()) return std::optional<std::vector<std::uint8_t>>();
  auto encoded = png(picker.image().bits.data(), picker.image().bits.size(), picker.image().width, *picker.chosen());
  if (!encoded) return util::fail(encoded.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*encoded));
}

util::Result<std::optional<std::vector<std::uint8_t>>> pick(host::Host& host) {
  auto screen = host.try_state<host::Screen>();
  if (!screen) return util::fail("no screen");
  return pick(*screen);
}

}  // namespace capture::picker
