// Screenshots on a real headless sway session: the real program on Wayland, the real desktop
// portal and its wlr back end, input through a virtual pointer and keyboard, the capture started
// from the tray's menu, and the PNG read where the page receives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "harness.h"
#include "sway_session.h"

namespace {

using namespace std::chrono_literals;
using util::Json;

constexpr const char* overlay_title = "sorvi screenshot";

// Every file the page receives is reported with the size of its picture.
const char* page = R"HTML(<!doctype html><html><head><title>sorvi e2e</title><script>
function report(step, data) {
  var body = Object.assign({ step: step }, data);
  return fetch("/report", { method: "POST", body: JSON.stringify(body) });
}
var seen = 0;
window.addEventListener("sorvi:files", async function () {
  var files = window.__sorviFiles || [];
  for (; seen < files.length; ++seen) {
    var f = files[seen];
    var raw = atob(f.chunks.join(""));
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    var size = { width: 0, height: 0 };
    try {
      var bitmap = await createImageBitmap(new Blob([bytes], { type: f.type }));
      size = { width: bitmap.width, height: bitmap.height };
    } catch (e) {}
    report("file", { name: f.name, type: f.type, width: size.width, height: size.height });
  }
});
report("loaded", {});
</script></head><body>sorvi</body></html>)HTML";

const char* item_path = "/StatusNotifierItem";
const char* item_interface = "org.kde.StatusNotifierItem";
const char* menu_interface = "com.canonical.dbusmenu";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SwayScreenshots : public testing::Test {
 protected:
  std::unique_ptr<wayland::SwaySession> session;
  std::unique_ptr<e2e::Server> server;
  std::unique_ptr<e2e::TrayWatcher> watcher;
  std::filesystem::path stderr_file;
  pid_t program = -1;
  std::string item, menu;
  int capture_id = -1;

  void SetUp() override {
    auto available = wayland::availability();
    if (!available.available) {
      // CI has what the setup installs: there a missing session is a failure.
      if (std::getenv("CI")) FAIL() << available.why;
      GTEST_SKIP() << "no sway session here: " << available.why;
    }
    session = std::make_unique<wayland::SwaySession>();
    ASSERT_TRUE(session->ok()) << session->error();
  }

  void TearDown() override {
    watcher.reset();
    session.reset();  // ends the program too
    server.reset();
  }

  // The program on the session, its page loaded and its tray item registered.
  void start_program() {
    server = std::make_unique<e2e::Server>();
    server->page("/", page);
    watcher = std::make_unique<e2e::TrayWatcher>(session->bus_address(), true);
    stderr_file = session->home() / "program.stderr";
    std::vector<std::string> env = {"GDK_BACKEND=wayland", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                    "LIBGL_ALWAYS_SOFTWARE=1"};
    if (const char* v = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"))
      env.push_back(std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=") + v);
    program = session->start({session->runnable(SORVI_E2E_PROGRAM)}, env, stderr_file);
    auto name = watcher->registered(40s);
    ASSERT_TRUE(name) << stderr_text();
    item = *name;
    ASSERT_TRUE(server->report("loaded", 40s)) << stderr_text();
    GVariant* m = call(item, item_path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", item_interface, "Menu"));
    ASSERT_TRUE(m);
    GVariant* path = nullptr;
    g_variant_get(m, "(v)", &path);
    menu = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    g_variant_unref(m);
    capture_id = menu_id("Take Screenshot");
    ASSERT_GE(capture_id, 0);
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session->bus(), name.c_str(), path.c_str(), interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
    if (!reply) ADD_FAILURE() << method << ": " << (err ? err->message : "no reply");
    g_clear_error(&err);
    return reply;
  }

  int menu_id(const std::string& label) {
    const gchar* no_names[] = {nullptr};
    GVariant* layout = call(item, menu, menu_interface, "GetLayout", g_variant_new("(ii^as)", 0, -1, no_names));
    if (!layout) return -1;
    int found = -1;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return found;
  }

  // "Take Screenshot" in the tray's menu, as a panel sends it.
  void take_screenshot() {
    if (GVariant* r = call(item, menu, menu_interface, "Event",
                           g_variant_new("(isvu)", capture_id, "clicked", g_variant_new_int32(0), 0u)))
      g_variant_unref(r);
  }

  // Starts a capture and waits for one overlay on each output.
  void open_picker(std::size_t outputs = 1) {
    take_screenshot();
    ASSERT_TRUE(session->wait_visible(overlay_title, outputs, 30s)) << stderr_text();
    std::this_thread::sleep_for(300ms);  // the overlay takes the pointer once it is drawn
  }

  // The size of the next picture the page receives.
  std::optional<std::pair<int, int>> received(std::chrono::milliseconds timeout = 30s) {
    auto r = server->report("file", timeout);
    if (!r) return std::nullopt;
    EXPECT_EQ((*r)["type"], "image/png");
    return std::make_pair((*r)["width"].get<int>(), (*r)["height"].get<int>());
  }

  bool picker_closed() { return session->wait_visible(overlay_title, 0, 20s); }
};

using Size = std::pair<int, int>;

// One output: the start-up line, a monitor click, a dragged rectangle, the portal's /tmp picture
// removed after each, and Escape and the right button cancelling.
TEST_F(SwayScreenshots, PicksAMonitorAndARectangleAndCancels) {
  start_program();
  // One line for what the session does not offer, and no untrue claim about another program.
  std::this_thread::sleep_for(1s);
  std::string text = stderr_text();
  EXPECT_EQ(count(text, "global shortcuts"), 1u) << text;
  EXPECT_EQ(count(text, "Another app uses this shortcut"), 0u) << text;

  open_picker();
  ASSERT_TRUE(session->click(640, 400));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
  EXPECT_TRUE(picker_closed());
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));

  open_picker();
  ASSERT_TRUE(session->drag(200, 200, 600, 500));
  EXPECT_EQ(received(), (Size{400, 300})) << stderr_text();
  EXPECT_TRUE(picker_closed());
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));

  open_picker();
  ASSERT_TRUE(session->key("Escape"));
  EXPECT_TRUE(picker_closed()) << stderr_text();
  open_picker();
  ASSERT_TRUE(session->right_click(300, 300));
  EXPECT_TRUE(picker_closed()) << stderr_text();
  EXPECT_FALSE(server->report("file", 2s));
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));
}

}  // namespace

