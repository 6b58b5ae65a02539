// Screen access on Wayland: the picture comes from the desktop portal's Screenshot interface, the
// monitors from the compositor's outputs as they are at each pick (from GDK where there is no
// xdg-output), and the picker's overlay is one full-screen GTK window per monitor (Wayland
// has no global coordinates and no window list for other programs, so the targets are the monitors
// and the dragged rectangle).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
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

// Reads the portal's picture and removes it: the page saves the screenshot where the user chose,
// and no copy is left for others in a shared folder. Removed only when the name still is the
// regular file that was read and it is ours; nothing else the name may lead to is touched.
util::Result<std::string> take_picture(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return util::fail("the screenshot file cannot be read: " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail("the screenshot file is no regular file: " + path);
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return util::fail("the screenshot file cannot be read: " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    bytes.append(buf, std::size_t(n));
  }
  ::close(fd);
  struct stat now{};
  if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      now.st_uid == ::geteuid())
    ::unlink(path.c_str());
  return bytes;
}

// ---- The overlay ---------------------------------------------------------------------------------

// One full-screen window per monitor, each showing that monitor's part of the picture.
class PortalOverlay : public PickerOverlay {
 public:
  // `current` is the screen's slot for the open overlay, emptied when it closes.
  PortalOverlay(const Rect& area, OverlayClient& client, PhysicalLayout layout, PortalOverlay** current)
      : PickerOverlay(area, client), m_layout(std::move(layout)), m_current(current) {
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
                                   GDK_KEY_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_STRUCTURE_MASK);
      OverlayPane& pane =
          add_pane(w, {m.left - a.left, m.top - a.top, m.right - a.left, m.bottom - a.top});
      pane.covers_picture = true;
      g_signal_connect(w, "enter-notify-event", G_CALLBACK(on_enter), &pane);
      g_signal_connect(w, "unmap-event", G_CALLBACK(on_unmap), this);
      g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), this);
      gtk_window_fullscreen_on_monitor(GTK_WINDOW(w), screen, i);
      gtk_widget_realize(w);
      if (cross) gdk_window_set_cursor(gtk_widget_get_window(w), cross);
      windows.push_back(w);
    }
    if (cross) g_object_unref(cross);
    watch_display(screen);
    // Presented last, the first monitor's window takes the keyboard for Escape.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) gtk_window_present(GTK_WINDOW(*it));
    m_windows = std::move(windows);
  }

 private:
  void closing() override {
    m_closing = true;
    if (m_current && *m_current == this) *m_current = nullptr;
    if (m_focus_check) g_source_remove(m_focus_check);
  }

  // Unmapped by the compositor: nothing of the pick can be seen or reached any more.
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
    auto* o = static_cast<PortalOverlay*>(self);
    if (!o->m_closing) o->cancel();
    return FALSE;
  }

  // The keyboard went elsewhere (another workspace shown, another window raised): once no window
  // has it back a moment later, Escape cannot reach the pick and it ends as a cancel. A move
  // between the windows of two monitors takes it from one to the other.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* o = static_cast<PortalOverlay*>(self);
    if (!(e->changed_mask & GDK_WINDOW_STATE_FOCUSED) || o->m_closing) return FALSE;
    if (e->new_window_state & GDK_WINDOW_STATE_FOCUSED) {
      o->m_focused = true;
    } else if (o->m_focused && !o->m_focus_check) {
      o->m_focus_check = g_timeout_add(400, +[](gpointer q) -> gboolean {
        auto* overlay = static_cast<PortalOverlay*>(q);
        overlay->m_focus_check = 0;
        bool any = false;
        for (GtkWidget* w : overlay->m_windows) {
          GdkWindow* g = gtk_widget_get_window(w);
          any = any || (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FOCUSED));
        }
        if (!any) overlay->cancel();
        return G_SOURCE_REMOVE;
      }, o);
    }
    return FALSE;
  }

  // The first highlight: Wayland tells a window where the pointer is only when it enters.
  static gboolean on_enter(GtkWidget*, GdkEventCrossing* e, gpointer p) {
    auto* pane = static_cast<OverlayPane*>(p);
    pane->overlay->pointer_moved(*pane, e->x, e->y);
    return FALSE;
  }

  PhysicalLayout m_layout;
  PortalOverlay** m_current;
  std::vector<GtkWidget*> m_windows;
  bool m_focused = false;   // some window has had the keyboard
  bool m_closing = false;
  guint m_focus_check = 0;  // a pending look at whether a window still has it
};

