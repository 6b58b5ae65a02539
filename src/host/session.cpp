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
  if (!portal.screenshot && !portal.global_shortcuts)
    b.notice = "this Wayland session's desktop portal offers no screenshots and no global shortcuts: "
               "screenshots are off";
  else if (!portal.screenshot)
    b.notice = "this Wayland session's desktop portal offers no screenshots: screenshots are off";
  else if (!portal.global_shortcuts)
    b.notice = "this Wayland session's desktop portal offers no global shortcuts: the screenshot shortcut is off; "
               "for screenshots, bind a shortcut to the command \"sorvi --take-screenshot\" in the desktop's "
               "keyboard settings, or choose \"Take Screenshot\" in the tray where one is shown";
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

PhysicalLayout physical_layout(const std::vector<LogicalMonitor>& monitors) {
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
  int k = out.scale;
  out.screen = {left * k, top * k, right * k, bottom * k};
  for (const auto& m : monitors)
    out.monitors.push_back({m.logical.left * k, m.logical.top * k, m.logical.right * k, m.logical.bottom * k});
  return out;
}

std::vector<std::uint8_t> resample(std::vector<std::uint8_t> bits, int width, int height, int to_width,
                                   int to_height) {
  if (width == to_width && height == to_height) return bits;
  std::vector<std::uint8_t> out(std::size_t(std::max(to_width, 0)) * std::size_t(std::max(to_height, 0)) * 4);
  if (width <= 0 || height <= 0) return out;
  for (int y = 0; y < to_height; ++y) {
    int sy = int(std::int64_t(y) * height / to_height);
    for (int x = 0; x < to_width; ++x) {
      int sx = int(std::int64_t(x) * width / to_width);
      const std::uint8_t* from = bits.data() + (std::size_t(sy) * std::size_t(width) + std::size_t(sx)) * 4;
      std::copy(from, from + 4, out.data() + (std::size_t(y) * std::size_t(to_width) + std::size_t(x)) * 4);
    }
  }
  return out;
}

}  // namespace host
