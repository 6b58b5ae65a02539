/*
 * Picks the services for a desktop session and does the arithmetic for turning a portal's picture
 * into what the user receives. A picture's size goes to fit_layout, which finds its whole scale
 * and has physical_layout place the monitors in picture pixels. delivery_scale then reads the
 * per-monitor ratios of that layout for a chosen area, and resample can bring the pixels to the
 * resulting size. The functions keep no state between calls.
 */
#include "host/session.h"

#include <algorithm>
#include <climits>
#include <string_view>

namespace host {

Backends choose_backends(DisplayKind display, const PortalOffer& portal) {
  if (display == DisplayKind::x11) return {Backend::x11, Backend::x11, {}};
  Backends b{portal.screenshot ? Backend::portal : Backend::none,
             portal.global_shortcuts ? Backend::portal : Backend::none,
             {}};
  // The case where both are missing is tested first, since either of the later tests would also
  // match it and name only one loss.
  if (!portal.screenshot && !portal.global_shortcuts)
    b.notice = "this Wayland session's desktop portal offers no screenshots and no global shortcuts: "
               "screenshots are off";
  else if (!portal.screenshot)
    b.notice = "this Wayland session's desktop portal offers no screenshots: screenshots are off";
  else if (!portal.global_shortcuts)
    b.notice = "this Wayland session's desktop portal offers no global shortcuts: the screenshot shortcut is off, "
               "\"Take Screenshot\" in the tray still works";
  return b;
}

std::optional<std::string> portal_trigger(const Accelerator& a) {
  auto key = keysym_name(a.key);
  if (!key) return std::nullopt;
  std::string out;
  if (a.modifiers & modifier_control) out += "CTRL+";
  if (a.modifiers & modifier_alt) out += "ALT+";
  if (a.modifiers & modifier_shift) out += "SHIFT+";
  if (a.modifiers & modifier_super) out += "LOGO+";
  return out + *key;
}

// Example: a 1920x1080 monitor at scale 1 left of a 1280x800 one at scale 2 (2560 own pixels wide)
// gives k = 2 and a 6400x2160 screen. The first monitor's `own` is 1920 / 3840 = 0.5, the second's
// 2560 / 2560 = 1.
PhysicalLayout physical_layout(const std::vector<LogicalMonitor>& monitors, int scale) {
  PhysicalLayout out;
  if (monitors.empty()) return out;
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (const auto& m : monitors) {
    out.scale = std::max(out.scale, m.scale);
    left = std::min(left, m.logical.left);
    top = std::min(top, m.logical.top);
    right = std::max(right, m.logical.right);
    bottom = std::max(bottom, m.logical.bottom);
  }
  if (scale > 0) out.scale = scale;
  int k = out.scale;
  out.screen = {left * k, top * k, right * k, bottom * k};
  for (const auto& m : monitors) {
    out.monitors.push_back({m.logical.left * k, m.logical.top * k, m.logical.right * k, m.logical.bottom * k});
    int own = m.width > 0 ? m.width : m.logical.width() * std::max(1, m.scale);
    out.own.push_back(m.logical.width() > 0 ? double(own) / (double(m.logical.width()) * k) : 1.0);
  }
  return out;
}

util::Result<PhysicalLayout> fit_layout(const std::vector<LogicalMonitor>& monitors, int width, int height) {
  // At scale 1 the bounding box comes out in logical units, the base that the picture is measured
  // against.
  PhysicalLayout logical = physical_layout(monitors, 1);
  int w = logical.screen.width(), h = logical.screen.height();
  auto mismatch = [&] {
    return util::fail("the desktop's picture (" + std::to_string(width) + "x" + std::to_string(height) +
                      ") is not of the monitors' layout (" + std::to_string(w) + "x" + std::to_string(h) +
                      " at a whole scale); the monitors may have changed");
  };
  // The zero checks must precede the modulo: without monitors w is 0. For a 3200x1080 box, a width
  // of 6400 gives k = 2 and needs a height of 2160, while a width of 4800 is refused.
  if (w <= 0 || h <= 0 || width <= 0 || height <= 0 || width % w != 0) return mismatch();
  int k = width / w;
  if (std::int64_t(h) * k != height) return mismatch();
  return physical_layout(monitors, k);
}

double delivery_scale(const PhysicalLayout& layout, const Rect& area) {
  double out = 0;
  for (std::size_t i = 0; i < layout.monitors.size() && i < layout.own.size(); ++i) {
    const Rect& m = layout.monitors[i];
    Rect on{std::max(m.left, area.left), std::max(m.top, area.top), std::min(m.right, area.right),
            std::min(m.bottom, area.bottom)};
    if (!on.empty()) out = std::max(out, layout.own[i]);
  }
  // An area that touches no monitor is delivered at the picture's own size.
  return out > 0 ? out : 1.0;
}

std::vector<std::uint8_t> resample(std::vector<std::uint8_t> bits, int width, int height, int to_width,
                                   int to_height) {
  if (width == to_width && height == to_height) return bits;
  std::vector<std::uint8_t> out(std::size_t(std::max(to_width, 0)) * std::size_t(std::max(to_height, 0)) * 4);
  if (width <= 0 || height <= 0) return out;
  // The source span [from, to) of destination index i out of n, over m source pixels; never empty.
  auto span = [](int i, int n, int m) {
    // Shrinking 5 pixels to 2 gives the spans [0, 2) and [2, 5), so each source pixel counts once.
    // Growing 2 to 5 would give empty spans, which the minimum of one pixel prevents: the sources
    // are then 0, 0, 0, 1, 1.
    int from = int(std::int64_t(i) * m / n);
    int to = std::max(from + 1, int(std::int64_t(i + 1) * m / n));
    return std::pair{from, std::min(to, m)};
  };
  for (int y = 0; y < to_height; ++y) {
    auto [y0, y1] = span(y, to_height, height);
    for (int x = 0; x < to_width; ++x) {
      auto [x0, x1] = span(x, to_width, width);
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx) {
          const std::uint8_t* from = bits.data() + (std::size_t(sy) * std::size_t(width) + std::size_t(sx)) * 4;
          for (int c = 0; c < 4; ++c) sum[c] += from[c];
        }
      unsigned n = unsigned((y1 - y0) * (x1 - x0));
      std::uint8_t* to = out.data() + (std::size_t(y) * std::size_t(to_width) + std::size_t(x)) * 4;
      // Adding n / 2 rounds to nearest instead of down: a sum of 7 over 4 pixels gives 2, not 1.
      for (int c = 0; c < 4; ++c) to[c] = std::uint8_t((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace host
