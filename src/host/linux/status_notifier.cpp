#include "host/linux/status_notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace host::linux_host {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* menu_path = "/MenuBar";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* s;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* shortcut_value(const std::vector<std::string>& keys) {
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
  GVariantBuilder inner;
  g_variant_builder_init(&inner, G_VARIANT_TYPE("as"));
  for (const auto& k : keys) g_variant_builder_add(&inner, "s", k.c_str());
  g_variant_builder_add_value(&outer, g_variant_builder_end(&inner));
  return g_variant_builder_end(&outer);
}

// The watcher's IsStatusNotifierHostRegistered from a Get reply (taken); a watcher that does not
// say is taken at its word that it shows items.
bool host_registered(GVariant* reply) {
  if (!reply) return true;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool has = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return has;
}

}  // namespace

GDBusConnection* running_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string addr = address ? address : "";
  if (addr.empty()) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return nullptr;
    std::string socket = std::string(runtime) + "/bus";
    if (!is_socket(socket)) return nullptr;
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    addr = std::string("unix:path=") + escaped;
    g_free(escaped);
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "tray: cannot reach the session bus: %s\n", err ? err->message : "unknown error");
    g_clear_error(&err);
    return nullptr;
  }
  return bus;
}

GVariant* icon_pixmap(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> argb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      guchar* out = argb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4;
      out[0] = alpha ? p[3] : 0xff;
      out[1] = p[0];
      out[2] = p[1];
      out[3] = p[2];
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", w, h, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

util::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::start(GDBusConnection* bus, std::string item_id,
                                                                    std::string title, Menu menu, GdkPixbuf* icon,
                                                                    Handlers handlers) {
  std::unique_ptr<StatusNotifier> n(new StatusNotifier());
  n->m_bus = bus;
  n->m_cancel = g_cancellable_new();
  n->m_id = std::move(item_id);
  n->m_title = std::move(title);
  n->m_menu = std::move(menu);
  n->m_icon = GDK_PIXBUF(g_object_ref(icon));
  n->m_handlers = std::move(handlers);
  n->m_item_info = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  n->m_menu_info = g_dbus_node_info_new_for_xml(menu_xml, nullptr);
  g_assert(n->m_item_info && n->m_menu_info);

  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GVariant* params,
          GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<StatusNotifier*>(self)->method(interface, name, params, invocation);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GError** error,
          gpointer self) -> GVariant* {
        GVariant* v = static_cast<StatusNotifier*>(self)->property(interface, name);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
      },
      nullptr,
      {nullptr}};
  GError* err = nullptr;
  n->m_item_object = g_dbus_connection_register_object(bus, item_path, n->m_item_info->interfaces[0], &vtable,
                                                       n.get(), nullptr, &err);
  if (n->m_item_object)
    n->m_menu_object = g_dbus_connection_register_object(bus, menu_path, n->m_menu_info->interfaces[0], &vtable,
                                                         n.get(), nullptr, &err);
  if (!n->m_item_object || !n->m_menu_object) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return util::fail("the tray item cannot be put on the session bus: " + why);
  }

  // The item's own name on the bus, as watchers expect it; the unique name does when it is taken.
  n->m_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", n->m_name.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  guint32 owned = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  if (owned != 1 /* primary owner */) n->m_name = g_dbus_connection_get_unique_name(bus);

  // Whether a watcher is there now decides what start-up reports; the watch follows it afterwards.
  reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    n->m_watcher = has;
  }
  if (n->m_watcher) {
    reply = g_dbus_connection_call_sync(bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    n->m_has_host = host_registered(reply);
  }
  // A watcher without a tray host shows nothing; hosts come and go with their panels.
  n->m_host_signals = g_dbus_connection_signal_subscribe(
      bus, watcher_name, watcher_name, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
        std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
          static_cast<StatusNotifier*>(self)->read_host();
      },
      n.get(), nullptr);
  n->m_watch = g_bus_watch_name_on_connection(
      bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* s = static_cast<StatusNotifier*>(self);
        s->m_watcher = true;
        s->m_refused = false;
        s->register_with_watcher();
        s->read_host();
        if (s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* s = static_cast<StatusNotifier*>(self);
        bool was = s->shown();
        s->m_watcher = false;
        if (was && s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      n.get(), nullptr);
  return n;
}

StatusNotifier::~StatusNotifier() {
  g_cancellable_cancel(m_cancel);
  if (m_watch) g_bus_unwatch_name(m_watch);
  if (m_host_signals) g_dbus_connection_signal_unsubscribe(m_bus, m_host_signals);
  if (m_item_object) g_dbus_connection_unregister_object(m_bus, m_item_object);
  if (m_menu_object) g_dbus_connection_unregister_object(m_bus, m_menu_object);
  if (m_bus) {
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
  }
  g_object_unref(m_cancel);
  if (m_item_info) g_dbus_node_info_unref(m_item_info);
  if (m_menu_info) g_dbus_node_info_unref(m_menu_info);
  if (m_icon) g_object_unref(m_icon);
}

void StatusNotifier::register_with_watcher() {
  g_dbus_connection_call(
      m_bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
      g_variant_new("(s)", m_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, m_cancel,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        // Cancelled: the item is gone, and `self` with it.
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(err);
          return;
        }
        auto* s = static_cast<StatusNotifier*>(self);
        std::fprintf(stderr, "tray: the StatusNotifierWatcher did not take the icon: %s\n", err->message);
        g_error_free(err);
        s->m_refused = true;
        if (s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      this);
}

void StatusNotifier::read_host() {
  g_dbus_connection_call(
      m_bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, m_cancel,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(err);
          return;  // the item is gone, and `self` with it
        }
        g_clear_error(&err);
        auto* s = static_cast<StatusNotifier*>(self);
        bool was = s->shown();
        s->m_has_host = host_registered(reply);
        if (s->shown() != was && s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      this);
}

void StatusNotifier::set_icon(GdkPixbuf* icon) {
  g_object_ref(icon);
  g_object_unref(m_icon);
  m_icon = icon;
  g_dbus_connection_emit_signal(m_bus, nullptr, item_path, item_interface, "NewIcon", nullptr, nullptr);
}

void StatusNotifier::item_changed(std::size_t index) {
  if (index >= m_menu.size()) return;
  const int id = static_cast<int>(index) + 1;
  auto accelerator = m_menu[index]->accelerator();
  auto keys = accelerator ? accelerator_keys(*accelerator) : std::vector<std::string>{};
  GVariantBuilder updated, removed;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  if (!keys.empty()) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "shortcut", shortcut_value(keys));
    g_variant_builder_add(&updated, "(i@a{sv})", id, g_variant_builder_end(&props));
  } else {
    const gchar* names[] = {"shortcut", nullptr};
    g_variant_builder_add(&removed, "(i^as)", id, names);
  }
  g_dbus_connection_emit_signal(m_bus, nullptr, menu_path, menu_interface, "ItemsPropertiesUpdated",
                                g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                              g_variant_builder_end(&removed)),
                                nullptr);
}

