// The real program's tray on the desktops it meets: a StatusNotifierItem on a private session bus
// with a stand-in watcher, no tray at all, and one instance when the running one is stopped.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// The page posts its report as soon as its script runs, so server.report("loaded") returning a
// value tells a test that the webview has fetched the page and runs its scripts.
const char* loaded_page =
    "<!doctype html><html><head><title>sorvi e2e</title></head><body><script>"
    "fetch('/report', {method: 'POST', body: JSON.stringify({step: 'loaded'})});"
    "</script></body></html>";

// Each test gets a display, server and home of its own. The programs are locals of the test body,
// so they are destroyed before these members, which they depend on.
class TrayOnTheDesktop : public testing::Test {
 protected:
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;

  // The page has to be routed before a test body starts its program, because the webview loads it
  // at start.
  void SetUp() override { server.page("/", loaded_page); }

  // The size check separates a hidden window from one that is gone: after a close that only hides,
  // the list still holds one window with viewable false, while a destroyed window leaves it empty.
  bool one_window(bool viewable) {
    return e2e::wait_windows(x.display(), "sorvi", [&](const std::vector<e2e::XWindow>& w) {
      return w.size() == 1 && w[0].viewable == viewable;
    });
  }

  // Counts occurrences so that a test can ask for a message exactly once, which a plain find
  // cannot show. The search resumes one character after each match, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// A connection of the test's own to the private bus.
struct Bus {
  // The message bus flag makes GDBus greet the bus and get a unique name, without which calls
  // could not be routed to other peers. A failed connection records a test failure but does not
  // stop the test; conn then stays null.
  explicit Bus(const e2e::SessionBus& bus) {
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) ADD_FAILURE() << (err ? err->message : "no connection");
    g_clear_error(&err);
  }
  ~Bus() {
    if (conn) g_object_unref(conn);
  }
  // A method's reply (nullptr and a failure on error).
  GVariant* call(const std::string& name, const char* path, const char* interface, const char* method,
                 GVariant* args) {
    // The call blocks for up to 20000 ms. It takes over args when they are floating, as
    // g_variant_new returns them, so callers release only the reply.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, name.c_str(), path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
    if (!reply) ADD_FAILURE() << method << ": " << (err ? err->message : "no reply");
    g_clear_error(&err);
    return reply;
  }
  // Get wraps its answer in a variant, a "(v)" tuple. Unpacking takes a new reference to the inner
  // value, so the reply can be released here while the caller owns the value and must unref it.
  // Null means the call failed, and call() has already recorded that.
  GVariant* property(const std::string& name, const char* path, const char* interface, const char* prop) {
    GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, prop));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  GDBusConnection* conn = nullptr;
};

// One row of the tray's menu, copied out of the reply so that it outlives the GVariants. The id is
// what an "Event" call needs to click the row.
struct MenuEntry {
  int id;
  std::string type;   // "standard" or "separator"
  std::string label;
  std::vector<std::string> shortcut;
};

// Flattens the top level of a GetLayout reply into entries, in menu order. The reply holds a
// revision and the root item, itself an (id, properties, children) triple, hence child index 2.
// The caller keeps ownership of layout_reply.
std::vector<MenuEntry> read_menu(GVariant* layout_reply) {
  std::vector<MenuEntry> out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children are an array of variants, so each is unwrapped twice: first the array element,
    // then the triple inside it. Both steps return references that the end of the loop releases.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &grandchildren);
    const gchar* s = nullptr;
    // A "type" left out of the properties means the default, a standard item. "&s" lends a pointer
    // into props, so the text is copied before props is released.
    e.type = g_variant_lookup(props, "type", "&s", &s) ? s : "standard";
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    // A shortcut is a list of key combinations, each a list of key names, such as [["Alt",
    // "Shift", "T"]]. Just the first combination is read.
    if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      GVariant* first = g_variant_get_child_value(sc, 0);
      gsize n = 0;
      const gchar** keys = g_variant_get_strv(first, &n);
      for (gsize k = 0; k < n; ++k) e.shortcut.emplace_back(keys[k]);
      // g_variant_get_strv allocates the array but borrows the strings from first, so g_free is
      // enough, and first must live until the keys are copied.
      g_free(keys);
      g_variant_unref(first);
      g_variant_unref(sc);
    }
    // The menu is expected to be flat; an item with a submenu fails here, since the result has no
    // place for nested entries.
    EXPECT_EQ(g_variant_n_children(grandchildren), 0u);
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// The item's path and the interfaces are fixed, but the menu's path is not listed here: the tests
// read it from the item's "Menu" property, as a desktop would.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

