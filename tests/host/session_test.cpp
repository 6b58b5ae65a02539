// The choice of the screen and shortcut services per session, the portal's trigger text, and the
// physical layout and picture size of a compositor's logical monitors.
#include <gtest/gtest.h>

#include "host/session.h"

namespace {

using host::Backend;
using host::DisplayKind;

TEST(Session, TheBackendsFollowTheDisplayAndThePortal) {
  struct Row {
    DisplayKind display;
    host::PortalOffer portal;
    Backend screen, shortcuts;
    const char* notice;  // a part of the one line, or "" for none
  };
  const Row rows[] = {
      // X11 keeps its own services whatever a portal offers.
      {DisplayKind::x11, {false, false}, Backend::x11, Backend::x11, ""},
      {DisplayKind::x11, {true, true}, Backend::x11, Backend::x11, ""},
      {DisplayKind::wayland, {true, true}, Backend::portal, Backend::portal, ""},
      {DisplayKind::wayland, {true, false}, Backend::portal, Backend::none, "no global shortcuts"},
      {DisplayKind::wayland, {false, true}, Backend::none, Backend::portal, "no screenshots"},
      // No portal (or no session bus) at all.
      {DisplayKind::wayland, {false, false}, Backend::none, Backend::none, "no screenshots and no global shortcuts"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.display == DisplayKind::x11 ? "x11" : "wayland") << " screenshot "
                                    << r.portal.screenshot << " shortcuts " << r.portal.global_shortcuts);
    auto b = host::choose_backends(r.display, r.portal);
    EXPECT_EQ(b.screen, r.screen);
    EXPECT_EQ(b.shortcuts, r.shortcuts);
    if (*r.notice) {
      EXPECT_NE(b.notice.find(r.notice), std::string::npos) << b.notice;
      EXPECT_EQ(b.notice.find('\n'), std::string::npos);  // one line
    } else {
      EXPECT_EQ(b.notice, "");
    }
  }
  // Without the shortcut the tray's item is the way to a screenshot, and the line says so.
  EXPECT_NE(host::choose_backends(DisplayKind::wayland, {true, false}).notice.find("\"Take Screenshot\""),
            std::string::npos);
}

