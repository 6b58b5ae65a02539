// The desktop portal's backends against a stand-in portal on a private session bus: the frozen
// picture, picks of a monitor and of a rectangle, a refused screenshot, and the capture shortcut
// bound, activated, rebound and released. GTK runs on Xvfb; the portal's backends are made
// directly, as a Wayland session makes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "capture/capture.h"
#include "capture/picker.h"
#include "capture/preferences.h"
#include "harness.h"
#include "host/fake/fake_host.h"
#include "host/linux/backends.h"
#include "support/eventually.h"
#include "util/json.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Picked = util::Result<std::optional<std::vector<std::uint8_t>>>;

using test::eventually;

// A picture of `w` x `h` whose pixels tell where they are; `block` pixels share one value.
std::vector<std::uint8_t> pattern(int w, int h, int block = 1) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * std::size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int bx = x / block, by = y / block;
      std::uint8_t* p = rgb.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
      p[0] = std::uint8_t(bx * 7);
      p[1] = std::uint8_t(by * 5);
      p[2] = std::uint8_t((bx / 37) * 16 + (by / 51));
    }
  return rgb;
}

void write_png(const fs::path& path, const std::vector<std::uint8_t>& rgb, int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

std::vector<std::uint8_t> read_png(const std::vector<std::uint8_t>& bytes, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  w = int(image.width);
  h = int(image.height);
  return rgb;
}

std::vector<std::uint8_t> crop(const std::vector<std::uint8_t>& rgb, int w, host::Rect r) {
  std::vector<std::uint8_t> out;
  for (int y = r.top; y < r.bottom; ++y)
    out.insert(out.end(), rgb.begin() + (std::ptrdiff_t(y) * w + r.left) * 3,
               rgb.begin() + (std::ptrdiff_t(y) * w + r.right) * 3);
  return out;
}

// One X server for the whole program: GTK keeps the display it opened first.
e2e::Xvfb& x_server() {
  static e2e::Xvfb x;
  return x;
}

class Portal : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);  // GTK's accessibility bus is no business of these tests
    std::random_device rd;
    dir = fs::temp_directory_path() / ("sorvi-portal-" + std::to_string(rd()));
    fs::create_directories(dir);
    bus = std::make_unique<e2e::SessionBus>();
    ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    control = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(control, nullptr);
  }
  void TearDown() override {
    portal.reset();
    if (control) g_object_unref(control);
    stand_in.reset();
    bus.reset();
    fs::remove_all(dir);
  }

  void start_stand_in(std::vector<std::string> flags = {}) {
    // Its pictures go to one fixed file, as the real portal's do.
    std::vector<std::string> argv{"/usr/bin/python3", SORVI_SOURCE_DIR "/tests/capture/stand_in_portal.py", "--out",
                                  (dir / "out.png").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    stand_in = std::make_unique<e2e::StandIn>(argv);
    ASSERT_EQ(stand_in->first_line(), "ready");
  }
  void connect() {
    auto p = host::portal::Portal::connect();
    ASSERT_TRUE(p) << p.error();
    portal = *p;
  }

  GVariant* ask(const char* method, GVariant* args, const char* reply = "()") {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(control, "org.freedesktop.portal.Desktop", "/control",
                                              "test.sorvi.Control", method, args, G_VARIANT_TYPE(reply),
                                              G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
    EXPECT_NE(v, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    return v;
  }
  void answer_screenshots(const fs::path& file, std::uint32_t code) {
    std::string uri = file.empty() ? "" : "file://" + file.string();
    if (auto* v = ask("SetScreenshot", g_variant_new("(su)", uri.c_str(), code))) g_variant_unref(v);
  }
  bool activate(bool pressed) {
    GVariant* v = ask("Activate", g_variant_new("(b)", pressed), "(b)");
    gboolean sent = FALSE;
    if (v) g_variant_get(v, "(b)", &sent), g_variant_unref(v);
    return sent;
  }
  bool spoof() {
    GVariant* v = ask("Spoof", nullptr, "(b)");
    gboolean sent = FALSE;
    if (v) g_variant_get(v, "(b)", &sent), g_variant_unref(v);
    return sent;
  }
  util::Json record() {
    GVariant* v = ask("Record", nullptr, "(s)");
    if (!v) return {};
    const gchar* text = nullptr;
    g_variant_get(v, "(&s)", &text);
    auto out = util::Json::parse(text);
    g_variant_unref(v);
    return out;
  }

  // Runs a pick on a thread of its own while this (the UI) thread serves GTK; `act` drives the
  // pointer and keys once the overlay is up.
  Picked pick(host::Screen& screen, const std::function<void(Display*)>& act) {
    std::atomic<bool> finished{false};
    Picked picked = std::optional<std::vector<std::uint8_t>>();
    std::thread capture([&] {
      picked = capture::picker::pick(screen);
      finished = true;
    });
    Display* d = XOpenDisplay(nullptr);
    auto pump_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end && !finished && !done()) {
        fake.drain();
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
      }
    };
    pump_until([&] { return !e2e::windows_titled(xvfb.display(), "sorvi screenshot").empty() &&
                            e2e::windows_titled(xvfb.display(), "sorvi screenshot")[0].viewable; },
               20s);
    pump_until([] { return false; }, 300ms);  // the overlay's first frame
    if (!finished) {
      act(d);
      XSync(d, False);
      pump_until([] { return false; }, 20s);
    }
    if (!finished) {  // end a pick that did not end, so that the thread can be joined
      XTestFakeButtonEvent(d, 3, True, 0);
      XTestFakeButtonEvent(d, 3, False, 0);
      XSync(d, False);
      pump_until([] { return false; }, 10s);
    }
    XCloseDisplay(d);
    EXPECT_TRUE(finished);
    capture.join();
    return picked;
  }

  e2e::Xvfb& xvfb = x_server();
  fs::path dir;
  std::unique_ptr<e2e::SessionBus> bus;
  std::unique_ptr<e2e::StandIn> stand_in;
  GDBusConnection* control = nullptr;
  std::shared_ptr<host::portal::Portal> portal;
  host::fake::FakeHost fake;
};

