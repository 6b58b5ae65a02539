// The real X11 pieces under Xvfb: a copy of a known pattern drawn into a window, the window's
// bounds and the monitors, and global key grabs that receive XTest-faked presses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <png.h>

#include "capture/picker.h"
#include "harness.h"
#include "host/fake/fake_host.h"
#include "host/screen.h"
#include "host/shortcuts.h"
#include "support/eventually.h"

// Xlib's macros (None, Bool, Status) come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;

namespace {

using test::eventually;

class X11 : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }
  e2e::Xvfb xvfb;
  Display* display = nullptr;
};

// A 64 x 32 window at (100, 50) with four quadrants of known colours, drawn and flushed.
::Window pattern_window(Display* display) {
  ::Window root = DefaultRootWindow(display);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x000000;
  ::Window w = XCreateWindow(display, root, 100, 50, 64, 32, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel, &attrs);
  XSelectInput(display, w, ExposureMask);
  XMapWindow(display, w);
  XEvent e;
  do XNextEvent(display, &e);
  while (e.type != Expose);
  // Four quadrants of known colours.
  GC gc = XCreateGC(display, w, 0, nullptr);
  const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0x123456};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display, gc, colours[i]);
    XFillRectangle(display, w, gc, (i % 2) * 32, (i / 2) * 16, 32, 16);
  }
  XFreeGC(display, gc);
  XSync(display, False);
  return w;
}

