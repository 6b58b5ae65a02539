// The tray on Linux: a StatusNotifierItem on the session bus where a StatusNotifierWatcher is
// (today's desktops and their tray extensions), else a GTK status icon in an XEmbed notification
// area. Where neither is there the program still starts, says so once, and the icon reads not
// shown, so closing the window quits.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "host/host.h"
#include "host/linux/autostart.h"
#include "host/linux/session_bus.h"
#include "host/linux/status_notifier.h"
#include "host/services.h"
#include "host/tray.h"

namespace host {
namespace {

// Decodes a PNG; nullptr when the bytes are not one.
GdkPixbuf* decode_png(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool ok = !png.empty() && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Whether an XEmbed notification area (a system tray manager) runs on the default X display.
bool notification_area_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

std::atomic<bool> said_no_tray{false};

class LinuxTray : public Tray {
 public:
  LinuxTray(Host& host, TraySettings settings) : m_host(host), m_settings(std::move(settings)) {}
  ~LinuxTray() override {
    for (const auto& item : m_settings.menu)
      if (item) item->on_change(nullptr);
    m_notifier.reset();
    if (m_icon) {
      g_signal_handlers_disconnect_by_data(m_icon, this);
      g_object_unref(m_icon);
    }
    if (m_menu) gtk_widget_destroy(GTK_WIDGET(m_menu));
  }

  util::Result<void> build() {
    for (const auto& item : m_settings.menu)
      if (!item) return util::fail("a menu item is missing");
    GdkPixbuf* pixbuf = decode_png(m_settings.icon_png);
    if (!pixbuf) return util::fail("the tray picture does not decode");

    auto bus = linux_host::running_session_bus();
    if (!bus) std::fprintf(stderr, "tray: cannot reach the session bus: %s\n", bus.error().c_str());
    if (bus && *bus) {
      linux_host::StatusNotifier::Handlers handlers;
      handlers.on_event = [this](const TrayEvent& e) { event(e); };
      handlers.on_menu = [this](const std::string& id) {
        if (m_settings.on_menu) m_settings.on_menu(id);
      };
      handlers.on_shown_changed = [this] { follow_notifier(); };
      auto notifier = linux_host::StatusNotifier::start(*bus, m_host.settings().identifier, m_settings.tooltip,
                                                        m_settings.menu, pixbuf, std::move(handlers));
      if (!notifier) std::fprintf(stderr, "tray: %s\n", notifier.error().c_str());
      else m_notifier = std::move(*notifier);
    }

    // The status icon stands in while no watcher takes the item; it needs X11.
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
      m_menu = GTK_MENU(gtk_menu_new());
      for (const auto& item : m_settings.menu) gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), make_item(item));
      gtk_widget_show_all(GTK_WIDGET(m_menu));
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      m_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
      if (m_icon) {
        gtk_status_icon_set_tooltip_text(m_icon, m_settings.tooltip.c_str());
        gtk_status_icon_set_visible(m_icon, !(m_notifier && m_notifier->shown()));
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (!m_icon) {
        g_object_unref(pixbuf);
        return util::fail("the tray icon cannot be made");
      }
      g_signal_connect(m_icon, "button-press-event", G_CALLBACK(&LinuxTray::on_button), this);
      g_signal_connect(m_icon, "button-release-event", G_CALLBACK(&LinuxTray::on_button), this);
      g_signal_connect(m_icon, "popup-menu", G_CALLBACK(&LinuxTray::on_popup), this);
    }
    g_object_unref(pixbuf);

    for (std::size_t i = 0; i < m_settings.menu.size(); ++i) {
      const auto& item = m_settings.menu[i];
      if (item->is_separator()) continue;
      item->on_change([this, i] { m_host.run_on_ui([this, i] { item_changed(i); }); });
    }

    if (!shown() && !said_no_tray.exchange(true))
      std::fprintf(stderr,
                   "tray: this desktop shows no tray icon (no StatusNotifierWatcher on the session bus and no "
                   "notification area); closing the window quits %s\n",
                   m_host.settings().product_name.c_str());
    return {};
  }

  const std::string& id() const override { return m_settings.id; }

  util::Result<void> set_icon(std::vector<std::uint8_t> png) override {
    GdkPixbuf* pixbuf = decode_png(png);
    if (!pixbuf) return util::fail("the picture does not decode");
    m_host.run_on_ui([this, pixbuf] {
      if (m_notifier) m_notifier->set_icon(pixbuf);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (m_icon) gtk_status_icon_set_from_pixbuf(m_icon, pixbuf);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(pixbuf);
    });
    return {};
  }

