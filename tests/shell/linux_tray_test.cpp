// The Linux tray on a real X server (Xvfb): without a notification area or a session bus it builds
// all the same and reads not shown; on a private bus with a stand-in watcher it follows the desktop.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "harness.h"
#include "host/tray.h"
#include "shell/tray.h"

namespace {

std::shared_ptr<host::MenuItem> capture_item() {
  return std::make_shared<host::MenuItem>("capture", "Take Screenshot", "Alt+Shift+KeyT");
}

// The main tray with the normal picture and `menu`.
host::TraySettings main_tray(host::Menu menu) {
  auto picture = tray::normal_picture();
  host::TraySettings s;
  s.id = "main";
  s.tooltip = "sorvi";
  s.icon_png.assign(picture.begin(), picture.end());
  s.menu = std::move(menu);
  return s;
}

TEST(LinuxTray, BuildsWithoutANotificationAreaAndChecksItsPictures) {
  e2e::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // No session bus either, whatever the machine running the test has.
  e2e::Home home;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto host = host::make_host({"app.sorvi.test", "sorvi", {"sorvi"}});
  auto trays = host::make_tray_service(*host);

  auto item = capture_item();
  auto s = main_tray({std::make_shared<host::MenuItem>("open", "Open sorvi"), item, host::MenuItem::separator()});
  auto t = trays->create(s);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(trays->tray("main"), *t);
  EXPECT_FALSE((*t)->shown());
  EXPECT_FALSE(trays->create(s)) << "one icon per id";

  EXPECT_FALSE((*t)->set_icon({1, 2, 3}));
  auto saved = tray::saved_picture();
  EXPECT_TRUE((*t)->set_icon({saved.begin(), saved.end()}));
  item->set_accelerator(std::nullopt);  // queued to the loop
  for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);

  host::TraySettings junk = s;
  junk.id = "other";
  junk.icon_png = {0x89, 'P', 'N', 'G'};
  EXPECT_FALSE(trays->create(junk));
}

}  // namespace

namespace {

// Runs the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The item registers from this loop: the watcher's report is read beside it.
std::optional<std::string> registered(e2e::TrayWatcher& watcher) {
  std::optional<std::string> name;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    name = watcher.registered();
    done = true;
  });
  pump_until([&] { return done.load(); }, std::chrono::seconds(60));
  reader.join();
  return name;
}

// The item's IconPixmap bytes, asked while this loop (which answers) runs.
std::string icon_bytes(GDBusConnection* bus, const std::string& name) {
  struct Call {
    bool done = false;
    std::string bytes;
  } call;
  g_dbus_connection_call(
      bus, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer out) {
        auto* c = static_cast<Call*>(out);
        c->done = true;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;
        GVariant* pixmaps = nullptr;
        g_variant_get(reply, "(v)", &pixmaps);
        if (g_variant_n_children(pixmaps) == 1) {
          GVariant* bytes = nullptr;
          gint32 w, h;
          g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
          gsize n = 0;
          auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
          c->bytes.assign(data, n);
          g_variant_unref(bytes);
        }
        g_variant_unref(pixmaps);
        g_variant_unref(reply);
      },
      &call);
  pump_until([&] { return call.done; });
  return call.bytes;
}

