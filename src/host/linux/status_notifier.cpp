/*
 * Puts a tray icon on the session bus as a StatusNotifierItem with a menu object beside it, and
 * keeps it registered while watchers come and go. start exports both objects, claims a bus name
 * and asks once whether a watcher and a tray host are there; after that the name watch and the
 * host signals keep those flags up to date. Calls from the desktop arrive through one table and go
 * to property and method, which pass clicks on to the handlers. The bus callbacks hold a plain
 * pointer to the object, so the destructor must cancel or remove each of them before the memory
 * goes.
 */
#include "host/linux/status_notifier.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace host::linux_host {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";

// GDBus routes calls by this description: a member not listed here does not reach the handlers,
// and the values that property returns must have the types given here.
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

// An array without elements cannot tell its type, so the type is passed explicitly.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The watcher's IsStatusNotifierHostRegistered from a Get reply (taken); a watcher that does not
// say is taken at its word that it shows items.
bool host_registered(GVariant* reply) {
  // A failed call counts as yes too, so the icon is called hidden only when the watcher clearly
  // says that it has no host.
  if (!reply) return true;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool has = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return has;
}

}  // namespace

// Converts a pixbuf into the item's pixmap list with a single entry: width, height and the pixels
// as A, R, G, B bytes. The result is a floating reference, which the receiver takes over.
GVariant* icon_pixmap(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, so a source row starts at y * stride, while the output is packed at four
  // bytes a pixel. In an icon 16 wide, pixel (1, 1) goes to byte (16 + 1) * 4 = 68.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> argb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      guchar* out = argb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4;
      // A pixbuf without alpha counts as opaque: pure red becomes ff ff 00 00.
      out[0] = alpha ? p[3] : 0xff;
      out[1] = p[0];
      out[2] = p[1];
      out[3] = p[2];
    }
  }
  // The bytes are copied into the variant, so argb may go at the end of the function.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", w, h, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Takes over the caller's reference to bus: the destructor closes and releases it, also when this
// method fails. The bus calls here are synchronous and wait up to 5 seconds each.
util::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::start(GDBusConnection* bus, std::string item_id,
                                                                    std::string title, Menu menu, GdkPixbuf* icon,
                                                                    Handlers handlers) {
  std::unique_ptr<StatusNotifier> n(new StatusNotifier());
  n->m_bus = bus;
  n->m_cancel = g_cancellable_new();
  n->m_id = std::move(item_id);
  n->m_title = std::move(title);
  n->m_menu = std::move(menu);
  // The icon gets a reference of its own here, so the caller keeps its own, unlike with bus.
  n->m_icon = GDK_PIXBUF(g_object_ref(icon));
  n->m_handlers = std::move(handlers);
  n->m_item_info = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  n->m_menu_info = menu_node_info();
  g_assert(n->m_item_info && n->m_menu_info);

  // One table serves both the item and the menu; the interface name passed along tells them apart.
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GVariant* params,
          GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<StatusNotifier*>(self)->method(interface, name, params, invocation);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GError** error,
          gpointer self) -> GVariant* {
        GVariant* v = static_cast<StatusNotifier*>(self)->property(interface, name);
        // GDBus expects an error to be set whenever a property getter returns null.
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
      },
      nullptr,
      {nullptr}};
  GError* err = nullptr;
  // The plain pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move.
  n->m_item_object = g_dbus_connection_register_object(bus, item_path, n->m_item_info->interfaces[0], &vtable,
                                                       n.get(), nullptr, &err);
  if (n->m_item_object)
    n->m_menu_object = g_dbus_connection_register_object(bus, menu_path, n->m_menu_info->interfaces[0], &vtable,
                                                         n.get(), nullptr, &err);
  // The menu is registered only after the item succeeded, so err holds the first failure.
  // Returning destroys n, which removes whatever was registered.
  if (!n->m_item_object || !n->m_menu_object) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return util::fail("the tray item cannot be put on the session bus: " + why);
  }

  // The item's own name on the bus, as watchers expect it; the unique name does when it is taken.
  n->m_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Process 4321 asks for "org.kde.StatusNotifierItem-4321-1".
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", n->m_name.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  // Stays 0 when the call fails, so a failed request and a name that is taken both lead to the
  // unique name.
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
    // GVariant writes a gboolean, which is the size of an int; the address of a C++ bool would be
    // too small for it.
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    n->m_watcher = has;
  }
  // Asked only when a watcher is there.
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
        // The subscription delivers every signal of the watcher, and only these two can change the
        // answer about hosts.
        std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
          static_cast<StatusNotifier*>(self)->read_host();
      },
      n.get(), nullptr);
  // The watch also reports a watcher that is already running, so registration is left to this
  // callback. A watcher that restarts gets the item again in the same way.
  n->m_watch = g_bus_watch_name_on_connection(
      bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* s = static_cast<StatusNotifier*>(self);
        s->m_watcher = true;
        // A refusal belonged to the earlier watcher; the new one gets its own chance.
        s->m_refused = false;
        s->register_with_watcher();
        s->read_host();
        if (s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* s = static_cast<StatusNotifier*>(self);
        // Read before the flag changes, so that the handler hears only of an icon that was shown
        // until now.
        bool was = s->shown();
        s->m_watcher = false;
        if (was && s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      n.get(), nullptr);
  return n;
}

// Cancelling comes first, so that pending calls finish with a cancelled error and their callbacks
// leave the object alone. The watch, the subscription and the exported objects are removed while
// the connection still exists. The tests for zero and null cover an object that start gave up on
// halfway.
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

// Asks the watcher to show the item under m_name. The answer comes later, and a success changes
// nothing here.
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
        // Kept until a watcher appears again, which clears it and makes another attempt.
        s->m_refused = true;
        if (s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      this);
}

