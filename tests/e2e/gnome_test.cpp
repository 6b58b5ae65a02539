// The real program in a real GNOME Shell session: headless, Wayland only, with Debian's desktop
// portal and GNOME's backend for it, on private session and "system" buses. Input comes from
// Clutter virtual devices made through the shell's Eval (allowed by --unsafe-mode), so the
// overlay and the shell's own dialogs get real pointer events. GNOME Shell runs headless only as
// root here: without root the tests skip; when the session cannot start they fail.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "support/eventually.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
using test::eventually;

namespace {

std::string tail_of(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (std::size_t(y) * std::size_t(width) + x) * 3; }
};

std::optional<Picture> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture p;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return std::nullopt;
  p.width = int(image.width);
  p.height = int(image.height);
  return p;
}

// The share of pixels of `got` that differ from `want` at offset (left, top), outside `skip`
// (a rectangle of `want`, where the panel's clock may have moved on).
double differing(const Picture& got, const Picture& want, int left, int top, std::array<int, 4> skip) {
  std::size_t differ = 0;
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x) {
      int wx = left + x, wy = top + y;
      if (wx >= skip[0] && wx < skip[2] && wy >= skip[1] && wy < skip[3]) continue;
      const std::uint8_t *a = got.at(x, y), *b = want.at(wx, wy);
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(a[c]) - int(b[c])) > 8) {
          ++differ;
          break;
        }
    }
  return double(differ) / double(std::size_t(got.width) * std::size_t(got.height));
}

// The page reports each screenshot it receives (its name and bytes) and confirms it.
const char* files_page = R"HTML(<!doctype html><html><head><title>sorvi e2e</title></head><body><script>
function report(step, data) {
  return fetch("/report", { method: "POST", body: JSON.stringify(Object.assign({ step: step }, data)) });
}
var seen = 0;
window.addEventListener("sorvi:files", function () {
  var files = (window.__sorviFiles || []).slice(seen);
  seen += files.length;
  files.forEach(function (f) {
    report("file", { name: f.name, type: f.type, data: f.chunks.join("") });
    window.__sorvi.invoke("capture_saved", {});
  });
});
report("loaded", {});
</script></body></html>)HTML";

