// The tray item's menu, exported in the com.canonical.dbusmenu form.
#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/linux/status_notifier.h"

namespace host::linux_host {
namespace {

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

GVariant* shortcut_value(const std::vector<std::string>& keys) {
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
  GVariantBuilder inner;
  g_variant_builder_init(&inner, G_VARIANT_TYPE("as"));
  for (const auto& k : keys) g_variant_builder_add(&inner, "s", k.c_str());
  g_variant_builder_add_value(&outer, g_variant_builder_end(&inner));
  return g_variant_builder_end(&outer);
}

// Answers a call and waits until the answer has left: GDBus sends on a thread of its own, so a
// program that ends right after answering would otherwise leave the caller without a reply.
void return_and_flush(GDBusMethodInvocation* invocation, GVariant* value) {
  GDBusConnection* conn = G_DBUS_CONNECTION(g_object_ref(g_dbus_method_invocation_get_connection(invocation)));
  g_dbus_method_invocation_return_value(invocation, value);
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

}  // namespace

GDBusNodeInfo* StatusNotifier::menu_node_info() { return g_dbus_node_info_new_for_xml(menu_xml, nullptr); }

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

bool StatusNotifier::menu_event(int id, const std::string& event) {
  if (id < 0 || static_cast<std::size_t>(id) > m_menu.size()) return false;
  if (id == 0 || event != "clicked") return true;
  const auto& item = m_menu[static_cast<std::size_t>(id) - 1];
  if (!item->is_separator() && item->enabled() && m_handlers.on_menu) m_handlers.on_menu(item->id());
  return true;
}

void StatusNotifier::menu_method(const gchar* name, GVariant* params, GDBusMethodInvocation* invocation) {
  std::string_view n = name;
  auto known = [this](int id) { return id >= 0 && static_cast<std::size_t>(id) <= m_menu.size(); };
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