GVariant* StatusNotifier::property(const gchar* interface, const gchar* name) {
  std::string_view n = name;
  if (g_strcmp0(interface, menu_interface) == 0) {
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(m_id.c_str());
  if (n == "Title") return g_variant_new_string(m_title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "IconPixmap") return icon_pixmap(m_icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), m_title.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(menu_path);
  return nullptr;
}

GVariant* StatusNotifier::menu_properties(int id, const std::vector<std::string>& names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) g_variant_builder_add(&b, "{sv}", name, value);
    else g_variant_unref(g_variant_ref_sink(value));
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    const auto& item = m_menu[static_cast<std::size_t>(id) - 1];
    if (item->is_separator()) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(item->text().c_str()));
      add("enabled", g_variant_new_boolean(item->enabled()));
      add("visible", g_variant_new_boolean(TRUE));
      if (auto a = item->accelerator()) {
        auto keys = accelerator_keys(*a);
        if (!keys.empty()) add("shortcut", shortcut_value(keys));
      }
    }
  }
  return g_variant_builder_end(&b);
}

GVariant* StatusNotifier::menu_layout(int id, int depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (std::size_t i = 0; i < m_menu.size(); ++i)
      g_variant_builder_add(&children, "v", menu_layout(static_cast<int>(i) + 1, depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", id, menu_properties(id, names), g_variant_builder_end(&children));
}

namespace {

// Answers a call and waits until the answer has left: GDBus sends on a thread of its own, so a
// program that ends right after answering would otherwise leave the caller without a reply.
void return_and_flush(GDBusMethodInvocation* invocation, GVariant* value) {
  GDBusConnection* conn = G_DBUS_CONNECTION(g_object_ref(g_dbus_method_invocation_get_connection(invocation)));
  g_dbus_method_invocation_return_value(invocation, value);
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

}  // namespace

bool StatusNotifier::menu_event(int id, const std::string& event) {
  if (id < 0 || static_cast<std::size_t>(id) > m_menu.size()) return false;
  if (id == 0 || event != "clicked") return true;
  const auto& item = m_menu[static_cast<std::size_t>(id) - 1];
  if (!item->is_separator() && item->enabled() && m_handlers.on_menu) m_handlers.on_menu(item->id());
  return true;
}

void StatusNotifier::method(const gchar* interface, const gchar* name, GVariant* params,
                            GDBusMethodInvocation* invocation) {
  std::string_view n = name;
  auto known = [this](int id) { return id >= 0 && static_cast<std::size_t>(id) <= m_menu.size(); };
  if (g_strcmp0(interface, item_interface) == 0) {
    TrayEvent e;
    bool emit = true;
    if (n == "Activate") {
      // The desktop's primary click on the icon: a left press and release.
      e.button = MouseButton::left;
      e.state = ButtonState::down;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (m_handlers.on_event) m_handlers.on_event(e);
      e.state = ButtonState::up;
    } else if (n == "SecondaryActivate") {
      e.button = MouseButton::middle;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (n == "ContextMenu") {
      // Called by hosts that do not read the exported menu: the item shows it itself.
      e.button = MouseButton::right;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (m_handlers.on_event) m_handlers.on_event(e);
      emit = false;
      if (m_handlers.on_context_menu) m_handlers.on_context_menu();
    } else {
      emit = false;  // Scroll
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (emit && m_handlers.on_event) m_handlers.on_event(e);
    return;
  }
  if (n == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names_v = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
    auto names = strings_of(names_v);
    g_variant_unref(names_v);
    if (!known(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", m_revision, menu_layout(parent, depth, names)));
  } else if (n == "GetGroupProperties") {
    GVariant *ids_v = nullptr, *names_v = nullptr;
    g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
    auto names = strings_of(names_v);
    std::vector<int> ids;
    GVariantIter iter;
    g_variant_iter_init(&iter, ids_v);
    gint32 id;
    while (g_variant_iter_next(&iter, "i", &id)) ids.push_back(id);
    if (ids.empty())
      for (std::size_t i = 0; i <= m_menu.size(); ++i) ids.push_back(static_cast<int>(i));
    g_variant_unref(ids_v);
    g_variant_unref(names_v);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (int i : ids)
      if (known(i)) g_variant_builder_add(&b, "(i@a{sv})", i, menu_properties(i, names));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (n == "GetProperty") {
    gint32 id = 0;
    const gchar* prop = nullptr;
    g_variant_get(params, "(i&s)", &id, &prop);
    GVariant* value = nullptr;
    if (known(id)) {
      GVariant* props = menu_properties(id, {prop});
      value = g_variant_lookup_value(props, prop, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu item property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (n == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
    g_variant_unref(data);
    std::string ev = event;
    if (!known(id)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu item");
      return;
    }
    // Answer first, and make sure the answer is sent: the item may end the program.
    return_and_flush(invocation, nullptr);
    menu_event(id, ev);
  } else if (n == "EventGroup") {
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(a(isvu))", &iter);
    std::vector<std::pair<int, std::string>> events;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    const gchar* event;
    GVariant* data;
    guint32 timestamp;
    while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &data, &timestamp)) {
      if (known(id)) events.emplace_back(id, event);
      else g_variant_builder_add(&errors, "i", id);
      g_variant_unref(data);
    }
    g_variant_iter_free(iter);
    return_and_flush(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (auto& [i, ev] : events) menu_event(i, ev);
  } else if (n == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (n == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", name);
  }
}

}  // namespace host::linux_host
