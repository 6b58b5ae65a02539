// Time from the capture shortcut's activation to the picker's overlay on screen, for a 3840 x 2160
// screen under Xvfb, through two of sorvi's own capture backends: the X11 key grab and screen copy
// beside the desktop portal's global shortcut and screenshot (a stand-in portal on a private session
// bus, answering with a PNG of the screen). Neither is a baseline: the row compares the backends.
// The two run interleaved, pair by pair; the report gives each one's median and the median ratio.
//
//   build/bench/capture/capture_bench [pairs]
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "median.h"
#include "capture/capture.h"
#include "capture/picker.h"
#include "harness.h"
#include "host/fake/fake_host.h"
#include "host/linux/backends.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::median;

constexpr int width = 3840, height = 2160;

// The screen as the picker sees it, noting when the overlay's first frame is composed.
class Timed : public host::Screen, public host::OverlayClient {
 public:
  explicit Timed(std::shared_ptr<host::Screen> s) : m_screen(std::move(s)) {}
  std::atomic<bool> shown{false};
  Clock::time_point shown_at;

  util::Result<host::Rect> virtual_screen() override { return m_screen->virtual_screen(); }
  util::Result<std::vector<std::uint8_t>> copy(const host::Rect& a) override { return m_screen->copy(a); }
  std::vector<host::Rect> windows() override { return m_screen->windows(); }
  std::vector<host::Rect> monitors() override { return m_screen->monitors(); }
  util::Result<void> run_overlay(const host::Rect& area, host::OverlayClient& client) override {
    m_client = &client;
    return m_screen->run_overlay(area, *this);
  }
  std::vector<host::Rect> pointer_moved(host::Point p) override { return m_client->pointer_moved(p); }
  void left_pressed(host::Point p) override { m_client->left_pressed(p); }
  std::vector<host::Rect> left_released(host::Point p, bool& done) override { return m_client->left_released(p, done); }
  void cancel() override { m_client->cancel(); }
  const std::uint8_t* draw(const host::Rect& dirty) override {
    const std::uint8_t* out = m_client->draw(dirty);
    if (!shown.exchange(true)) shown_at = Clock::now();
    return out;
  }

 private:
  std::shared_ptr<host::Screen> m_screen;
  host::OverlayClient* m_client = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  e2e::Xvfb xvfb(std::to_string(width) + "x" + std::to_string(height) + "x24");
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("sorvi-capture-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  e2e::SessionBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // Each picture goes to the stand-in's one file, read and removed by the program, as with a real portal.
  e2e::StandIn stand_in(
      {"/usr/bin/python3", SORVI_SOURCE_DIR "/tests/capture/stand_in_portal.py", "--out", (dir / "out.png").string()});
  if (stand_in.first_line() != "ready") {
    std::fprintf(stderr, "the stand-in portal did not start\n");
    return 1;
  }
  auto portal = host::portal::Portal::connect();
  if (!portal) {
    std::fprintf(stderr, "%s\n", portal.error().c_str());
    return 1;
  }
  // The portal's picture: a screen of soft gradients and a few sharp edges, as screenshots have.
  {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = rgb.data() + (std::size_t(y) * width + x) * 3;
        bool panel = (x / 480 + y / 270) % 3 == 0;
        p[0] = std::uint8_t(panel ? 240 : x * 255 / width);
        p[1] = std::uint8_t(panel ? 240 : y * 255 / height);
        p[2] = std::uint8_t(panel ? 245 : ((x ^ y) & 0x0f) + 100);
      }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, (dir / "screen.png").c_str(), 0, rgb.data(), 0, nullptr);
  }
  GDBusConnection* control = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  auto control_call = [&](const char* method, GVariant* args) {
    GVariant* v = g_dbus_connection_call_sync(control, "org.freedesktop.portal.Desktop", "/control",
                                              "test.sorvi.Control", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              20000, nullptr, nullptr);
    if (v) g_variant_unref(v);
  };
  std::string uri = "file://" + (dir / "screen.png").string();
  control_call("SetScreenshot", g_variant_new("(su)", uri.c_str(), 0u));

  host::fake::FakeHost fake;
  auto x11_screen = host::make_x11_screen(fake);
  auto portal_screen = host::make_portal_screen(fake, *portal);
  auto x11_keys = host::make_x11_shortcuts();
  auto portal_keys = host::make_portal_shortcuts(*portal);
  std::shared_ptr<Timed> timed;
  capture::plugin(fake, {.pick = [&](host::Host&) { return capture::picker::pick(*timed); }});
  auto start = [&](const host::Accelerator&, host::KeyState s) {
    if (s == host::KeyState::pressed) capture::start_after(fake, 0ns);
  };
  x11_keys->set_handler(start);
  portal_keys->set_handler(start);
  auto shortcut = *host::parse_accelerator("Alt+Shift+KeyT");
  if (!x11_keys->register_shortcut(shortcut) || !portal_keys->register_shortcut(shortcut)) {
    std::fprintf(stderr, "the shortcut cannot be registered\n");
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  XTestFakeMotionEvent(d, -1, width / 2, height / 2, 0);
  XSync(d, False);
  auto pump_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end && !done()) {
      fake.drain();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };

  // One activation of `which` (0: X11, 1: the portal): milliseconds to the overlay's first frame.
  auto once = [&](int which) -> double {
    timed = std::make_shared<Timed>(which == 0 ? x11_screen : portal_screen);
    auto t0 = Clock::now();
    if (which == 0) {
      for (KeySym k : {XK_Alt_L, XK_Shift_L, XK_t}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
      for (KeySym k : {XK_t, XK_Shift_L, XK_Alt_L}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, 0);
      XSync(d, False);
    } else {
      control_call("Activate", g_variant_new("(b)", TRUE));
    }
    if (!pump_until([&] { return timed->shown.load(); }, 60s)) return -1;
    double ms = std::chrono::duration<double, std::milli>(timed->shown_at - t0).count();
    pump_until([] { return false; }, 100ms);
    XTestFakeButtonEvent(d, 3, True, 0);  // the right button ends the pick
    XTestFakeButtonEvent(d, 3, False, 0);
    XSync(d, False);
    if (!pump_until([&] { return !capture::flow(fake)->busy.load(); }, 30s)) return -1;
    return ms;
  };

  once(0);  // warm-up of both paths
  once(1);
  std::vector<double> x11, through_portal, ratios;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = once(0);
      b = once(1);
    } else {
      b = once(1);
      a = once(0);
    }
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "a pick did not show its overlay\n");
      return 1;
    }
    x11.push_back(a);
    through_portal.push_back(b);
    ratios.push_back(b / a);
  }
  std::printf("shortcut to overlay, %dx%d, %d pairs, two of sorvi's capture backends\n", width, height, pairs);
  std::printf("  X11 (key grab, XGetImage):         median %.1f ms (min %.1f, max %.1f)\n", median(x11),
              *std::min_element(x11.begin(), x11.end()), *std::max_element(x11.begin(), x11.end()));
  std::printf("  portal (stand-in, PNG of screen):  median %.1f ms (min %.1f, max %.1f)\n", median(through_portal),
              *std::min_element(through_portal.begin(), through_portal.end()),
              *std::max_element(through_portal.begin(), through_portal.end()));
  std::printf("  portal / X11: median ratio %.2f\n", median(ratios));
  XCloseDisplay(d);
  g_object_unref(control);
  fs::remove_all(dir);
  return 0;
}
