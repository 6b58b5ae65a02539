// The window-state file: each window's size, position and flags, kept across runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "host/host.h"
#include "util/durable.h"

namespace host {

namespace {
// A few hundred windows' worth; anything larger is not a file this program wrote.
constexpr std::size_t STATE_LIMIT = 1 << 20;
}  // namespace

// Bad content costs as little as possible: an unreadable or malformed file gives an empty result,
// a malformed entry is skipped, and a malformed field keeps its default. Only a failed read is
// reported.
WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates out;
  auto text = util::durable::read_small(file, STATE_LIMIT);
  if (!text) {
    std::fprintf(stderr, "sorvi: the window state %s cannot be read (%s); windows open at their default place\n",
                 file.c_str(), text.error().c_str());
    return out;
  }
  if (!*text) return out;
  // The last argument turns exceptions off: text that does not parse yields a discarded value,
  // which the object test below rejects.
  util::Json j = util::Json::parse(**text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    WindowState s;
    auto num = [&](const char* k, int& dst) {
      auto it = v.find(k);
      // A number beyond int is no position or size of any screen.
      if (it == v.end() || !it->is_number_integer()) return;
      // Unsigned values are compared as unsigned, since one above the signed 64-bit range would
      // turn negative in the other branch. Without the range test, 4294967297 would be cut down to
      // 1.
      if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
          dst = static_cast<int>(it->get<std::uint64_t>());
        return;
      }
      const auto n = it->get<std::int64_t>();
      if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) dst = static_cast<int>(n);
    };
    auto flag = [&](const char* k, bool& dst) {
      auto it = v.find(k);
      if (it != v.end() && it->is_boolean()) dst = it->get<bool>();
    };
    num("width", s.width);
    num("height", s.height);
    // A position counts only with both coordinates; half of one is ignored.
    if (v.contains("x") && v.contains("y") && v["x"].is_number_integer() && v["y"].is_number_integer()) {
      num("x", s.x);
      num("y", s.y);
      s.has_position = true;
    }
    flag("maximized", s.maximized);
    flag("decorated", s.decorated);
    flag("fullscreen", s.fullscreen);
    if (s.width <= 0 || s.height <= 0) continue;  // nothing usable
    out.emplace(label, s);
  }
  return out;
}

// Fits a saved window to the monitors present now. It stays where it was if enough of it shows on
// one of them, and is otherwise centred on the first. The size may shrink to the monitor but never
// grows. Without monitors there is nothing to fit to and the state returns unchanged.
WindowState on_screen(WindowState saved, const std::vector<Area>& monitors) {
  if (monitors.empty()) return saved;
  auto capped = [&](const Area& a) {
    WindowState s = saved;
    s.width = std::min(saved.width, std::max(1, a.width));
    s.height = std::min(saved.height, std::max(1, a.height));
    return s;
  };
  // How much of the window, its size capped to the area, lies on the area (in 64 bits: a saved
  // position may sit at the ends of int).
  auto overlap = [](const WindowState& s, const Area& a) {
    auto span = [](std::int64_t from, std::int64_t length, std::int64_t area_from, std::int64_t area_length) {
      return std::max<std::int64_t>(0, std::min(from + length, area_from + area_length) - std::max(from, area_from));
    };
    return std::pair{span(s.x, s.width, a.x, a.width), span(s.y, s.height, a.y, a.height)};
  };
  // Only the size is settled here; has_position stays false, so x and y still carry no meaning.
  if (!saved.has_position) return capped(monitors.front());
  const Area* home = nullptr;
  std::int64_t most = 0;
  for (const Area& a : monitors) {
    const WindowState s = capped(a);
    const auto [w, h] = overlap(s, a);
    // Enough must show in both directions, so a long but very thin strip does not count. A window
    // smaller than REACHABLE on a side has to show that whole side.
    const bool reachable = w > 0 && h > 0 && w >= std::min(REACHABLE, s.width) && h >= std::min(REACHABLE, s.height);
    // The largest visible area wins, and a tie goes to the earlier monitor. An 800x600 window at x
    // = 1800 across two 1920-wide monitors shows 120 pixels on the first and 680 on the second, so
    // the second is preferred.
    if (reachable && w * h > most) {
      most = w * h;
      home = &a;
    }
  }
  if (home) return capped(*home);
  const Area& primary = monitors.front();
  WindowState placed = capped(primary);
  // For example, an 800-wide window on a 1920-wide monitor at x = 0 lands at 560. The size was
  // capped first, so the offset is not negative for a monitor of at least one pixel.
  placed.x = primary.x + (primary.width - placed.width) / 2;
  placed.y = primary.y + (primary.height - placed.height) / 2;
  return placed;
}

util::Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  util::Json j = util::Json::object();
  for (const auto& [label, s] : states) {
    util::Json v = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized},
                    {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    // Coordinates are left out when there is no position, because the loader takes their presence
    // as has_position.
    if (s.has_position) {
      v["x"] = s.x;
      v["y"] = s.y;
    }
    j[label] = std::move(v);
  }
  // The directory has to exist before the file can be written into it; mode 0600 then keeps the
  // file to its owner.
  if (auto made = util::durable::make_private(file.parent_path()); !made)
    return util::fail("cannot create " + file.parent_path().string() + ": " + made.error().message());
  if (auto saved = util::durable::replace(file, j.dump(), 0600); !saved)
    return util::fail("cannot write " + file.string() + ": " + saved.error().message());
  return {};
}

}  // namespace host
