// The window-state file: each window's size, position and flags, kept across runs.
#include <fstream>

#include "host/host.h"
#include "util/durable.h"

namespace host {

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  util::Json j = util::Json::parse(in, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    WindowState s;
    auto num = [&](const char* k, int& dst) {
      auto it = v.find(k);
      if (it != v.end() && it->is_number_integer()) dst = it->get<int>();
    };
    auto flag = [&](const char* k, bool& dst) {
      auto it = v.find(k);
      if (it != v.end() && it->is_boolean()) dst = it->get<bool>();
    };
    num("width", s.width);
    num("height", s.height);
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

util::Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  util::Json j = util::Json::object();
  for (const auto& [label, s] : states) {
    util::Json v = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized},
                    {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    if (s.has_position) {
      v["x"] = s.x;
      v["y"] = s.y;
    }
    j[label] = std::move(v);
  }
  if (auto made = util::durable::make_private(file.parent_path()); !made)
    return util::fail("cannot create " + file.parent_path().string() + ": " + made.error().message());
  if (auto saved = util::durable::replace(file, j.dump(), 0600); !saved)
    return util::fail("cannot write " + file.string() + ": " + saved.error().message());
  return {};
}

}  // namespace host