TEST_F(TrayOnTheDesktop, AStatusNotifierItemRegistersActivatesListsItsMenuAndQuits) {
  // The bus and the watcher must be up, and home pointed at the bus, before the program starts and
  // looks for a tray. Destruction runs in reverse, so the program goes before the bus.
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  e2e::TrayWatcher watcher(bus);
  home.use_bus(bus);
  e2e::Program program(home, x, {"--at-login"});
  auto item = watcher.registered(30s);
  ASSERT_TRUE(item) << program.stderr_text();
  ASSERT_TRUE(server.report("loaded", 30s)) << program.stderr_text();
  // Started with --at-login, the program has its window but does not show it, which gives the
  // Activate call below something to change.
  ASSERT_TRUE(one_window(false));

  Bus test(bus);
  GVariant* menu_path = test.property(*item, item_path, item_interface, "Menu");
  ASSERT_TRUE(menu_path);
  std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  if (GVariant* title = test.property(*item, item_path, item_interface, "Title")) {
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "sorvi");
    g_variant_unref(title);
  }
  if (GVariant* pixmaps = test.property(*item, item_path, item_interface, "IconPixmap")) {
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    // Four bytes for each pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(g_variant_n_children(bytes), 32u * 32u * 4u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
  }

  // The desktop's click on the icon brings the hidden window forward.
  if (GVariant* r = test.call(*item, item_path, item_interface, "Activate", g_variant_new("(ii)", 0, 0)))
    g_variant_unref(r);
  EXPECT_TRUE(one_window(true));

  // With the tray shown, closing the window hides it and the program keeps running.
  e2e::request_close(x.display(), e2e::windows_titled(x.display(), "sorvi")[0].id);
  // The window must still be listed, only not viewable; a close that destroyed it would fail here.
  EXPECT_TRUE(one_window(false));
  EXPECT_TRUE(program.running());

  // An empty name list asks for all properties. In the call, 0 is the root item and -1 asks for
  // the whole depth of the tree.
  const gchar* no_names[] = {nullptr};
  GVariant* layout = test.call(*item, menu.c_str(), menu_interface, "GetLayout", g_variant_new("(ii^as)", 0, -1, no_names));
  ASSERT_TRUE(layout);
  auto entries = read_menu(layout);
  g_variant_unref(layout);
  std::vector<std::string> labels, types;
  // Stays -1 if no entry is labelled "Quit sorvi", and the ASSERT_GE below then stops the test
  // before an event goes to a wrong id.
  int quit = -1;
  for (const auto& e : entries) {
    types.push_back(e.type);
    // Separators count in types but carry no label, so seven types stand against five labels.
    if (e.type == "separator") continue;
    labels.push_back(e.label);
    if (e.label == "Take Screenshot") {
      EXPECT_EQ(e.shortcut, (std::vector<std::string>{"Alt", "Shift", "T"}));
    }
    if (e.label == "Quit sorvi") quit = e.id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Open sorvi", "Take Screenshot", "Settings", "Check for updates",
                                              "Quit sorvi"}));
  EXPECT_EQ(types, (std::vector<std::string>{"standard", "standard", "separator", "standard", "standard",
                                             "separator", "standard"}));
  ASSERT_GE(quit, 0);

  // "Quit sorvi" ends the program with status 0, the window hidden all the while.
  if (GVariant* r = test.call(*item, menu.c_str(), menu_interface, "Event",
                              g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u)))
    g_variant_unref(r);
  EXPECT_EQ(program.wait(30s), 0) << program.stderr_text();
  // With an item registered, the message about a missing tray icon must not appear even once.
  EXPECT_EQ(count(program.stderr_text(), "shows no tray icon"), 0u) << program.stderr_text();
}