namespace {

// The portal cannot take the picture: the capture ends with one line and no overlay, and the
// next one works again.
TEST_F(SwayScreenshots, ARefusedScreenshotSaysSoAndTheNextOneWorks) {
  start_program();
  session->fail_screenshots(true);
  take_screenshot();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (count(stderr_text(), "screenshot failed: ") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(stderr_text(), "screenshot failed: "), 1u) << stderr_text();
  EXPECT_TRUE(session->visible(overlay_title).empty());
  EXPECT_FALSE(server->report("file", 1s));

  session->fail_screenshots(false);
  open_picker();
  ASSERT_TRUE(session->click(100, 100));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
}

// The desktop portal ends while the program runs: the next capture has the bus start it again.
TEST_F(SwayScreenshots, ThePortalEndedIsStartedAgainByTheNextCapture) {
  start_program();
  ASSERT_TRUE(session->kill_portal());
  open_picker();
  ASSERT_TRUE(session->click(640, 400));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
  EXPECT_EQ(count(stderr_text(), "not running"), 0u) << stderr_text();
}

}  // namespace

namespace {

// Two outputs, the second at scale 2 (640x400 in the layout): one overlay on each, and each
// monitor delivered at its own physical size; a rectangle across both at the larger scale.
TEST_F(SwayScreenshots, TwoOutputsOfDifferentScales) {
  session->sway("create_output");
  session->sway("output HEADLESS-2 resolution 1280x800 position 1280 0 scale 2");
  ASSERT_EQ(session->outputs().size(), 2u);
  start_program();
  open_picker(2);
  EXPECT_EQ(session->visible(overlay_title), (std::vector<std::string>{"HEADLESS-1", "HEADLESS-2"}));
  ASSERT_TRUE(session->click(640, 400));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
  ASSERT_TRUE(picker_closed());

  open_picker(2);
  ASSERT_TRUE(session->click(1280 + 320, 200));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
  ASSERT_TRUE(picker_closed());

  open_picker(2);
  ASSERT_TRUE(session->drag(1000, 100, 1500, 300));
  EXPECT_EQ(received(), (Size{1000, 400})) << stderr_text();
}

// An output changes after start-up: the picker works on the layout of the moment, and no picture
// is squeezed to a stale one.
TEST_F(SwayScreenshots, AnOutputChangedAfterStartUp) {
  session->sway("create_output");
  session->sway("output HEADLESS-2 resolution 1280x800 position 1280 0");
  start_program();
  session->sway("output HEADLESS-2 resolution 1024x768");
  std::this_thread::sleep_for(500ms);
  open_picker(2);
  ASSERT_TRUE(session->click(1280 + 500, 300));
  EXPECT_EQ(received(), (Size{1024, 768})) << stderr_text();
  ASSERT_TRUE(picker_closed());
  open_picker(2);
  ASSERT_TRUE(session->click(600, 300));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
}

}  // namespace