TEST(Session, ThePortalTriggerNamesModifiersAndTheKeysym) {
  const std::pair<const char*, const char*> rows[] = {
      {"Alt+Shift+KeyT", "ALT+SHIFT+t"},
      {"Control+Alt+Shift+Super+KeyA", "CTRL+ALT+SHIFT+LOGO+a"},
      {"Super+Shift+Digit5", "SHIFT+LOGO+5"},
      {"F9", "F9"},
      {"Control+Alt+F12", "CTRL+ALT+F12"},
      {"Control+Alt+PrintScreen", "CTRL+ALT+Print"},
      {"Control+Alt+ArrowLeft", "CTRL+ALT+Left"},
      {"Control+Alt+Numpad7", "CTRL+ALT+KP_7"},
      {"Control+Alt+Backquote", "CTRL+ALT+grave"},
  };
  for (auto [text, trigger] : rows) {
    SCOPED_TRACE(text);
    auto a = host::parse_accelerator(text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(host::portal_trigger(*a), std::optional<std::string>(trigger));
  }
  EXPECT_EQ(host::portal_trigger({host::modifier_alt, "NoSuchKey"}), std::nullopt);
}

TEST(Session, LogicalMonitorsBecomePhysicalPixelsOfOneScale) {
  using R = host::Rect;
  // One monitor at scale 2, a second at scale 1 left of it: all in pixels of the larger scale,
  // the virtual screen's origin negative as the monitor left of the primary makes it.
  auto layout = host::physical_layout({{{0, 0, 1920, 1080}, 2}, {{-1280, 0, 0, 1024}, 1}});
  EXPECT_EQ(layout.scale, 2);
  EXPECT_EQ(layout.screen, (R{-2560, 0, 3840, 2160}));
  EXPECT_EQ(layout.monitors, (std::vector<R>{{0, 0, 3840, 2160}, {-2560, 0, 0, 2048}}));
  auto single = host::physical_layout({{{0, 0, 1600, 1000}, 1}});
  EXPECT_EQ(single.screen, (R{0, 0, 1600, 1000}));
  EXPECT_EQ(host::physical_layout({}).screen, R{});
}

TEST(Session, APictureIsResampledByAveragingWhenShrunk) {
  // 4 x 2 pixels, each pixel's bytes its own index; halved, each pixel the average of a 2 x 2 block.
  std::vector<std::uint8_t> bits(4 * 2 * 4);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = std::uint8_t(i);
  auto half = host::resample(bits, 4, 2, 2, 1);
  EXPECT_EQ(half, (std::vector<std::uint8_t>{10, 11, 12, 13, 18, 19, 20, 21}));
  // Doubled, each pixel becomes a 2 x 2 block.
  auto twice = host::resample({1, 2, 3, 0}, 1, 1, 2, 2);
  EXPECT_EQ(twice, (std::vector<std::uint8_t>{1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0}));
  EXPECT_EQ(host::resample(bits, 4, 2, 4, 2), bits);
}

// The portal's picture decides the scale of the layout; one of another layout is refused, never
// squeezed into it.
TEST(Session, APictureFitsTheLayoutOnlyAtAWholeScale) {
  using R = host::Rect;
  // sway: a 1280x800 output at scale 1 and a 1280x800 mode at scale 2 (640x400 logical) right of
  // it; the picture is at the larger scale.
  std::vector<host::LogicalMonitor> sway = {{{0, 0, 1280, 800}, 1, 1280, 800}, {{1280, 0, 1920, 400}, 2, 1280, 800}};
  auto fitted = host::fit_layout(sway, 3840, 1600);
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(fitted->scale, 2);
  EXPECT_EQ(fitted->screen, (R{0, 0, 3840, 1600}));
  EXPECT_EQ(fitted->monitors, (std::vector<R>{{0, 0, 2560, 1600}, {2560, 0, 3840, 800}}));
  EXPECT_EQ(fitted->own, (std::vector<double>{0.5, 1.0}));
  // Each monitor at its own size; a rectangle across both at the larger.
  EXPECT_EQ(host::delivery_scale(*fitted, {0, 0, 2560, 1600}), 0.5);
  EXPECT_EQ(host::delivery_scale(*fitted, {2560, 0, 3840, 800}), 1.0);
  EXPECT_EQ(host::delivery_scale(*fitted, {2000, 200, 3000, 600}), 1.0);
  EXPECT_EQ(host::delivery_scale(*fitted, {0, 1000, 100, 1100}), 0.5);

  // GNOME's physical layout: geometry in the monitors' own pixels, the picture at 1 to 1.
  std::vector<host::LogicalMonitor> gnome = {{{0, 0, 1280, 800}, 1, 1280, 800}, {{1280, 0, 3840, 1600}, 2, 2560, 1600}};
  auto physical = host::fit_layout(gnome, 3840, 1600);
  ASSERT_TRUE(physical) << physical.error();
  EXPECT_EQ(physical->scale, 1);
  EXPECT_EQ(physical->own, (std::vector<double>{1.0, 1.0}));

  // Pictures of another layout: one output wider than GDK still thinks (2304 for 2 x 1280), a
  // scale that differs across and down, none at all.
  std::vector<host::LogicalMonitor> stale = {{{0, 0, 1280, 800}, 1}, {{1280, 0, 2560, 800}, 1}};
  for (auto [w, h] : std::vector<std::pair<int, int>>{{2304, 800}, {5120, 800}, {2560, 768}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto refused = host::fit_layout(stale, w, h);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not of the monitors' layout"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(host::fit_layout({}, 1280, 800));
}

}  // namespace