// "Check for updates" in the tray's menu answers in a dialog that belongs to the main window. (This
// build's origin is http, so the check cannot be made.)
TEST_F(TrayOnTheDesktop, TheMenusUpdateCheckAnswersInADialogOfTheMainWindow) {
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  e2e::TrayWatcher watcher(bus);
  home.use_bus(bus);
  e2e::Program program(home, x);
  auto item = watcher.registered(30s);
  ASSERT_TRUE(item) << program.stderr_text();
  ASSERT_TRUE(server.report("loaded", 30s)) << program.stderr_text();
  ASSERT_TRUE(one_window(true));
  // Noted before the click, while the main window is the only one, so the dialog's owner can be
  // compared with it later.
  const unsigned long main_window = e2e::windows_titled(x.display(), "sorvi")[0].id;

  Bus test(bus);
  GVariant* menu_path = test.property(*item, item_path, item_interface, "Menu");
  ASSERT_TRUE(menu_path);
  std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  const gchar* no_names[] = {nullptr};
  GVariant* layout = test.call(*item, menu.c_str(), menu_interface, "GetLayout", g_variant_new("(ii^as)", 0, -1, no_names));
  ASSERT_TRUE(layout);
  auto entries = read_menu(layout);
  g_variant_unref(layout);
  auto check = std::find_if(entries.begin(), entries.end(), [](const MenuEntry& e) { return e.label == "Check for updates"; });
  // Checked before check->id is read, as end() must not be dereferenced.
  ASSERT_NE(check, entries.end());
  if (GVariant* r = test.call(*item, menu.c_str(), menu_interface, "Event",
                              g_variant_new("(isvu)", check->id, "clicked", g_variant_new_int32(0), 0u)))
    g_variant_unref(r);

  const std::string title = "Couldn\u2019t check for updates";
  ASSERT_TRUE(e2e::wait_windows(x.display(), title, [](const std::vector<e2e::XWindow>& w) {
    return w.size() == 1 && w[0].viewable;
  }, 30s)) << program.stderr_text();
  // The transient-for hint is what ties the dialog to its window on X11, so it must hold the main
  // window's id.
  EXPECT_EQ(e2e::windows_titled(x.display(), title)[0].transient_for, main_window);
  EXPECT_NE(program.stderr_text().find("update check failed: The configured updater endpoint must use a secure protocol"),
            std::string::npos) << program.stderr_text();
}

// Neither a watcher nor a notification area: the program starts, says so once, and closing the
// window is the way out.
TEST_F(TrayOnTheDesktop, WithoutATrayClosingTheWindowQuits) {
  e2e::Program program(home, x);
  ASSERT_TRUE(server.report("loaded", 30s)) << program.stderr_text();
  ASSERT_TRUE(one_window(true));
  e2e::request_close(x.display(), e2e::windows_titled(x.display(), "sorvi")[0].id);
  // The same close request only hid the window when a tray was shown; here it must end the process
  // with status 0.
  EXPECT_EQ(program.wait(30s), 0) << program.stderr_text();
  EXPECT_EQ(count(program.stderr_text(), "shows no tray icon"), 1u) << program.stderr_text();
}

// The running instance is stopped: a second launch cannot hand over, ends with status 1 and one
// line, and no second window appears.
TEST_F(TrayOnTheDesktop, ASecondLaunchWhileTheFirstIsStoppedEndsWithOne) {
  e2e::NotificationArea area(x.display());
  e2e::Program first(home, x);
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  ASSERT_TRUE(one_window(true));
  // SIGSTOP cannot be caught, so the first instance stays alive but answers nothing.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

  e2e::Program second(home, x, {"picture.png"});
  // The status is kept and checked later, so that the first instance is resumed whatever the
  // outcome is.
  auto status = second.wait(60s);
  ::kill(first.pid(), SIGCONT);
  EXPECT_EQ(status, 1) << second.stderr_text();
  std::string text = second.stderr_text();
  // One newline means one line: a further warning on standard error would fail this as well.
  EXPECT_EQ(count(text, "\n"), 1u) << text;
  EXPECT_NE(text.find("already running"), std::string::npos) << text;
  // Counted after the first instance runs again, so the one window left is its own.
  EXPECT_EQ(e2e::windows_titled(x.display(), "sorvi").size(), 1u);
  EXPECT_TRUE(first.running());
}

}  // namespace
