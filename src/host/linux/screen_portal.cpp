// Screen access on Wayland: the picture comes from the desktop portal's Screenshot interface, the
// monitors from GDK, and the picker's overlay is one full-screen GTK window per monitor (Wayland
// has no global coordinates and no window list for other programs, so the targets are the monitors
// and the dragged rectangle).
#include <gtk/gtk.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>

#include "host/linux/backends.h"
#include "host/linux/overlay.h"

namespace host {

namespace {

using namespace std::chrono_literals;

// Runs `f` on the UI thread and waits for its result.
template <class F>
auto on_ui(Host& host, F f) -> decltype(f()) {
  auto job = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = job->get_future();
  host.run_on_ui([job] { (*job)(); });
  return result.get();
}

std::vector<LogicalMonitor> gdk_monitors() {
  std::vector<LogicalMonitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    out.push_back({{g.x, g.y, g.x + g.width, g.y + g.height}, std::max(1, gdk_monitor_get_scale_factor(m))});
  }
  return out;
}

// The PNG's pixels as the picture holds them: blue, green, red, unused.
util::Result<std::vector<std::uint8_t>> decode(const std::string& bytes, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return util::fail(std::string("the screenshot is no PNG: ") + image.message);
  if (std::uint64_t(image.width) * image.height > (std::uint64_t(1) << 28)) {
    png_image_free(&image);
    return util::fail("the screenshot is too large");
  }
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr))
    return util::fail(std::string("the screenshot cannot be read: ") + image.message);
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0;
  width = int(image.width);
  height = int(image.height);
  return out;
}

// ---- The overlay ---------------------------------------------------------------------------------

// One full-screen window per monitor, each showing that monitor's part of the picture.
class PortalOverlay : public PickerOverlay {
 public:
  PortalOverlay(const Rect& area, OverlayClient& client, PhysicalLayout layout)
      : PickerOverlay(area, client), m_layout(std::move(layout)) {
    set_scale(m_layout.scale);
  }

  void open() {
    GdkDisplay* display = gdk_display_get_default();
    GdkScreen* screen = gdk_screen_get_default();
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    if (!display || !screen || count != int(m_layout.monitors.size())) {
      cancel();  // the monitors changed since the screen was frozen
      return;
    }
    GdkCursor* cross = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
    std::vector<GtkWidget*> windows;
    for (int i = 0; i < count; ++i) {
      const Rect& m = m_layout.monitors[std::size_t(i)];
      const Rect& a = area();
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(w), "sorvi screenshot");
      gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
      gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
      gtk_widget_set_app_paintable(w, TRUE);
      int k = scale();
      gtk_window_move(GTK_WINDOW(w), m.left / k, m.top / k);  // where the session lets a window place itself
      gtk_window_set_default_size(GTK_WINDOW(w), m.width() / k, m.height() / k);
      gtk_widget_add_events(w, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_KEY_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
      OverlayPane& pane =
          add_pane(w, {m.left - a.left, m.top - a.top, m.right - a.left, m.bottom - a.top});
      g_signal_connect(w, "enter-notify-event", G_CALLBACK(on_enter), &pane);
      gtk_window_fullscreen_on_monitor(GTK_WINDOW(w), screen, i);
      gtk_widget_realize(w);
      if (cross) gdk_window_set_cursor(gtk_widget_get_window(w), cross);
      windows.push_back(w);
    }
    if (cross) g_object_unref(cross);
    watch_display(screen);
    // Presented last, the first monitor's window takes the keyboard for Escape.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) gtk_window_present(GTK_WINDOW(*it));
  }

 private:
  // The first highlight: Wayland tells a window where the pointer is only when it enters.
  static gboolean on_enter(GtkWidget*, GdkEventCrossing* e, gpointer p) {
    auto* pane = static_cast<OverlayPane*>(p);
    pane->overlay->pointer_moved(*pane, e->x, e->y);
    return FALSE;
  }

  PhysicalLayout m_layout;
};

class PortalScreen : public Screen {
 public:
  PortalScreen(Host& host, std::shared_ptr<portal::Portal> portal) : m_host(host), m_portal(std::move(portal)) {}