// Asks the watcher afresh whether a host is there, since the signals that lead here carry no yes
// or no that is used.
void StatusNotifier::read_host() {
  g_dbus_connection_call(
      m_bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, m_cancel,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        // With no error set this is false, so a good reply passes on to the code below.
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(err);
          return;  // the item is gone, and `self` with it
        }
        g_clear_error(&err);
        auto* s = static_cast<StatusNotifier*>(self);
        bool was = s->shown();
        // host_registered releases the reply. After a failed call the reply is null, which counts
        // as a host being there.
        s->m_has_host = host_registered(reply);
        // Only a real change is passed on, so two hosts arriving one after the other give one
        // notice at most.
        if (s->shown() != was && s->m_handlers.on_shown_changed) s->m_handlers.on_shown_changed();
      },
      this);
}

void StatusNotifier::set_icon(GdkPixbuf* icon) {
  // The new reference is taken before the old one is dropped; with the same pixbuf passed again,
  // the other order could free it in between.
  g_object_ref(icon);
  g_object_unref(m_icon);
  m_icon = icon;
  // The signal carries no image. It tells the desktop to read the icon again, which property then
  // builds from m_icon.
  g_dbus_connection_emit_signal(m_bus, nullptr, item_path, item_interface, "NewIcon", nullptr, nullptr);
}

// Answers reads for both exported objects. Values are built anew for each read and handed over as
// floating references; null makes the caller report an unknown property.
GVariant* StatusNotifier::property(const gchar* interface, const gchar* name) {
  std::string_view n = name;
  // The menu's names are handled first and end here, because "Status" and "IconThemePath" exist on
  // both interfaces with different values.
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
  // The @ puts the ready-made empty array into the tuple, which takes over its reference.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), m_title.c_str(), "");
  // Says that the item is more than a menu, so a primary click is to come as Activate.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(menu_path);
  return nullptr;
}

// Each call must be answered exactly once, and for the item that happens before the handlers run,
// so the desktop does not wait for them.
void StatusNotifier::method(const gchar* interface, const gchar* name, GVariant* params,
                            GDBusMethodInvocation* invocation) {
  std::string_view n = name;
  if (g_strcmp0(interface, item_interface) == 0) {
    TrayEvent e;
    bool emit = true;
    if (n == "Activate") {
      // The desktop's primary click on the icon: a left press and release.
      e.button = MouseButton::left;
      e.state = ButtonState::down;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // Activate reports twice: the press here and the release through the shared call at the end.
      // The other two clicks set only the button and report once, with the state a new TrayEvent
      // has.
      if (m_handlers.on_event) m_handlers.on_event(e);
      e.state = ButtonState::up;
    } else if (n == "SecondaryActivate") {
      e.button = MouseButton::middle;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (n == "ContextMenu") {
      e.button = MouseButton::right;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // Answered so that the caller gets no timeout, but not passed on.
      emit = false;  // Scroll
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (emit && m_handlers.on_event) m_handlers.on_event(e);
    return;
  }
  // What is not for the item belongs to the menu, whose handler receives the invocation to answer.
  menu_method(name, params, invocation);
}

}  // namespace host::linux_host