TEST_F(X11, TheScreenCopyHoldsWhatAWindowDrew) {
  ::Window w = pattern_window(display);
  host::fake::FakeHost fake;
  auto screen = host::make_screen(fake);
  auto area = screen->virtual_screen();
  ASSERT_TRUE(area) << area.error();
  EXPECT_EQ(*area, (host::Rect{0, 0, 1600, 1000}));
  auto bits = screen->copy(*area);
  ASSERT_TRUE(bits) << bits.error();
  ASSERT_EQ(bits->size(), 1600u * 1000u * 4u);
  auto bgr = [&](int x, int y) {
    const std::uint8_t* p = bits->data() + (std::size_t(y) * 1600 + x) * 4;
    return (unsigned long)(p[2]) << 16 | (unsigned long)(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(bgr(100, 50), 0xff0000u);
  EXPECT_EQ(bgr(163, 50), 0x00ff00u);
  EXPECT_EQ(bgr(100, 81), 0x0000ffu);
  EXPECT_EQ(bgr(163, 81), 0x123456u);

  auto windows = screen->windows();
  EXPECT_NE(std::find(windows.begin(), windows.end(), host::Rect{100, 50, 164, 82}), windows.end());
  // A click-through window (empty input shape) and a desktop window are no targets.
  ::Window glass = XCreateSimpleWindow(display, DefaultRootWindow(display), 300, 300, 40, 40, 0, 0, 0);
  XShapeCombineRectangles(display, glass, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  ::Window desk = XCreateSimpleWindow(display, DefaultRootWindow(display), 400, 300, 40, 40, 0, 0, 0);
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(display, desk, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&desktop), 1);
  // A window with shadows of its own is picked by its visible frame.
  ::Window shadowed = XCreateSimpleWindow(display, DefaultRootWindow(display), 500, 300, 60, 50, 0, 0, 0);
  long shadows[] = {4, 6, 2, 8};  // left, right, top, bottom
  XChangeProperty(display, shadowed, XInternAtom(display, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(shadows), 4);
  XMapWindow(display, glass);
  XMapWindow(display, desk);
  XMapWindow(display, shadowed);
  XSync(display, False);
  windows = screen->windows();
  EXPECT_NE(std::find(windows.begin(), windows.end(), host::Rect{504, 302, 554, 342}), windows.end());
  EXPECT_EQ(std::find(windows.begin(), windows.end(), host::Rect{300, 300, 340, 340}), windows.end());
  EXPECT_EQ(std::find(windows.begin(), windows.end(), host::Rect{400, 300, 440, 340}), windows.end());
  EXPECT_NE(std::find(windows.begin(), windows.end(), host::Rect{100, 50, 164, 82}), windows.end());
  XDestroyWindow(display, glass);
  XDestroyWindow(display, desk);
  XDestroyWindow(display, shadowed);

  // Unmapped (as a minimised window is), it is no target any more.
  XUnmapWindow(display, w);
  XSync(display, False);
  windows = screen->windows();
  EXPECT_EQ(std::find(windows.begin(), windows.end(), host::Rect{100, 50, 164, 82}), windows.end());
  auto monitors = screen->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0], (host::Rect{0, 0, 1600, 1000}));
}

TEST_F(X11, AWindowsOwnBorderIsPartOfItsTargetWhenNoFrameSurroundsIt) {
  struct Case {
    int x, border;
    bool frame;  // a window manager's frame extents: left 3, right 4, top 20, bottom 2
    host::Rect expected;
  };
  // Each window is 50 x 40 inside its border; X places its border's outer corner at (x, 400).
  const Case cases[] = {
      {600, 1, false, {600, 400, 652, 442}},
      {700, 5, false, {700, 400, 760, 450}},
      {800, 1, true, {798, 381, 855, 443}},
      {900, 5, true, {902, 385, 959, 447}},
  };
  const unsigned long border_colour = 0x00ff00, inside_colour = 0x0000ff;
  std::vector<::Window> made;
  for (const auto& c : cases) {
    ::Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), c.x, 400, 50, 40, c.border, border_colour,
                                     inside_colour);
    if (c.frame) {
      long extents[] = {3, 4, 20, 2};
      XChangeProperty(display, w, XInternAtom(display, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(extents), 4);
    }
    XMapWindow(display, w);
    made.push_back(w);
  }
  XSync(display, False);
  host::fake::FakeHost fake;
  auto screen = host::make_screen(fake);
  auto windows = screen->windows();
  auto bits = screen->copy({0, 0, 1600, 1000});
  ASSERT_TRUE(bits) << bits.error();
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = bits->data() + (std::size_t(y) * 1600 + x) * 4;
    return (unsigned long)(p[2]) << 16 | (unsigned long)(p[1]) << 8 | p[0];
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "border " << c.border << (c.frame ? " with frame extents" : ""));
    EXPECT_NE(std::find(windows.begin(), windows.end(), c.expected), windows.end());
    if (!c.frame) {
      // The target's edges are the border the user sees, and just inside it the window begins.
      EXPECT_EQ(pixel(c.expected.left, c.expected.top), border_colour);
      EXPECT_EQ(pixel(c.expected.right - 1, c.expected.bottom - 1), border_colour);
      EXPECT_EQ(pixel(c.expected.left + c.border, c.expected.top + c.border), inside_colour);
    }
  }
  for (::Window w : made) XDestroyWindow(display, w);
  XSync(display, False);
}