class GnomeSession {
 public:
  // Starts the buses, the shell with one virtual monitor of `monitor` ("WIDTHxHEIGHT") and the
  // portals, all in `home`. Fails the test when any of them does not come up.
  GnomeSession(e2e::Home& home, const std::string& monitor) : m_home(home) {
    m_log = home.path() / "gnome-shell.log";
    m_display = (home.path() / "run" / "wayland-gnome").string();
    std::vector<std::string> env = {
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
        "XDG_DATA_HOME=" + (home.path() / "data").string(),
        "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
        "XDG_CURRENT_DESKTOP=GNOME",
        "XDG_SESSION_TYPE=wayland",
        "WAYLAND_DISPLAY=" + m_display,
    };
    m_system = std::make_unique<e2e::SessionBus>(env, false);
    if (m_system->address().empty()) return;
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + m_system->address());
    m_session = std::make_unique<e2e::SessionBus>(env, true);
    if (m_session->address().empty()) return;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_session->address());
    m_conn = g_dbus_connection_new_for_address_sync(
        m_session->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!m_conn) {
      ADD_FAILURE() << "cannot connect to the session's bus";
      return;
    }
    m_pids.push_back(e2e::start_process({"/usr/bin/gnome-shell", "--headless", "--wayland", "--no-x11", "--unsafe-mode",
                                         "--virtual-monitor", monitor, "--wayland-display=" + m_display},
                                        env, m_log));
    if (!eventually([&] { return eval("Main.layoutManager._startingUp === false") == "true"; }, 60s)) {
      ADD_FAILURE() << "GNOME Shell did not start:\n" << tail_of(m_log);
      return;
    }
    // The shell starts in its overview, which takes the input: the desktop itself, as after a
    // user's first Escape.
    eval("Main.overview.hide(); 1");
    if (!eventually([&] { return eval("Main.overview.visible || Main.modalCount > 0") == "false"; }, 30s)) {
      ADD_FAILURE() << "GNOME Shell's overview did not close:\n" << tail_of(m_log);
      return;
    }
    m_pids.push_back(
        e2e::start_process({"/usr/libexec/xdg-desktop-portal-gnome"}, env, home.path() / "portal-gnome.log"));
    if (!eventually([&] { return has_owner("org.freedesktop.impl.portal.desktop.gnome"); }, 30s)) {
      ADD_FAILURE() << "xdg-desktop-portal-gnome did not start:\n" << tail_of(home.path() / "portal-gnome.log");
      return;
    }
    m_pids.push_back(e2e::start_process({"/usr/libexec/xdg-desktop-portal"}, env, home.path() / "portal.log"));
    if (!eventually([&] { return has_owner("org.freedesktop.portal.Desktop"); }, 30s)) {
      ADD_FAILURE() << "xdg-desktop-portal did not start:\n" << tail_of(home.path() / "portal.log");
      return;
    }
    m_ready = true;
  }

  ~GnomeSession() {
    if (m_conn) g_object_unref(m_conn);
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) e2e::stop_process(*it);
  }

  bool ready() const { return m_ready; }
  const e2e::SessionBus& bus() const { return *m_session; }
  std::string log() const { return tail_of(m_log); }

  // The program's environment in this session.
  void environment_for_program() {
    m_home.use_bus(*m_session);
    m_home.set_env("GDK_BACKEND", "wayland");
    m_home.set_env("WAYLAND_DISPLAY", m_display);
    m_home.set_env("XDG_CURRENT_DESKTOP", "GNOME");
    m_home.set_env("XDG_SESSION_TYPE", "wayland");
    m_home.set_env("DBUS_SYSTEM_BUS_ADDRESS", m_system->address());
    m_home.set_env("NO_AT_BRIDGE", "1");
  }

  // The shell's answer to `script` (JSON text), or "" when it failed.
  std::string eval(const std::string& script) {
    GVariant* reply = call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                           g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"));
    if (!reply) return "";
    gboolean ok = FALSE;
    const gchar* out = nullptr;
    g_variant_get(reply, "(b&s)", &ok, &out);
    std::string text = ok ? out : "";
    g_variant_unref(reply);
    return text;
  }

  GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                 const GVariantType* type = nullptr) {
    return g_dbus_connection_call_sync(m_conn, name, path, interface, method, args, type, G_DBUS_CALL_FLAGS_NONE,
                                       10000, nullptr, nullptr);
  }

  bool has_owner(const char* name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }

  // The pointer to (x, y) of the stage, as a user's mouse moves it.
  void move(double x, double y) {
    eval(pointer_js + "p.notify_absolute_motion(GLib.get_monotonic_time(), " + std::to_string(x) + ", " +
         std::to_string(y) + "); 1");
    std::this_thread::sleep_for(150ms);
  }
  void button(bool down) {
    eval(pointer_js + "p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState." +
         (down ? "PRESSED" : "RELEASED") + "); 1");
    std::this_thread::sleep_for(150ms);
  }
  void click(double x, double y) {
    move(x - 1, y - 1);  // an entering motion first: Wayland tells a window where the pointer is then
    move(x, y);
    button(true);
    button(false);
  }
  void drag(double x0, double y0, double x1, double y1) {
    move(x0 - 1, y0 - 1);
    move(x0, y0);
    button(true);
    move((x0 + x1) / 2, (y0 + y1) / 2);
    move(x1, y1);
    button(false);
  }

  // The shell's "Allow Applications to Take Screenshots?" dialog is up.
  bool access_dialog() { return eval(dialog_js + "d ? 'yes' : 'no'") == "\"yes\""; }
  // Clicks its button labelled `label` ("Allow" or "Deny") with the pointer.
  bool answer_dialog(const std::string& label) {
    // The dialog fades in: its buttons have a place once it is laid out.
    Json xy;
    eventually([&] {
      xy = button_centre(label);
      return xy.is_array() && xy.size() == 2 && xy[0].is_number() && xy[1].is_number();
    }, 10s);
    if (!xy.is_array() || xy.size() != 2 || !xy[0].is_number() || !xy[1].is_number()) return false;
    std::this_thread::sleep_for(500ms);
    click(xy[0].get<double>(), xy[1].get<double>());
    return eventually([&] { return eval("Main.modalCount") == "0"; }, 10s);
  }
  Json button_centre(const std::string& label) {
    std::string at = eval(dialog_js + "let b = d && d.buttonLayout.get_children().find(b => b.label == '" + label +
                          "'); let [x, y] = b.get_transformed_position(); let [w, h] = b.get_transformed_size(); "
                          "JSON.stringify([x + w / 2, y + h / 2])");
    Json text = Json::parse(at, nullptr, false);  // the shell's JSON of the script's JSON text
    return text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
  }

  // The program's overlay windows that the shell shows, once no dialog of the shell holds the
  // input any more (-1 while one does).
  int overlays() {
    std::string n = eval("Main.modalCount > 0 ? -1 : global.get_window_actors().filter(a => a.visible && "
                         "a.meta_window.get_title() == 'sorvi screenshot').length");
    return n.empty() ? -1 : std::atoi(n.c_str());
  }

  // A screenshot of the test's own through the portal (no dialog once screenshots are allowed);
  // the portal's file is read and removed.
  std::optional<Picture> portal_screenshot() {
    std::string token = "sorvitest" + std::to_string(++m_tokens);
    std::string sender = g_dbus_connection_get_unique_name(m_conn) + 1;
    for (char& c : sender)
      if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    struct Answer {
      bool done = false;
      std::string uri;
    } answer;
    guint id = g_dbus_connection_signal_subscribe(
        m_conn, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* a = static_cast<Answer*>(p);
          guint32 code = 2;
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &code, &results);
          const gchar* uri = nullptr;
          if (code == 0 && g_variant_lookup(results, "uri", "&s", &uri)) a->uri = uri;
          g_variant_unref(results);
          a->done = true;
        },
        &answer, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    if (GVariant* r = call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &options)))
      g_variant_unref(r);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!answer.done && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    }
    g_dbus_connection_signal_unsubscribe(m_conn, id);
    if (answer.uri.empty()) return std::nullopt;
    gchar* file = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
    if (!file) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(file);
    g_free(file);
    return decode_png(bytes);
  }

  // Screenshots allowed (as a user's earlier "Allow" leaves them), or the answer forgotten.
  void set_screenshots_allowed(std::optional<bool> allowed) {
    const char* store = "org.freedesktop.impl.portal.PermissionStore";
    const char* store_path = "/org/freedesktop/impl/portal/PermissionStore";
    GVariant* r = nullptr;
    if (!allowed) {
      r = call(store, store_path, store, "Delete", g_variant_new("(ss)", "screenshot", "screenshot"));
    } else {
      const gchar* value[] = {*allowed ? "yes" : "no", nullptr};
      r = call(store, store_path, store, "SetPermission",
               g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", value));
    }
    if (r) g_variant_unref(r);
  }

  // The monitor at `scale`, as GNOME's display settings apply it.
  bool set_scale(double scale, const std::string& mode) {
    GVariant* state = call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                           "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr);
    if (!state) return false;
    guint32 serial = 0;
    g_variant_get_child(state, 0, "u", &serial);
    g_variant_unref(state);
    GVariantBuilder monitors, logical;
    g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(ssa{sv})"));
    g_variant_builder_add(&monitors, "(ss@a{sv})", "Meta-0", mode.c_str(), g_variant_new("a{sv}", nullptr));
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", 0, 0, scale, 0u, TRUE, g_variant_builder_end(&monitors));
    GVariant* r = call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                       "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig",
                       g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&logical),
                                     g_variant_new("a{sv}", nullptr)));
    if (!r) return false;
    g_variant_unref(r);
    return eventually([&] { return eval("global.display.get_monitor_scale(0)") == std::to_string(int(scale)); });
  }

 private:
  inline static const std::string pointer_js =
      "const {Clutter, GLib} = imports.gi; global.__sorviPointer ?\?= Clutter.get_default_backend()"
      ".get_default_seat().create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE); "
      "let p = global.__sorviPointer; ";
  inline static const std::string dialog_js =
      "let d = Main.layoutManager.modalDialogGroup.get_children().find(c => c.constructor.name == 'AccessDialog' "
      "&& c.visible); ";

  e2e::Home& m_home;
  fs::path m_log;
  std::string m_display;
  std::unique_ptr<e2e::SessionBus> m_system, m_session;
  GDBusConnection* m_conn = nullptr;
  std::vector<pid_t> m_pids;
  bool m_ready = false;
  int m_tokens = 0;
};

