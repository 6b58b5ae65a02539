// Bringing the window forward, the saved notice, the tray with its menu and the menu ids.
#include <chrono>

#include "shell/app.h"
#include "shell/menu.h"
#include "shell_fixture.h"
#include "shell/tray.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

class Tray : public ShellTest {
 protected:
  // EXPECT_TRUE records a failed build but does not stop, and the tray is then dereferenced, so
  // use this only where the tray service is left able to build. The tests that call set_fails call
  // tray::build directly.
  host::fake::FakeTray& build() {
    auto t = tray::build(fake);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return *services.tray->fake_tray("main");
  }
};

TEST_F(Tray, BringForwardRestoresShowsAndFocusesInThatOrder) {
  EXPECT_EQ(tray::bring_forward(fake), nullptr);  // no window: nothing
  auto& w = open_window(false);
  EXPECT_EQ(tray::bring_forward(fake), &w);
  EXPECT_EQ(w.actions(), (Texts{"unminimize", "show", "focus"}));
  EXPECT_TRUE(w.is_visible());
}

TEST_F(Tray, IconMenuAndTooltip) {
  auto& t = build();
  const auto& s = t.settings();
  EXPECT_EQ(s.id, "main");
  EXPECT_EQ(s.tooltip, "sorvi");
  EXPECT_FALSE(s.menu_on_left_click);
  EXPECT_EQ(s.icon_png, bytes(tray::normal_picture()));
  Texts items;
  for (const auto& item : s.menu) {
    ASSERT_TRUE(item);
    // Flattens each entry to id|text, or --- for a separator, so a single comparison pins ids,
    // labels, order and where the separators stand.
    items.push_back(item->is_separator() ? "---" : item->id() + "|" + item->text());
    EXPECT_TRUE(item->is_separator() || item->enabled());
  }
  EXPECT_EQ(items, (Texts{"open|Open sorvi", "capture|Take Screenshot", "---", "settings|Settings",
                          "check-updates|Check for updates", "---", "quit|Quit sorvi"}));
}

TEST_F(Tray, PicturesArePngsOfThirtyTwoPixels) {
  for (auto png : {tray::normal_picture(), tray::saved_picture()}) {
    ASSERT_GT(png.size(), 24u);
    EXPECT_TRUE(host::fake::looks_like_png(bytes(png)));
    // PNG numbers are big-endian: the bytes 0, 0, 0, 32 give 32. The 8-byte signature and the
    // first chunk's 4-byte length and 4-byte type come first, so the IHDR data begins at offset 16
    // with the width and goes on with the height at 20.
    auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
    EXPECT_EQ(be32(16), 32);  // IHDR width
    EXPECT_EQ(be32(20), 32);  // height
    EXPECT_EQ(png[24], 8);    // bit depth
    EXPECT_EQ(png[25], 6);    // RGBA
  }
  EXPECT_NE(bytes(tray::normal_picture()), bytes(tray::saved_picture()));
}

TEST_F(Tray, WithoutATrayTheBuildFails) {
  services.tray->set_fails(true);
  EXPECT_FALSE(tray::build(fake));
  host::fake::FakeHost bare;
  EXPECT_FALSE(tray::build(bare));
}