TEST_F(X11, TheOverlayPicksTheWindowUnderAClick) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  pattern_window(display);
  XTestFakeMotionEvent(display, -1, 120, 60, 0);
  XSync(display, False);
  host::fake::FakeHost fake;
  auto screen = host::make_screen(fake);
  std::atomic<bool> finished{false};
  util::Result<std::optional<std::vector<std::uint8_t>>> picked = std::optional<std::vector<std::uint8_t>>();
  std::thread capture([&] {
    picked = capture::picker::pick(*screen);
    finished = true;
  });
  auto pump = [&](std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end && !finished) {
      fake.drain();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(5ms);
    }
  };
  // A click of `button`, then the UI thread runs until the pick ends or `wait` is over.
  auto click = [&](unsigned button, std::chrono::milliseconds wait) {
    XTestFakeButtonEvent(display, button, True, 0);
    XTestFakeButtonEvent(display, button, False, 0);
    XSync(display, False);
    pump(wait);
  };
  pump(700ms);  // the overlay opens on this (the UI) thread
  click(1, 5s);
  ASSERT_TRUE(finished);
  capture.join();
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_TRUE(*picked);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, (*picked)->data(), (*picked)->size()));
  img.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
  EXPECT_EQ(img.width, 64u);
  EXPECT_EQ(img.height, 32u);
  // The frozen screen, not the dimmed overlay: the top-left quadrant is pure red.
  EXPECT_EQ((std::vector<int>{rgb[3 * 3], rgb[3 * 3 + 1], rgb[3 * 3 + 2]}), (std::vector<int>{255, 0, 0}));

  // A second pick in the same process; Escape cancels it with no picture. In the second case the
  // keyboard is still grabbed by another client when the overlay opens (as it is while the
  // shortcut's own keys are held) and the focus stays on another window, as a window manager keeps
  // it: the overlay takes the keyboard once it is free.
  ::Window other = pattern_window(display);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "keyboard held by another client" : "keyboard free");
    if (held) {
      ASSERT_EQ(XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                GrabSuccess);
    }
    XSync(display, False);
    finished = false;
    std::thread again([&] {
      picked = capture::picker::pick(*screen);
      finished = true;
    });
    pump(700ms);
    if (held) {
      XSetInputFocus(display, other, RevertToParent, CurrentTime);
      XUngrabKeyboard(display, CurrentTime);
      XSync(display, False);
      pump(500ms);
    }
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), True, 0);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), False, 0);
    XSync(display, False);
    pump(3s);
    bool escaped = finished;
    if (!finished) click(3, 5s);  // the right button ends the pick, so that the thread can be joined
    ASSERT_TRUE(finished);
    again.join();
    EXPECT_TRUE(escaped);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_FALSE(*picked);
  }
}

void tap(Display* d, std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
  XSync(d, False);
}

TEST_F(X11, AGrabbedShortcutReceivesFakedKeysAlsoWithCapsLock) {
  int event, error, major, minor;
  ASSERT_TRUE(XTestQueryExtension(display, &event, &error, &major, &minor));
  auto service = host::make_shortcuts();
  std::mutex m;
  std::vector<std::pair<std::string, host::KeyState>> seen;
  service->set_handler([&](const host::Accelerator& a, host::KeyState s) {
    std::lock_guard l(m);
    seen.emplace_back(host::to_text(a), s);
  });
  auto count = [&] {
    std::lock_guard l(m);
    return seen.size();
  };
  ASSERT_TRUE(service->register_shortcut(*host::parse_accelerator("Alt+Shift+KeyT")));
  tap(display, {XK_Alt_L, XK_Shift_L, XK_t});
  ASSERT_TRUE(eventually([&] { return count() >= 2; }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(seen[0], (std::pair<std::string, host::KeyState>{"Alt+Shift+KeyT", host::KeyState::pressed}));
    EXPECT_EQ(seen[1].second, host::KeyState::released);
  }
  // With Caps Lock on, the same keys still reach the grab.
  tap(display, {XK_Caps_Lock});
  tap(display, {XK_Alt_L, XK_Shift_L, XK_t});
  EXPECT_TRUE(eventually([&] { return count() >= 4; }));
  tap(display, {XK_Caps_Lock});
  // Another key with the same modifiers is not ours.
  tap(display, {XK_Alt_L, XK_Shift_L, XK_y});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 4u);

  // A second client cannot take the held shortcut; after unregistering it can.
  auto other = host::make_shortcuts();
  auto taken = other->register_shortcut(*host::parse_accelerator("Alt+Shift+KeyT"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the key is grabbed by another client");
  ASSERT_TRUE(service->unregister_all());
  EXPECT_TRUE(other->register_shortcut(*host::parse_accelerator("Alt+Shift+KeyT")));
  tap(display, {XK_Alt_L, XK_Shift_L, XK_t});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 4u);
}

}  // namespace