class OnGnome : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "GNOME Shell runs headless only as root here (the tests run as root in CI)";
    ASSERT_TRUE(fs::exists("/usr/bin/gnome-shell") && fs::exists("/usr/libexec/xdg-desktop-portal-gnome"))
        << "GNOME Shell and its portal are not installed: run scripts/setup-test.sh";
    server.page("/", files_page);
  }

  void start(const std::string& monitor) {
    session = std::make_unique<GnomeSession>(home, monitor);
    ASSERT_TRUE(session->ready());
    session->environment_for_program();
  }

  // The next screenshot the page received, decoded.
  std::optional<Picture> delivered(const e2e::Program& program) {
    auto r = server.report("file", 30s);
    if (!r) {
      ADD_FAILURE() << "no screenshot reached the page\n" << program.stderr_text();
      return std::nullopt;
    }
    EXPECT_TRUE((*r)["name"].get<std::string>().starts_with("Screenshot ")) << (*r)["name"];
    EXPECT_EQ((*r)["type"], "image/png");
    gsize size = 0;
    guchar* bytes = g_base64_decode((*r)["data"].get<std::string>().c_str(), &size);
    auto picture = decode_png(std::string(reinterpret_cast<char*>(bytes), size));
    g_free(bytes);
    EXPECT_TRUE(picture) << "the page got no PNG";
    return picture;
  }

  // Once the overlay is up, a click at (x, y) and the picture the page then received; the overlay
  // is gone afterwards.
  std::optional<Picture> click_pick(const e2e::Program& program, double x, double y) {
    if (!eventually([&] { return session->overlays() == 1; })) {
      ADD_FAILURE() << "no overlay\n" << program.stderr_text();
      return std::nullopt;
    }
    session->click(x, y);
    auto picture = delivered(program);
    EXPECT_TRUE(eventually([&] { return session->overlays() == 0; }));
    return picture;
  }

  // Another launch with the capture argument hands over and ends at once.
  void take_screenshot() {
    e2e::Program launch(home, "", {"--take-screenshot"});
    EXPECT_EQ(launch.wait(30s), 0) << launch.stderr_text();
  }

  // Screenshot files the portal saved for the program and nobody removed.
  std::vector<std::string> stray_pictures() {
    std::vector<std::string> out;
    for (const fs::path& dir : {home.path(), home.path() / "Pictures", home.path() / "Pictures" / "Screenshots"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".png") out.push_back(e.path().string());
    }
    return out;
  }

  e2e::Server server;
  e2e::Home home;
  std::unique_ptr<GnomeSession> session;
};