TEST_F(Portal, TheOfferIsWhatThePortalServes) {
  start_stand_in();
  connect();
  auto both = host::probe_portal(portal.get());
  EXPECT_TRUE(both.screenshot);
  EXPECT_TRUE(both.global_shortcuts);
  stand_in.reset();
  start_stand_in({"--no-shortcuts"});
  auto screenshots_only = host::probe_portal(portal.get());
  EXPECT_TRUE(screenshots_only.screenshot);
  EXPECT_FALSE(screenshots_only.global_shortcuts);
  stand_in.reset();
  auto none = host::probe_portal(portal.get());  // no portal on the bus
  EXPECT_FALSE(none.screenshot);
  EXPECT_FALSE(none.global_shortcuts);
  EXPECT_EQ(host::probe_portal(nullptr).screenshot, false);
}

TEST_F(Portal, TheFrozenPictureIsThePortalsScreenshotAtItsOwnScale) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  start_stand_in();
  connect();
  auto screen = host::make_portal_screen(fake, portal);
  // At the screen's size, and at twice it (a compositor's physical pixels over logical monitors).
  for (int factor : {1, 2}) {
    SCOPED_TRACE(factor);
    auto rgb = pattern(1600 * factor, 1000 * factor, factor);
    fs::path file = dir / ("screen" + std::to_string(factor) + ".png");
    write_png(file, rgb, 1600 * factor, 1000 * factor);
    answer_screenshots(file, 0);
    util::Result<host::Rect> area = util::fail("not asked");
    std::atomic<bool> asked{false};
    std::thread t([&] {
      area = screen->virtual_screen();  // GDK's monitors, read on the UI thread
      asked = true;
    });
    eventually([&] {
      fake.drain();
      return asked.load();
    });
    t.join();
    ASSERT_TRUE(area) << area.error();
    // The picture's own pixels: at twice the monitor's size, the monitor is delivered at half.
    int w = 1600 * factor, h = 1000 * factor;
    EXPECT_EQ(*area, (host::Rect{0, 0, w, h}));
    EXPECT_EQ(screen->monitors(), (std::vector<host::Rect>{{0, 0, w, h}}));
    EXPECT_EQ(screen->delivery_scale({0, 0, w, h}), 1.0 / factor);
    EXPECT_TRUE(screen->windows().empty());
    auto bits = screen->copy(*area);
    ASSERT_TRUE(bits) << bits.error();
    ASSERT_EQ(bits->size(), std::size_t(w) * std::size_t(h) * 4u);
    // The portal's file is read once and removed; what it was copied from is not touched.
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    EXPECT_TRUE(fs::exists(file));
    bool same = true;
    for (std::size_t i = 0, n = std::size_t(w) * std::size_t(h); i < n && same; ++i) {
      const std::uint8_t* b = bits->data() + i * 4;
      const std::uint8_t* e = rgb.data() + i * 3;
      same = b[0] == e[2] && b[1] == e[1] && b[2] == e[0] && b[3] == 0;
      if (!same) ADD_FAILURE() << "pixel " << i % std::size_t(w) << "," << i / std::size_t(w) << " differs";
    }
  }
  auto asked = record()["screenshots"];
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["interactive"], false);
}

