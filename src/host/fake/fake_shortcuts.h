#pragma once
// An in-memory shortcut service and screen for unit tests: records registrations, refuses chosen
// shortcuts as if another program held them, and lets a test press keys and drive the overlay.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/screen.h"
#include "host/shortcuts.h"

namespace host::fake {

class FakeShortcuts : public Shortcuts {
 public:
  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
  }
  util::Result<void> register_shortcut(const Accelerator& a) override {
    std::lock_guard lock(m_mutex);
    if (m_taken.count(to_text(a))) return util::fail("the key is grabbed by another client");
    m_registered.push_back(a);
    return {};
  }
  util::Result<void> unregister_all() override {
    std::lock_guard lock(m_mutex);
    ++m_unregistered;
    if (m_unregister_fails) return util::fail("the service is gone");
    m_registered.clear();
    return {};
  }

  // As if another program held `text` (canonical form, see to_text).
  void take(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_taken.insert(text);
  }
  void set_unregister_fails(bool fails) {
    std::lock_guard lock(m_mutex);
    m_unregister_fails = fails;
  }
  std::vector<Accelerator> registered() const {
    std::lock_guard lock(m_mutex);
    return m_registered;
  }
  int unregistered() const {
    std::lock_guard lock(m_mutex);
    return m_unregistered;
  }
  void press(const Accelerator& a, KeyState state) {
    ShortcutHandler h;
    {
      std::lock_guard lock(m_mutex);
      h = m_handler;
    }
    if (h) h(a, state);
  }

 private:
  mutable std::mutex m_mutex;
  ShortcutHandler m_handler;
  std::vector<Accelerator> m_registered;
  std::set<std::string> m_taken;
  int m_unregistered = 0;
  bool m_unregister_fails = false;
};

// A screen of a given picture; the overlay runs `drive` with the client on the calling thread.
class FakeScreen : public Screen {
 public:
  Rect area;
  std::vector<std::uint8_t> pixels;
  std::vector<Rect> window_list;
  std::vector<Rect> monitor_list;
  std::function<void(OverlayClient&)> drive;
  int overlays = 0;

  util::Result<Rect> virtual_screen() override { return area; }
  util::Result<std::vector<std::uint8_t>> copy(const Rect&) override { return pixels; }
  std::vector<Rect> windows() override { return window_list; }
  std::vector<Rect> monitors() override { return monitor_list; }
  util::Result<void> run_overlay(const Rect&, OverlayClient& client) override {
    ++overlays;
    if (drive) drive(client);
    return {};
  }
};

}  // namespace host::fake