// The icon follows the desktop: shown while a watcher holds the item, and when the watcher goes
// the status icon stands in, shown only where a notification area is. The menu's shortcut follows
// the item's accelerator on the bus.
TEST(LinuxTray, FollowsTheWatcherAndTheNotificationArea) {
  e2e::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto watcher = std::make_unique<e2e::TrayWatcher>(bus);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  GError* err = nullptr;
  GDBusConnection* test = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_TRUE(test) << (err ? err->message : "");
  std::vector<std::vector<std::string>> shortcuts;
  guint sub = g_dbus_connection_signal_subscribe(
      test, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer out) {
        GVariant* updated = g_variant_get_child_value(params, 0);
        GVariant* removed = g_variant_get_child_value(params, 1);
        auto* list = static_cast<std::vector<std::vector<std::string>>*>(out);
        if (g_variant_n_children(updated) == 1) {
          gint32 id = 0;
          GVariant* props = nullptr;
          g_variant_get_child(updated, 0, "(i@a{sv})", &id, &props);
          std::vector<std::string> keys;
          if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
            GVariant* first = g_variant_get_child_value(sc, 0);
            gsize n = 0;
            const gchar** k = g_variant_get_strv(first, &n);
            for (gsize i = 0; i < n; ++i) keys.emplace_back(k[i]);
            g_free(k);
            g_variant_unref(first);
            g_variant_unref(sc);
          }
          g_variant_unref(props);
          list->push_back(keys);
        } else if (g_variant_n_children(removed) == 1) {
          list->push_back({});
        }
        g_variant_unref(updated);
        g_variant_unref(removed);
      },
      &shortcuts, nullptr);

  {
    auto host = host::make_host({"app.sorvi.test", "sorvi", {"sorvi"}});
    auto trays = host::make_tray_service(*host);
    auto item = capture_item();
    auto s = main_tray({std::make_shared<host::MenuItem>("open", "Open sorvi"), item});
    auto t = trays->create(s);
    ASSERT_TRUE(t) << t.error();
    auto name = registered(*watcher);
    ASSERT_TRUE(name);
    EXPECT_TRUE((*t)->shown());

    // The saved notice: a new picture on the bus, announced, and the normal one back after it.
    int new_icons = 0;
    guint icon_sub = g_dbus_connection_signal_subscribe(
        test, nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
          ++*static_cast<int*>(n);
        },
        &new_icons, nullptr);
    std::string normal = icon_bytes(test, *name);
    EXPECT_EQ(normal.size(), 32u * 32u * 4u);
    auto saved = tray::saved_picture();
    EXPECT_TRUE((*t)->set_icon({saved.begin(), saved.end()}));
    EXPECT_TRUE(pump_until([&] { return new_icons == 1; }));
    std::string shown_saved = icon_bytes(test, *name);
    EXPECT_EQ(shown_saved.size(), normal.size());
    EXPECT_NE(shown_saved, normal);
    EXPECT_TRUE((*t)->set_icon(s.icon_png));
    EXPECT_TRUE(pump_until([&] { return new_icons == 2; }));
    EXPECT_EQ(icon_bytes(test, *name), normal);
    g_dbus_connection_signal_unsubscribe(test, icon_sub);

    item->set_accelerator("Ctrl+KeyK");
    EXPECT_TRUE(pump_until([&] { return shortcuts.size() == 1; }));
    item->set_accelerator(std::nullopt);
    EXPECT_TRUE(pump_until([&] { return shortcuts.size() == 2; }));
    EXPECT_EQ(shortcuts, (std::vector<std::vector<std::string>>{{"Control", "K"}, {}}));

    watcher.reset();  // the desktop's tray goes away; this X server has no notification area
    EXPECT_TRUE(pump_until([&] { return !(*t)->shown(); }));
    {
      e2e::NotificationArea area(x.display());
      EXPECT_TRUE((*t)->shown());
    }
    EXPECT_TRUE(pump_until([&] { return !(*t)->shown(); }));

    // A watcher that comes back takes the item again, but shows it only while it has a tray host.
    e2e::TrayWatcher again(bus, false);
    EXPECT_TRUE(registered(again));
    EXPECT_TRUE(pump_until([&] { return !(*t)->shown(); }));
    ASSERT_TRUE(again.set_host(true));
    EXPECT_TRUE(pump_until([&] { return (*t)->shown(); }));
    ASSERT_TRUE(again.set_host(false));
    EXPECT_TRUE(pump_until([&] { return !(*t)->shown(); }));
    trays.reset();
  }
  g_dbus_connection_signal_unsubscribe(test, sub);
  g_object_unref(test);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