TEST_F(Portal, APickOfTheMonitorOrARectangleGivesThatPartOfThePicture) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  start_stand_in();
  connect();
  auto rgb = pattern(1600, 1000);
  write_png(dir / "screen.png", rgb, 1600, 1000);
  answer_screenshots(dir / "screen.png", 0);
  auto screen = host::make_portal_screen(fake, portal);

  // A click picks the monitor under the pointer.
  Picked picked = pick(*screen, [](Display* d) {
    XTestFakeMotionEvent(d, -1, 800, 500, 0);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
  });
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_TRUE(*picked);
  int w = 0, h = 0;
  auto got = read_png(**picked, w, h);
  EXPECT_EQ(w, 1600);
  EXPECT_EQ(h, 1000);
  EXPECT_TRUE(got == rgb);

  // A drag picks the rectangle between press and release.
  picked = pick(*screen, [](Display* d) {
    XTestFakeMotionEvent(d, -1, 100, 50, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XSync(d, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeMotionEvent(d, -1, 200, 100, 0);
    XTestFakeMotionEvent(d, -1, 300, 150, 0);
    XSync(d, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(d, 1, False, 0);
  });
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_TRUE(*picked);
  got = read_png(**picked, w, h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  EXPECT_TRUE(got == crop(rgb, 1600, {100, 50, 300, 150}));

  // Escape cancels with no picture; so does the right button.
  for (bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Escape" : "right button");
    picked = pick(*screen, [escape](Display* d) {
      if (escape) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), False, 0);
      } else {
        XTestFakeButtonEvent(d, 3, True, 0);
        XTestFakeButtonEvent(d, 3, False, 0);
      }
    });
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_FALSE(*picked);
  }
}