namespace {

// The overlay goes out of sight (another workspace): the pick ends as a cancel, and the next
// "Take Screenshot" picks again. One asked while a pick is open ends it and starts anew.
TEST_F(SwayScreenshots, APickOutOfSightEndsAndAnotherRequestStartsAnew) {
  start_program();
  open_picker();
  session->sway("workspace 5");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (session->windows(overlay_title) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session->windows(overlay_title), 0u) << stderr_text();
  session->sway("workspace 1");
  EXPECT_FALSE(server->report("file", 1s));

  open_picker();
  auto first = session->ids(overlay_title);
  take_screenshot();  // while the overlay is open: a new overlay replaces it
  until = std::chrono::steady_clock::now() + 30s;
  auto shown = [&] {
    auto now = session->ids(overlay_title);
    return session->visible(overlay_title).size() == 1 && now.size() == 1 && now != first;
  };
  while (!shown() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(shown()) << stderr_text();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(session->click(640, 400));
  EXPECT_EQ(received(), (Size{1280, 800})) << stderr_text();
  EXPECT_FALSE(server->report("file", 2s));
}

}  // namespace

namespace {

// Where the window titled `title` shows its contents, in layout pixels.
std::optional<std::pair<int, int>> content_corner(const util::Json& tree, const std::string& title) {
  std::optional<std::pair<int, int>> found;
  auto walk = [&](auto& self, const util::Json& node) -> void {
    if (found) return;
    if (node.value("name", "") == title && node.value("visible", false) && node.contains("pid")) {
      const auto& r = node["rect"];
      const auto& w = node["window_rect"];
      found = std::make_pair(r.value("x", 0) + w.value("x", 0), r.value("y", 0) + w.value("y", 0));
      return;
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) self(self, child);
  };
  if (tree.is_object()) walk(walk, tree);
  return found;
}

// A panel without dbusmenu (swaybar) calls ContextMenu: the item shows its menu itself, and its
// first item, "Open sorvi", brings the hidden window back.
TEST_F(SwayScreenshots, ContextMenuFromAPanelWithoutDbusmenu) {
  start_program();
  ASSERT_TRUE(session->wait_visible("sorvi", 1)) << stderr_text();
  session->sway("[title=\"^sorvi$\"] kill");  // the window's close: hidden, the tray keeps it
  ASSERT_TRUE(session->wait_visible("sorvi", 0)) << stderr_text();
  if (GVariant* r = call(item, item_path, item_interface, "ContextMenu", g_variant_new("(ii)", 20, 20)))
    g_variant_unref(r);
  const std::string menu_title = std::filesystem::path(SORVI_E2E_PROGRAM).filename().string();
  ASSERT_TRUE(session->wait_visible(menu_title, 1, 20s)) << stderr_text();
  std::this_thread::sleep_for(500ms);  // drawn, and taking the pointer
  auto corner = content_corner(session->tree(), menu_title);
  ASSERT_TRUE(corner);
  ASSERT_TRUE(session->click(corner->first + 40, corner->second + 12));  // "Open sorvi"
  EXPECT_TRUE(session->wait_visible("sorvi", 1)) << stderr_text();
  EXPECT_TRUE(session->wait_visible(menu_title, 0)) << stderr_text();
}

}  // namespace
