// Which services serve this desktop session: decided once, when the screen or the shortcut service
// is first used (after GDK has opened its display), from the kind of display GDK opened and, on
// Wayland, from what the desktop portal offers. One line on standard error says what is missing.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>
#include <mutex>

#include "host/linux/backends.h"

namespace host {

namespace {

DisplayKind display_kind() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
#endif
  return DisplayKind::x11;
}

struct Choice {
  Backends backends;
  std::shared_ptr<portal::Portal> portal;
};

const Choice& choice() {
  static Choice c;
  static std::once_flag once;
  std::call_once(once, [] {
    DisplayKind display = display_kind();
    PortalOffer offer;
    if (display == DisplayKind::wayland) {
      if (auto p = portal::Portal::connect()) {
        c.portal = *p;
        offer = probe_portal(c.portal.get());
      }
    }
    c.backends = choose_backends(display, offer);
    if (!c.backends.notice.empty()) std::fprintf(stderr, "%s\n", c.backends.notice.c_str());
  });
  return c;
}

constexpr const char* no_screenshots = "this desktop session offers no screenshots to programs";
constexpr const char* no_shortcuts = "the desktop portal has no global shortcuts";

// The screen of the session's choice, made on first use.
class SessionScreen : public Screen {
 public:
  explicit SessionScreen(Host& host) : m_host(host) {}
  util::Result<Rect> virtual_screen() override { return get().virtual_screen(); }
  util::Result<std::vector<std::uint8_t>> copy(const Rect& area) override { return get().copy(area); }
  std::vector<Rect> windows() override { return get().windows(); }
  std::vector<Rect> monitors() override { return get().monitors(); }
  util::Result<void> run_overlay(const Rect& area, OverlayClient& client) override {
    return get().run_overlay(area, client);
  }
  double delivery_scale(const Rect& chosen) override { return get().delivery_scale(chosen); }
  bool end_overlay() override { return get().end_overlay(); }

 private:
  Screen& get() {
    std::call_once(m_once, [this] {
      const Choice& c = choice();
      switch (c.backends.screen) {
        case Backend::x11: m_impl = make_x11_screen(m_host); break;
        case Backend::portal: m_impl = make_portal_screen(m_host, c.portal); break;
        case Backend::none: m_impl = make_unavailable_screen(no_screenshots); break;
      }
    });
    return *m_impl;
  }
  Host& m_host;
  std::once_flag m_once;
  std::shared_ptr<Screen> m_impl;
};

// The shortcut service of the session's choice; the handler may come before it is made.
class SessionShortcuts : public Shortcuts {
 public:
  void set_handler(ShortcutHandler handler) override {
    std::shared_ptr<Shortcuts> impl;
    {
      std::lock_guard lock(m_mutex);
      m_handler = handler;
      impl = m_impl;
    }
    if (impl) impl->set_handler(std::move(handler));
  }
  util::Result<void> register_shortcut(const Accelerator& a) override { return get()->register_shortcut(a); }
  util::Result<void> unregister_all() override { return get()->unregister_all(); }
  bool available() override { return get()->available(); }

 private:
  std::shared_ptr<Shortcuts> get() {
    std::lock_guard lock(m_mutex);
    if (!m_impl) {
      const Choice& c = choice();
      switch (c.backends.shortcuts) {
        case Backend::x11: m_impl = make_x11_shortcuts(); break;
        case Backend::portal: m_impl = make_portal_shortcuts(c.portal); break;
        case Backend::none: m_impl = make_unavailable_shortcuts(no_shortcuts); break;
      }
      if (m_handler) m_impl->set_handler(m_handler);
    }
    return m_impl;
  }
  std::mutex m_mutex;
  ShortcutHandler m_handler;
  std::shared_ptr<Shortcuts> m_impl;
};

}  // namespace

std::shared_ptr<Screen> make_screen(Host& host) { return std::make_shared<SessionScreen>(host); }
std::shared_ptr<Shortcuts> make_shortcuts() { return std::make_shared<SessionShortcuts>(); }

}  // namespace host