// The first request asks the user; a further request meanwhile says that it waits; "Deny" is
// reported as refused with where to allow screenshots; once the answer is forgotten, "Allow"
// lets the capture through, and the pick delivers the monitor. The capture is started each time
// by the launch argument a system shortcut runs: first when the program is not yet running.
TEST_F(OnGnome, ThePermissionDialogIsAnsweredAndTheLaunchArgumentCaptures) {
  start("1280x800");
  e2e::Program program(home, "", {"--take-screenshot"});
  ASSERT_TRUE(server.report("loaded", 60s)) << program.stderr_text();
  ASSERT_TRUE(eventually([&] { return session->access_dialog(); }, 30s)) << program.stderr_text() << session->log();

  take_screenshot();
  EXPECT_TRUE(eventually([&] {
    return program.stderr_text().find("Take Screenshot: the screenshot before this one still waits for the desktop") !=
           std::string::npos;
  })) << program.stderr_text();

  ASSERT_TRUE(session->answer_dialog("Deny"));
  EXPECT_TRUE(eventually([&] {
    return program.stderr_text().find("screenshot failed: the desktop refused the screenshot: screenshots are not "
                                      "allowed for this program; allow them in the desktop's privacy settings") !=
           std::string::npos;
  })) << program.stderr_text();
  EXPECT_FALSE(session->access_dialog());

  // The user resets the answer in the privacy settings; the next capture asks again.
  session->set_screenshots_allowed(std::nullopt);
  take_screenshot();
  ASSERT_TRUE(eventually([&] { return session->access_dialog(); }, 30s)) << program.stderr_text();
  ASSERT_TRUE(session->answer_dialog("Allow"));
  auto picture = click_pick(program, 640, 400);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 800);

  std::string text = program.stderr_text();
  // The start-up line says how to reach screenshots without the portal's global shortcuts.
  EXPECT_NE(text.find("bind a shortcut to the command \"sorvi --take-screenshot\""), std::string::npos) << text;
}