  // UI thread: the notification area is asked on the display.
  bool shown() const override {
    if (m_notifier && m_notifier->shown()) return true;
    if (!m_icon) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool embedded = gtk_status_icon_get_visible(m_icon) && gtk_status_icon_is_embedded(m_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return embedded || notification_area_present();
  }

 private:
  void event(const TrayEvent& e) {
    if (m_settings.on_event) m_settings.on_event(e);
  }

  // One icon at a time: the status icon steps back while a watcher shows the item.
  void follow_notifier() {
    if (!m_icon) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(m_icon, !(m_notifier && m_notifier->shown()));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void item_changed(std::size_t index) {
    if (m_notifier) m_notifier->item_changed(index);
    if (auto it = m_accels.find(index); it != m_accels.end()) {
      auto a = m_settings.menu[index]->accelerator();
      gtk_label_set_text(GTK_LABEL(it->second), a ? accelerator_label(*a).c_str() : "");
    }
  }

  GtkWidget* make_item(const std::shared_ptr<MenuItem>& item) {
    if (item->is_separator()) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    GtkWidget* text = gtk_label_new(item->text().c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
    GtkWidget* accel = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(accel), "accelerator");
    gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), accel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);
    gtk_widget_set_sensitive(widget, item->enabled());
    auto a = item->accelerator();
    gtk_label_set_text(GTK_LABEL(accel), a ? accelerator_label(*a).c_str() : "");
    for (std::size_t i = 0; i < m_settings.menu.size(); ++i)
      if (m_settings.menu[i] == item) m_accels[i] = accel;
    m_ids[widget] = item->id();
    g_signal_connect(widget, "activate", G_CALLBACK(&LinuxTray::on_activate), this);
    return widget;
  }

  static void on_activate(GtkMenuItem* widget, gpointer self) {
    auto* t = static_cast<LinuxTray*>(self);
    auto it = t->m_ids.find(GTK_WIDGET(widget));
    if (it != t->m_ids.end() && t->m_settings.on_menu) t->m_settings.on_menu(it->second);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* t = static_cast<LinuxTray*>(self);
    TrayEvent e;
    switch (event->type) {
      case GDK_BUTTON_PRESS: e.kind = TrayEvent::Kind::click; e.state = ButtonState::down; break;
      case GDK_BUTTON_RELEASE: e.kind = TrayEvent::Kind::click; e.state = ButtonState::up; break;
      case GDK_2BUTTON_PRESS: e.kind = TrayEvent::Kind::double_click; e.state = ButtonState::down; break;
      default: return FALSE;
    }
    if (event->button == 1) e.button = MouseButton::left;
    else if (event->button == 2) e.button = MouseButton::middle;
    else if (event->button == 3) e.button = MouseButton::right;
    else return FALSE;
    t->event(e);
    if (e.button == MouseButton::left && e.state == ButtonState::up && t->m_settings.menu_on_left_click)
      gtk_menu_popup_at_pointer(t->m_menu, reinterpret_cast<GdkEvent*>(event));
    return FALSE;  // the right button's "popup-menu" follows
  }

  static void on_popup(GtkStatusIcon*, guint, guint32, gpointer self) {
    auto* t = static_cast<LinuxTray*>(self);
    GdkEvent* current = gtk_get_current_event();
    gtk_menu_popup_at_pointer(t->m_menu, current);
    if (current) gdk_event_free(current);
  }

  Host& m_host;
  TraySettings m_settings;
  std::unique_ptr<linux_host::StatusNotifier> m_notifier;
  GtkMenu* m_menu = nullptr;
  GtkStatusIcon* m_icon = nullptr;
  std::map<GtkWidget*, std::string> m_ids;
  std::map<std::size_t, GtkWidget*> m_accels;  // the accelerator label of each menu item
};

class LinuxTrayService : public TrayService {
 public:
  explicit LinuxTrayService(Host& host) : m_host(host) {}

  util::Result<Tray*> create(TraySettings settings) override {
    if (tray(settings.id)) return util::fail("a tray icon " + settings.id + " already exists");
    auto t = std::make_unique<LinuxTray>(m_host, std::move(settings));
    if (auto r = t->build(); !r) return util::fail(r.error());
    Tray* raw = t.get();
    std::lock_guard lock(m_mutex);
    m_trays.emplace(raw->id(), std::move(t));
    return raw;
  }

  Tray* tray(std::string_view id) override {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second.get();
  }

 private:
  Host& m_host;
  std::mutex m_mutex;
  std::map<std::string, std::unique_ptr<LinuxTray>, std::less<>> m_trays;
};

}  // namespace

std::shared_ptr<TrayService> make_tray_service(Host& host) { return std::make_shared<LinuxTrayService>(host); }

void add_desktop_services(Host& host) {
  host.manage<TrayService>(make_tray_service(host));
  host.manage<Autostart>(std::make_shared<xdg::XdgAutostart>());
}

}  // namespace host