class PortalScreen : public Screen {
 public:
  PortalScreen(Host& host, std::shared_ptr<portal::Portal> portal) : m_host(host), m_portal(std::move(portal)) {}

  // The monitors of this moment and the portal's picture of them, which must be of that layout:
  // a picture of another one (the monitors changed meanwhile) would put every target elsewhere.
  util::Result<Rect> virtual_screen() override {
    auto monitors = on_ui(m_host, [] { return wayland_monitors().value_or(gdk_monitors()); });
    if (monitors.empty()) return util::fail("no monitors");
    int width = 0, height = 0;
    auto bits = screenshot(width, height);
    if (!bits) return util::fail(bits.error());
    auto layout = fit_layout(monitors, width, height);
    if (!layout) return util::fail(layout.error());
    std::lock_guard lock(m_mutex);
    m_layout = std::move(*layout);
    m_frozen = std::move(*bits);
    return m_layout.screen;
  }

  util::Result<std::vector<std::uint8_t>> copy(const Rect& area) override {
    std::vector<std::uint8_t> frozen;
    Rect screen;
    {
      std::lock_guard lock(m_mutex);
      frozen = std::move(m_frozen);
      m_frozen.clear();
      screen = m_layout.screen;
    }
    if (frozen.empty()) {
      // Not frozen by virtual_screen(): a picture of the layout read last.
      int width = 0, height = 0;
      auto bits = screenshot(width, height);
      if (!bits) return util::fail(bits.error());
      if (width != screen.width() || height != screen.height())
        return util::fail("the desktop's picture is not of the monitors' layout");
      frozen = std::move(*bits);
    }
    Rect from{area.left - screen.left, area.top - screen.top, area.right - screen.left, area.bottom - screen.top};
    if (from.left < 0 || from.top < 0 || from.right > screen.width() || from.bottom > screen.height() || from.empty())
      return util::fail("the area is not on the screen");
    if (from == Rect{0, 0, screen.width(), screen.height()}) return frozen;
    std::vector<std::uint8_t> out(std::size_t(from.width()) * std::size_t(from.height()) * 4);
    for (int y = 0; y < from.height(); ++y)
      std::copy_n(frozen.data() + (std::size_t(from.top + y) * std::size_t(screen.width()) + std::size_t(from.left)) * 4,
                  std::size_t(from.width()) * 4, out.data() + std::size_t(y) * std::size_t(from.width()) * 4);
    return out;
  }

  std::vector<Rect> windows() override { return {}; }

  std::vector<Rect> monitors() override {
    std::lock_guard lock(m_mutex);
    return m_layout.monitors;
  }

  double delivery_scale(const Rect& chosen) override {
    std::lock_guard lock(m_mutex);
    const Rect& s = m_layout.screen;
    return host::delivery_scale(m_layout, {chosen.left + s.left, chosen.top + s.top, chosen.right + s.left,
                                           chosen.bottom + s.top});
  }

  util::Result<void> run_overlay(const Rect& area, OverlayClient& client) override {
    PhysicalLayout layout;
    {
      std::lock_guard lock(m_mutex);
      layout = m_layout;
    }
    auto* overlay = new PortalOverlay(area, client, std::move(layout), &m_current);
    auto result = overlay->result();
    m_open.store(true);
    m_host.run_on_ui([this, overlay] {
      m_current = overlay;
      overlay->open();
    });
    auto out = result.get();
    m_open.store(false);
    return out;
  }

  bool end_overlay() override {
    if (!m_open.load()) return false;
    m_host.run_on_ui([this] {
      if (m_current) m_current->cancel();
    });
    return true;
  }

 private:
  // The portal's picture of all monitors, taken without asking the user.
  util::Result<std::vector<std::uint8_t>> screenshot(int& width, int& height) {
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
    auto read = take_picture(path);
    if (!read) return util::fail(read.error());
    return decode(*read, width, height);
  }

  Host& m_host;
  std::shared_ptr<portal::Portal> m_portal;
  std::mutex m_mutex;
  PhysicalLayout m_layout;
  std::vector<std::uint8_t> m_frozen;  // the picture taken with the layout, until it is copied
  std::atomic<bool> m_open{false};     // a pick's overlay is open or opening
  PortalOverlay* m_current = nullptr;  // that overlay; only on the UI thread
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