TEST_F(Portal, ARefusedScreenshotEndsTheCaptureWithOneLineAndNoFile) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  start_stand_in();
  connect();
  fake.manage<host::Screen>(host::make_portal_screen(fake, portal));
  std::atomic<int> handed{0};
  capture::plugin(fake, {.hand_over = [&](host::Host&, capture::Shot) { ++handed; }});
  for (std::uint32_t code : {1u, 2u}) {
    SCOPED_TRACE(code);
    answer_screenshots({}, code);
    testing::internal::CaptureStderr();
    capture::start_after(fake, 0ns);
    bool ended = eventually([&] {
      fake.drain();
      return !capture::flow(fake)->busy.load();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(handed.load(), 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("screenshot failed: ")) << err;
  }
  // A picture of another layout than the monitors' (1000x1000 for 1600x1000) is refused, never
  // squeezed into it, and its file is removed all the same.
  write_png(dir / "other.png", pattern(1000, 1000), 1000, 1000);
  answer_screenshots(dir / "other.png", 0);
  testing::internal::CaptureStderr();
  capture::start_after(fake, 0ns);
  EXPECT_TRUE(eventually([&] {
    fake.drain();
    return !capture::flow(fake)->busy.load();
  }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handed.load(), 0);
  EXPECT_TRUE(err.starts_with("screenshot failed: the desktop's picture (1000x1000) is not of the monitors' layout"))
      << err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));

  // A portal's file name that leads elsewhere (a link) is neither followed nor removed, and
  // nothing it leads to is touched.
  write_png(dir / "screen.png", pattern(1600, 1000), 1600, 1000);
  answer_screenshots(dir / "screen.png", 0);
  fs::create_symlink(dir / "elsewhere.png", dir / "out.png");
  testing::internal::CaptureStderr();
  capture::start_after(fake, 0ns);
  EXPECT_TRUE(eventually([&] {
    fake.drain();
    return !capture::flow(fake)->busy.load();
  }));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(handed.load(), 0);
  EXPECT_TRUE(err.starts_with("screenshot failed: the screenshot file cannot be read: ")) << err;
  EXPECT_TRUE(fs::is_symlink(dir / "out.png"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere.png"));
  EXPECT_TRUE(e2e::windows_titled(xvfb.display(), "sorvi screenshot").empty());
}

class PortalShortcuts : public Portal {
 protected:
  void SetUp() override {
    Portal::SetUp();
    if (HasFatalFailure()) return;
    fake_config = dir / "config";
    host = std::make_unique<host::fake::FakeHost>(host::Settings{"app.sorvi.test", "sorvi", {"sorvi"}}, fake_config);
  }
  void TearDown() override {
    host.reset();
    Portal::TearDown();
  }
  void load() {
    preferences::load(*host, {[](host::Host&) { return false; },
                              [](host::Host&) -> util::Result<bool> { return false; },
                              [](host::Host&, bool) -> util::Result<void> { return {}; }});
  }
  fs::path fake_config;
  std::unique_ptr<host::fake::FakeHost> host;
};

TEST_F(PortalShortcuts, TheShortcutIsBoundActivatedReboundAndReleased) {
  start_stand_in();
  connect();
  host->manage<host::Shortcuts>(host::make_portal_shortcuts(portal));
  std::atomic<int> picks{0};
  capture::plugin(*host, {.pick = [&](host::Host&) -> Picked {
                            ++picks;
                            return std::optional<std::vector<std::uint8_t>>();
                          }});
  load();
  auto r = record();
  ASSERT_EQ(r["binds"].size(), 1u);
  EXPECT_EQ(r["binds"][0]["shortcuts"],
            util::Json::parse(R"([{"id":"capture","description":"Take Screenshot","trigger":"ALT+SHIFT+t"}])"));
  EXPECT_EQ(r["binds"][0]["open"], true);

  // Activated starts a capture; Deactivated (the key's release) does not, nor does the same signal
  // sent by another peer on the bus.
  ASSERT_TRUE(activate(true));
  EXPECT_TRUE(eventually([&] { return picks.load() == 1 && !capture::flow(*host)->busy.load(); }));
  ASSERT_TRUE(activate(false));
  ASSERT_TRUE(spoof());
  ASSERT_TRUE(activate(true));  // a later real activation arrives after the others
  EXPECT_TRUE(eventually([&] { return picks.load() == 2 && !capture::flow(*host)->busy.load(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(picks.load(), 2);

  // Each page load switches the shortcut on again: the bound session stays, nothing is asked.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(preferences::listen(*host, true));
  std::this_thread::sleep_for(500ms);
  r = record();
  EXPECT_EQ(r["binds"].size(), 1u);
  EXPECT_TRUE(r["closed"].empty());

  // A changed shortcut is rebound in a new session; the old one is closed.
  ASSERT_TRUE(preferences::set_capture_shortcut(*host, "Control+Alt+KeyP"));
  r = record();
  ASSERT_EQ(r["binds"].size(), 2u);
  EXPECT_EQ(r["binds"][1]["shortcuts"][0]["trigger"], "CTRL+ALT+p");
  EXPECT_NE(r["binds"][1]["session"], r["binds"][0]["session"]);
  EXPECT_TRUE(eventually([&] { return record()["closed"] == util::Json::array({r["binds"][0]["session"]}); }));

  // Paused (while the page records keys), the session is released; Activated is not ours then.
  ASSERT_TRUE(preferences::pause_capture_shortcut(*host, true));
  EXPECT_TRUE(eventually([&] { return record()["closed"].size() == 2; }));
  EXPECT_FALSE(activate(true));
  ASSERT_TRUE(preferences::pause_capture_shortcut(*host, false));
  r = record();
  ASSERT_EQ(r["binds"].size(), 3u);
  EXPECT_EQ(r["binds"][2]["shortcuts"][0]["trigger"], "CTRL+ALT+p");
  ASSERT_TRUE(activate(true));
  EXPECT_TRUE(eventually([&] { return picks.load() == 3 && !capture::flow(*host)->busy.load(); }));
}

TEST_F(PortalShortcuts, WithoutGlobalShortcutsTheShortcutIsTakenAndTheTrayStillCaptures) {
  start_stand_in({"--no-shortcuts"});
  connect();
  auto offer = host::probe_portal(portal.get());
  auto chosen = host::choose_backends(host::DisplayKind::wayland, offer);
  ASSERT_EQ(chosen.shortcuts, host::Backend::none);
  ASSERT_EQ(chosen.screen, host::Backend::portal);
  host->manage<host::Shortcuts>(host::make_unavailable_shortcuts("the desktop portal has no global shortcuts"));
  std::atomic<int> picks{0};
  capture::plugin(*host, {.pick = [&](host::Host&) -> Picked {
                            ++picks;
                            return std::optional<std::vector<std::uint8_t>>();
                          }});
  testing::internal::CaptureStderr();
  load();
  std::string err = testing::internal::GetCapturedStderr();
  // The session's own line says that there are no global shortcuts; nothing claims another program.
  EXPECT_EQ(err, "");
  auto set = preferences::set_capture_shortcut(*host, "Control+Alt+KeyP");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Another app uses this shortcut");
  EXPECT_EQ(host->try_state<preferences::Preferences>()->shortcut(), "Alt+Shift+KeyT");
  capture::start_after(*host, capture::tray_delay);
  host->advance(capture::tray_delay);
  EXPECT_TRUE(eventually([&] { return picks.load() == 1 && !capture::flow(*host)->busy.load(); }));
}

TEST_F(PortalShortcuts, ARefusedBindSaysSoOnceAndClosesTheSession) {
  start_stand_in();
  connect();
  if (auto* v = ask("SetBindCode", g_variant_new("(u)", 1u))) g_variant_unref(v);
  auto service = host::make_portal_shortcuts(portal);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(service->register_shortcut(*host::parse_accelerator("Alt+Shift+KeyT")));
  bool closed = eventually([&] { return record()["closed"].size() == 1; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_EQ(err, "the screenshot shortcut is off: the desktop did not bind it\n");
  EXPECT_FALSE(activate(true));
}

}  // namespace