TEST_F(Tray, WithoutItsTrayTheProgramDoesNotStart) {
  services.tray->set_fails(true);
  auto r = app::setup(fake, {"sorvi"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no notification area");
  host::fake::FakeHost bare;  // nor without a start-at-login service
  EXPECT_FALSE(app::setup(bare, {"sorvi"}));
}

TEST_F(Tray, OnlyALeftButtonReleaseBringsTheWindowForward) {
  auto& w = open_window(false);
  auto& t = build();
  using K = host::TrayEvent::Kind;
  using B = host::MouseButton;
  using S = host::ButtonState;
  // Each of these differs from the accepted click, left, up in at least one field. Actions pile up
  // in the fake window, so one check after the loop covers all six.
  for (auto e : {host::TrayEvent{K::click, B::left, S::down}, host::TrayEvent{K::click, B::right, S::up},
                 host::TrayEvent{K::click, B::right, S::down}, host::TrayEvent{K::double_click, B::left, S::down},
                 host::TrayEvent{K::enter, B::left, S::up}, host::TrayEvent{K::click, B::middle, S::up}})
    t.event(e);
  EXPECT_TRUE(w.actions().empty());
  t.event({K::click, B::left, S::up});
  EXPECT_EQ(w.actions(), (Texts{"unminimize", "show", "focus"}));
}

TEST_F(Tray, MenuItemsOfTheTray) {
  auto& w = open_window(false);
  menu::listen(fake);
  auto& t = build();
  t.pick("open");
  EXPECT_EQ(w.actions(), (Texts{"unminimize", "show", "focus"}));
  EXPECT_TRUE(w.scripts().empty());
  // "settings" reaches the application's menu handler too.
  t.pick("settings");
  EXPECT_EQ(w.scripts(), (Texts{"history.pushState(null, '', \"/settings\"); dispatchEvent(new PopStateEvent('popstate'));"}));
  // Three actions from open and three from settings: 3 + 3 = 6. The settings pick reaches two
  // listeners, yet the window is brought forward once for it.
  EXPECT_EQ(w.actions().size(), 6u);
  EXPECT_FALSE(fake.exit_code());
  w.hide();
  t.pick("quit");
  EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(Tray, SavedNoticeAndItsReset) {
  auto& t = build();
  // At 0 s the first timer is set for 2 s, at 50 ms the second for 2.05 s, and the last advance
  // ends at 3.05 s with both due. The list then holds a single normal picture, so just one of the
  // two timers restored it.
  tray::show_saved(fake, 2s);
  EXPECT_EQ(t.icon(), bytes(tray::saved_picture()));
  fake.advance(50ms);
  tray::show_saved(fake, 2s);  // the first timer now leaves the picture alone
  fake.advance(3s);
  EXPECT_EQ(t.icons(), (std::vector<Bytes>{bytes(tray::saved_picture()), bytes(tray::saved_picture()),
                                           bytes(tray::normal_picture())}));
}

TEST_F(Tray, SetIconIgnoresWhatDoesNotDecodeAndAMissingTray) {
  tray::set_icon(fake, tray::saved_picture());  // no tray yet: nothing
  auto& t = build();
  const std::uint8_t junk[] = {1, 2, 3};
  tray::set_icon(fake, junk);
  // The picture given at build time does not count here: icons() lists later changes, so an empty
  // list shows the junk was dropped.
  EXPECT_TRUE(t.icons().empty());
  tray::set_icon(fake, tray::saved_picture());
  EXPECT_EQ(t.icons().size(), 1u);
}

// ---- menu::handle ---------------------------------------------------------------------------------

class Menu : public ShellTest {};

TEST_F(Menu, IdsAndTheirScripts) {
  struct Case {
    const char* id;
    std::string script;
  } cases[] = {
      {"back", "history.back();"},
      {"forward", "history.forward();"},
      {"reload", "location.reload();"},
      {"add-ref", "dispatchEvent(new Event('sorvi:add'));"},
      {"settings", "history.pushState(null, '', \"/settings\"); dispatchEvent(new PopStateEvent('popstate'));"},
      {"feedback", "history.pushState(null, '', \"/requests\"); dispatchEvent(new PopStateEvent('popstate'));"},
      {"changelog", "history.pushState(null, '', \"/changelog\"); dispatchEvent(new PopStateEvent('popstate'));"},
  };
  auto& w = open_window(false);
  for (const auto& c : cases) {
    // The window is shared by all cases and its actions accumulate, so remember the count and
    // compare just the tail this id added.
    auto before = w.actions().size();
    menu::handle(fake, c.id);
    ASSERT_FALSE(w.scripts().empty()) << c.id;
    EXPECT_EQ(w.scripts().back(), c.script) << c.id;
    auto a = w.actions();
    EXPECT_EQ(Texts(a.begin() + static_cast<long>(before), a.end()), (Texts{"unminimize", "show", "focus"})) << c.id;
  }
}

TEST_F(Menu, UnknownAndTrayOnlyIdsDoNothing) {
  auto& w = open_window(false);
  // Matching is exact: a capital or a trailing space makes an id unknown. The last three are real
  // entries of the tray's menu, which menu::handle leaves to the tray.
  for (const char* id : {"Settings", "settings ", "", "open", "quit", "capture"})
    menu::handle(fake, id);
  EXPECT_TRUE(w.scripts().empty());
  EXPECT_TRUE(w.actions().empty());
  EXPECT_FALSE(fake.exit_code());
}

TEST_F(Menu, WithoutAWindowNothingHappens) {
  menu::handle(fake, "settings");
  EXPECT_EQ(fake.window("main"), nullptr);
}

TEST(MenuScript, PathsAreJavaScriptStringLiterals) {
  // The literal is delimited by double quotes, so the one inside the path must be escaped or it
  // would end the string early. The single quote and the closing tag pass through unchanged.
  EXPECT_EQ(menu::navigation_script("/a\"b'</script>"),
            "history.pushState(null, '', \"/a\\\"b'</script>\"); dispatchEvent(new PopStateEvent('popstate'));");
}

TEST(Accelerator, ReadableLabels) {
  EXPECT_EQ(host::accelerator_label("Alt+Shift+KeyT"), "Alt+Shift+T");
  EXPECT_EQ(host::accelerator_label("CommandOrControl+Digit1"), "CommandOrControl+1");
  EXPECT_EQ(host::accelerator_label("Ctrl+F5"), "Ctrl+F5");
  // The key here is the plus sign itself, so a plain split at every + would lose it.
  EXPECT_EQ(host::accelerator_label("Ctrl++"), "Ctrl++");
  EXPECT_EQ(host::accelerator_label("Keyboard"), "Keyboard");
}

// The keys a desktop's menu lists for an accelerator: modifiers in one order, whatever the text's.
TEST(Accelerator, KeysForADesktopMenu) {
  using Keys = std::vector<std::string>;
  // Ctrl and CommandOrControl both come out as Control, Meta as Super. A repeated modifier or an
  // unknown one voids the whole accelerator: the answer is an empty list, not the parts that were
  // understood.
  struct Case {
    const char* accelerator;
    Keys keys;
  } cases[] = {
      {"Alt+Shift+KeyT", {"Alt", "Shift", "T"}},
      {"Shift+CommandOrControl+Digit1", {"Control", "Shift", "1"}},
      {"Super+Ctrl+F5", {"Control", "Super", "F5"}},
      {"Meta+Space", {"Super", "Space"}},
      {"Alt+Alt+KeyT", {}},
      {"Nonsense+KeyT", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(host::accelerator_keys(c.accelerator), c.keys) << c.accelerator;
}

TEST(MenuItemChanges, ListenerSeesNewAccelerator) {
  host::MenuItem item("capture", "Take Screenshot", "Alt+KeyS");
  std::optional<std::string> seen;
  // The listener reads the value back from the item, so set_accelerator has to store the new one
  // before it calls out.
  item.on_change([&] { seen = item.accelerator(); });
  item.set_accelerator(std::nullopt);
  EXPECT_EQ(seen, std::nullopt);
  item.set_accelerator("Alt+KeyX");
  EXPECT_EQ(seen, "Alt+KeyX");
}

}  // namespace