// A tray host that draws no menu (here the stand-in watcher on the session's bus) calls
// ContextMenu: the menu shows as a window of its own, as Wayland maps a menu without a parent,
// and its first item brings the hidden window forward.
TEST_F(OnGnome, ContextMenuShowsTheMenuAndItsItemsWork) {
  start("1280x800");
  e2e::TrayWatcher watcher(session->bus());
  e2e::Program program(home, "", {"--at-login"});
  auto item = watcher.registered(30s);
  ASSERT_TRUE(item) << program.stderr_text();
  ASSERT_TRUE(server.report("loaded", 60s)) << program.stderr_text();
  const std::string menu_title = fs::path(SORVI_E2E_PROGRAM).filename().string();
  auto shown = [&](const std::string& title) {
    return session->eval("JSON.stringify(global.get_window_actors().filter(a => a.visible && "
                         "a.meta_window.get_title() == '" + title + "').map(a => { let r = "
                         "a.meta_window.get_frame_rect(); return [r.x, r.y, r.width, r.height]; }))");
  };
  ASSERT_EQ(shown("sorvi"), "\"[]\"");
  if (GVariant* r = session->call(item->c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                                  g_variant_new("(ii)", 20, 20)))
    g_variant_unref(r);
  Json rect;
  ASSERT_TRUE(eventually([&] {
    Json text = Json::parse(shown(menu_title), nullptr, false);
    rect = text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
    return rect.is_array() && rect.size() == 1;
  })) << program.stderr_text();
  std::this_thread::sleep_for(300ms);
  session->click(rect[0][0].get<double>() + 40, rect[0][1].get<double>() + 12);  // "Open sorvi"
  EXPECT_TRUE(eventually([&] { return shown("sorvi") != "\"[]\""; })) << program.stderr_text();
  EXPECT_TRUE(eventually([&] { return shown(menu_title) == "\"[]\""; }));
}

// A dialog nobody answers: GNOME gives up on it after about 25 s and never answers the request;
// the capture ends soon after with one line, not minutes later.
TEST_F(OnGnome, AnUnansweredDialogEndsTheCaptureSoonAfterTheDesktopGivesUp) {
  start("1280x800");
  e2e::Program program(home, "", {"--at-login"});
  ASSERT_TRUE(server.report("loaded", 60s)) << program.stderr_text();
  take_screenshot();
  ASSERT_TRUE(eventually([&] { return session->access_dialog(); }, 30s)) << program.stderr_text();
  const std::string line = "screenshot failed: the desktop portal took no screenshot: the desktop portal did not "
                           "answer within 30 s";
  EXPECT_TRUE(eventually([&] { return program.stderr_text().find(line) != std::string::npos; }, 60s))
      << program.stderr_text();
}

// GNOME's 200%: a 2560x1600 monitor at scale 2 is shown and delivered at its own physical size,
// the same picture as the portal's, and a dragged rectangle is the same part of it; the copies
// the portal saved for the program's requests are gone.
TEST_F(OnGnome, AMonitorAtTwiceTheScaleIsDeliveredAtItsPhysicalSize) {
  start("2560x1600");
  ASSERT_TRUE(session->set_scale(2.0, "2560x1600@60.000")) << session->log();
  session->set_screenshots_allowed(true);
  session->move(2500, 1500);  // out of the way of the pictures compared below
  auto screen = session->portal_screenshot();
  ASSERT_TRUE(screen) << session->log();
  ASSERT_EQ(screen->width, 2560);
  ASSERT_EQ(screen->height, 1600);
  const int panel = std::atoi(session->eval("Main.panel.height").c_str());
  ASSERT_GT(panel, 0);
  // Where the panel's clock is; it may have moved on between the two pictures.
  const std::array<int, 4> clock{1024, 0, 1536, panel};

  // A save folder keeps the window hidden after a delivery, so it is in no later picture.
  fs::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / "preferences.json") << Json{{"saveTo", (home.path() / "saved").string()}}.dump();
  e2e::Program program(home, "", {"--at-login"});
  ASSERT_TRUE(server.report("loaded", 60s)) << program.stderr_text();

  take_screenshot();
  auto monitor = click_pick(program, 1280, 800);
  ASSERT_TRUE(monitor);
  ASSERT_EQ(monitor->width, 2560);
  ASSERT_EQ(monitor->height, 1600);
  EXPECT_LT(differing(*monitor, *screen, 0, 0, clock), 0.01);

  // 400x300 physical pixels across the panel's lower edge.
  take_screenshot();
  ASSERT_TRUE(eventually([&] { return session->overlays() == 1; })) << program.stderr_text();
  session->drag(100, panel - 24, 500, panel - 24 + 300);
  auto part = delivered(program);
  ASSERT_TRUE(part);
  ASSERT_EQ(part->width, 400);
  ASSERT_EQ(part->height, 300);
  EXPECT_LT(differing(*part, *screen, 100, panel - 24, clock), 0.01);

  EXPECT_EQ(stray_pictures(), std::vector<std::string>{}) << "the portal's copies are left behind";
}

}  // namespace
