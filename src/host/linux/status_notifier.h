#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu exported in the
// com.canonical.dbusmenu form: what today's desktops and their tray extensions show. GLib only;
// everything here runs on the UI thread (the main context the item was started on).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "host/tray.h"

namespace host::linux_host {

// One pixmap of the item's IconPixmap property: width, height and ARGB32 in network byte order.
GVariant* icon_pixmap(GdkPixbuf* pixbuf);

class StatusNotifier {
 public:
  struct Handlers {
    std::function<void(const TrayEvent&)> on_event;
    std::function<void(const std::string& id)> on_menu;
    std::function<void()> on_shown_changed;  // a watcher came, went or refused the item
  };

  // Exports the item and its menu on `bus` (taking the reference) and registers it with the
  // StatusNotifierWatcher whenever one is on the bus. Fails when the objects cannot be exported.
  static util::Result<std::unique_ptr<StatusNotifier>> start(GDBusConnection* bus, std::string item_id,
                                                             std::string title, Menu menu, GdkPixbuf* icon,
                                                             Handlers handlers);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // A watcher is on the bus, has not refused the item and has a tray host to show it.
  bool shown() const { return m_watcher && !m_refused && m_has_host; }
  const std::string& bus_name() const { return m_name; }
  void set_icon(GdkPixbuf* icon);
  // The accelerator of menu item `index` changed.
  void item_changed(std::size_t index);

 private:
  StatusNotifier() = default;
  void register_with_watcher();
  void read_host();  // whether the watcher has a tray host, asked again
  void method(const gchar* interface, const gchar* name, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* property(const gchar* interface, const gchar* name);
  // The menu (status_notifier_menu.cpp).
  static constexpr const char* menu_interface = "com.canonical.dbusmenu";
  static constexpr const char* menu_path = "/MenuBar";
  static GDBusNodeInfo* menu_node_info();
  void menu_method(const gchar* name, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* menu_layout(int id, int depth, const std::vector<std::string>& names) const;
  GVariant* menu_properties(int id, const std::vector<std::string>& names) const;
  bool menu_event(int id, const std::string& event);

  GDBusConnection* m_bus = nullptr;
  GCancellable* m_cancel = nullptr;
  GDBusNodeInfo* m_item_info = nullptr;
  GDBusNodeInfo* m_menu_info = nullptr;
  guint m_item_object = 0;
  guint m_menu_object = 0;
  guint m_watch = 0;
  std::string m_name;
  std::string m_id;
  std::string m_title;
  Menu m_menu;
  GdkPixbuf* m_icon = nullptr;
  Handlers m_handlers;
  bool m_watcher = false;
  bool m_refused = false;
  bool m_has_host = true;  // until the watcher says otherwise
  guint m_host_signals = 0;
  unsigned m_revision = 1;
};

}  // namespace host::linux_host