  util::Result<Rect> virtual_screen() override {
    auto monitors = on_ui(m_host, [] { return gdk_monitors(); });
    if (monitors.empty()) return util::fail("no monitors");
    std::lock_guard lock(m_mutex);
    m_layout = physical_layout(monitors);
    return m_layout.screen;
  }

  util::Result<std::vector<std::uint8_t>> copy(const Rect& area) override {
    auto reply = m_portal->request(
        portal::screenshot_interface, "Screenshot",
        [](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
          g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
          return g_variant_new("(sa{sv})", "", &options);
        },
        2min);
    if (!reply) return util::fail("the desktop portal took no screenshot: " + reply.error());
    if (reply->code == 1) return util::fail("the desktop refused the screenshot");
    if (reply->code != 0) return util::fail("the desktop portal could not take the screenshot");
    std::string uri = reply->text("uri");
    gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!file) return util::fail("the desktop portal gave no screenshot file");
    std::string path = file;
    g_free(file);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return util::fail("the screenshot file cannot be read: " + path);
    int width = 0, height = 0;
    auto bits = decode(bytes, width, height);
    if (!bits) return util::fail(bits.error());
    Rect screen;
    {
      std::lock_guard lock(m_mutex);
      screen = m_layout.screen;
    }
    if (screen.empty()) screen = {0, 0, width, height};
    // The portal's picture covers every monitor; the picker speaks the overlay's physical pixels.
    auto fitted = resample(std::move(*bits), width, height, screen.width(), screen.height());
    Rect from{area.left - screen.left, area.top - screen.top, area.right - screen.left, area.bottom - screen.top};
    if (from.left < 0 || from.top < 0 || from.right > screen.width() || from.bottom > screen.height() || from.empty())
      return util::fail("the area is not on the screen");
    if (from == Rect{0, 0, screen.width(), screen.height()}) return fitted;
    std::vector<std::uint8_t> out(std::size_t(from.width()) * std::size_t(from.height()) * 4);
    for (int y = 0; y < from.height(); ++y)
      std::copy_n(fitted.data() + (std::size_t(from.top + y) * std::size_t(screen.width()) + std::size_t(from.left)) * 4,
                  std::size_t(from.width()) * 4, out.data() + std::size_t(y) * std::size_t(from.width()) * 4);
    return out;
  }

  std::vector<Rect> windows() override { return {}; }

  std::vector<Rect> monitors() override {
    std::lock_guard lock(m_mutex);
    return m_layout.monitors;
  }

  util::Result<void> run_overlay(const Rect& area, OverlayClient& client) override {
    PhysicalLayout layout;
    {
      std::lock_guard lock(m_mutex);
      layout = m_layout;
    }
    auto* overlay = new PortalOverlay(area, client, std::move(layout));
    auto result = overlay->result();
    m_host.run_on_ui([overlay] { overlay->open(); });
    return result.get();
  }

 private:
  Host& m_host;
  std::shared_ptr<portal::Portal> m_portal;
  std::mutex m_mutex;
  PhysicalLayout m_layout;
};

class UnavailableScreen : public Screen {
 public:
  explicit UnavailableScreen(std::string why) : m_why(std::move(why)) {}
  util::Result<Rect> virtual_screen() override { return util::fail(m_why); }
  util::Result<std::vector<std::uint8_t>> copy(const Rect&) override { return util::fail(m_why); }
  std::vector<Rect> windows() override { return {}; }
  std::vector<Rect> monitors() override { return {}; }
  util::Result<void> run_overlay(const Rect&, OverlayClient& client) override {
    client.cancel();
    return util::fail(m_why);
  }

 private:
  std::string m_why;
};

}  // namespace

std::shared_ptr<Screen> make_portal_screen(Host& host, std::shared_ptr<portal::Portal> portal) {
  return std::make_shared<PortalScreen>(host, std::move(portal));
}

std::shared_ptr<Screen> make_unavailable_screen(std::string why) {
  return std::make_shared<UnavailableScreen>(std::move(why));
}

}  // namespace host
