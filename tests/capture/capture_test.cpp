// The capture flow: one capture at a time, the shortcut's press and release, the screenshot's name
// and save folder, and the delivery watch with a short injected delay on the fake host's clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "capture/capture.h"
#include "support/eventually.h"
#include "host/fake/fake_host.h"
#include "host/screen.h"
#include "host/fake/fake_shortcuts.h"
#include "shell/menu.h"
#include "capture/preferences.h"
#include "shell/tray.h"

using namespace std::chrono_literals;

namespace {

// A gate the fake picker waits at, so a test can hold a capture open.
struct Gate {
  // Guards open and picks, which the picker's thread and the test's thread both use.
  std::mutex m;
  std::condition_variable cv;
  // Nothing sets this back to false, so after one release later pickers pass straight through.
  bool open = false;
  int picks = 0;
  void release() {
    std::lock_guard l(m);
    // Set under the lock, so a picker between its check and its wait cannot miss the notification.
    open = true;
    cv.notify_all();
  }
};

using test::eventually;

// Fixture with a fake host and hooks that record what the capture flow does. Each test adjusts the
// fields first and then calls capture::plugin itself. The hooks point back into the fixture, so no
// capture may outlive it.
class Capture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(busy());
    // The explicit template argument names the interface, not the fake's own type.
    host.manage<host::Shortcuts>(shortcuts);
    host.manage(std::make_shared<preferences::Preferences>(preferences::Values{}));
    hooks.pick = [this](host::Host&) -> util::Result<std::optional<std::vector<std::uint8_t>>> {
      std::unique_lock l(gate.m);
      ++gate.picks;
      // Waiting gives up the mutex, so a test can read picks while the picker is held. picks is
      // raised before the wait, which makes it the sign that the picker has opened.
      gate.cv.wait(l, [this] { return gate.open; });
      // An error wins over a cancel. Both fields are plain and read on the picker's thread, so
      // tests change them only while no capture runs.
      if (!pick_error.empty()) return util::fail(pick_error);
      // An empty optional inside a successful result means that the user cancelled.
      if (cancel) return std::optional<std::vector<std::uint8_t>>();
      return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    };
    hooks.hand_over = [this](host::Host&, capture::Shot s) {
      std::lock_guard l(m);
      shots.push_back(std::move(s));
    };
    hooks.bring_forward = [this](host::Host&) { ++forwarded; };
    hooks.show_saved = [this](host::Host&) { ++saved; };
    hooks.stamp = [] { return std::string("2026-03-04 at 09.05.07"); };
    // Counted on the fake clock: the tests' 50ms step falls short of it, while 200ms and 300ms go
    // past it.
    hooks.watch = 100ms;
  }
  // Waits for a running capture to end before the members its hooks use are destroyed. A test that
  // starts one must therefore open the gate.
  void TearDown() override { EXPECT_TRUE(eventually([this] { return !busy(); })); }

  bool busy() { return capture::flow(host)->busy.load(); }
  std::uint64_t waiting() { return capture::flow(host)->waiting.load(); }

  std::size_t shot_count() {
    std::lock_guard l(m);
    return shots.size();
  }

  host::fake::FakeHost host;
  std::shared_ptr<host::fake::FakeShortcuts> shortcuts = std::make_shared<host::fake::FakeShortcuts>();
  capture::Hooks hooks;
  Gate gate;
  std::string pick_error;
  bool cancel = false;
  std::mutex m;
  std::vector<capture::Shot> shots;
  // Atomic because the hooks may run on another thread than the test that reads the counts.
  std::atomic<int> forwarded{0}, saved{0};
};

TEST(FileName, FromTheStamp) {
  EXPECT_EQ(capture::file_name("2026-03-04 at 09.05.07"), "Screenshot 2026-03-04 at 09.05.07.png");
}

TEST_F(Capture, OneAtATimeAndTheReleaseStartsNothing) {
  capture::plugin(host, hooks);
  host::Accelerator key{host::modifier_alt | host::modifier_shift, "KeyT"};
  shortcuts->press(key, host::KeyState::released);
  // Real time for a wrongly started capture to show itself; the gate is closed, so it would still
  // be busy at the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(busy());
  shortcuts->press(key, host::KeyState::pressed);
  shortcuts->press(key, host::KeyState::pressed);  // ignored: the picker is open
  ASSERT_TRUE(eventually([&] { std::lock_guard l(gate.m); return gate.picks == 1; }));
  EXPECT_TRUE(busy());
  gate.release();
  // A press while busy is dropped, so the next one has to wait for this.
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  EXPECT_EQ(shot_count(), 1u);
  // After delivery a new press opens a new picker.
  shortcuts->press(key, host::KeyState::pressed);
  ASSERT_TRUE(eventually([&] { return shot_count() == 2; }));
  std::lock_guard l(gate.m);
  // Three presses but two picks: the one made while the picker was open was neither run nor
  // queued.
  EXPECT_EQ(gate.picks, 2);
}

// A screen that waits on the desktop (its permission dialog) for the capture that runs.
struct WaitingScreen : host::Screen {
  // Empty at first, so the first dropped request prints nothing; the two after it is set print one
  // line each.
  std::string why;
  // The fixture's pick hook replaces the real picker, so these overrides only satisfy the
  // interface; waiting_for is the one that matters.
  util::Result<host::Rect> virtual_screen() override { return util::fail("unused"); }
  util::Result<std::vector<std::uint8_t>> copy(const host::Rect&) override { return util::fail("unused"); }
  std::vector<host::Rect> windows() override { return {}; }
  std::vector<host::Rect> monitors() override { return {}; }
  util::Result<void> run_overlay(const host::Rect&, host::OverlayClient&) override { return util::fail("unused"); }
  std::string waiting_for() override { return why; }
};

// A request dropped while one runs says why when the running one waits on the desktop, and only then.
TEST_F(Capture, ARequestWhileTheDesktopIsAskedSaysSo) {
  auto screen = std::make_shared<WaitingScreen>();
  host.manage<host::Screen>(screen);
  capture::plugin(host, hooks);
  capture::start(host);
  // The first capture must be held at the gate before the next requests, or they might not be the
  // ones dropped.
  ASSERT_TRUE(eventually([&] { std::lock_guard l(gate.m); return gate.picks == 1; }));
  testing::internal::CaptureStderr();
  capture::start(host);  // the user picks: nothing to say
  screen->why = "the desktop asks whether programs may take screenshots";
  capture::start(host);
  capture::start_from_tray(host);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Take Screenshot: the desktop asks whether programs may take screenshots\n"
            "Take Screenshot: the desktop asks whether programs may take screenshots\n");
  gate.release();
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  std::lock_guard l(gate.m);
  EXPECT_EQ(gate.picks, 1);
}

TEST_F(Capture, WithoutASaveFolderNoWatchStarts) {
  // Opened in advance, so the picker returns without waiting.
  gate.release();
  capture::plugin(host, hooks);
  // The flow's counter is compared with its earlier value, so the test does not depend on where it
  // starts.
  auto before = waiting();
  capture::start(host);
  ASSERT_TRUE(eventually([&] { return shot_count() == 1; }));
  EXPECT_EQ(shots[0].name, "Screenshot 2026-03-04 at 09.05.07.png");
  EXPECT_EQ(shots[0].mime, "image/png");
  EXPECT_EQ(shots[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(shots[0].save_to);
  // Twice the watch's length, so a watch started by mistake would have fired.
  host.advance(200ms);
  EXPECT_EQ(waiting(), before);
  EXPECT_EQ(forwarded.load(), 0);
}

TEST_F(Capture, CancelAndErrorsLeaveNoFileAndClearTheFlag) {
  gate.release();
  cancel = true;
  capture::plugin(host, hooks);
  capture::start(host);
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  // Changed only after busy clears, when the cancelled capture no longer reads it.
  cancel = false;
  pick_error = "the screen cannot be read";
  testing::internal::CaptureStderr();
  capture::start(host);
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  // Leaves a moment for a message printed just after busy clears.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "screenshot failed: the screen cannot be read\n");
  // Covers both runs: neither the cancel nor the error handed over a shot.
  EXPECT_EQ(shot_count(), 0u);
}

TEST_F(Capture, TheSaveFolderIsReadAtDeliveryAndTheWatchBringsTheWindowForward) {
  capture::plugin(host, hooks);
  capture::start(host);
  ASSERT_TRUE(eventually([&] { std::lock_guard l(gate.m); return gate.picks == 1; }));
  // Changed while the picker is open: that capture takes it.
  host.try_state<preferences::Preferences>()->change([](preferences::Values& v) { v.save_to = "/home/me/Shots"; });
  gate.release();
  ASSERT_TRUE(eventually([&] { return shot_count() == 1; }));
  EXPECT_EQ(shots[0].save_to, std::optional<std::string>("/home/me/Shots"));
  EXPECT_EQ(forwarded.load(), 0);
  // Exactly the watch's length is enough to fire it.
  host.advance(hooks.watch);
  EXPECT_EQ(forwarded.load(), 1);
}

TEST_F(Capture, AnAnswerOrALaterDeliveryStopsEarlierWatches) {
  host.try_state<preferences::Preferences>()->change([](preferences::Values& v) { v.save_to = ""; });
  capture::plugin(host, hooks);
  // Saved: the tray's notice, no window.
  capture::deliver(host, {1});
  // The answer ends the watch that deliver began, so going past its end below brings no window
  // forward.
  capture::capture_saved(host);
  EXPECT_EQ(saved.load(), 1);
  host.advance(200ms);
  EXPECT_EQ(forwarded.load(), 0);
  // Two deliveries without answers: only the second's watch brings the window forward.
  capture::deliver(host, {1});
  // The first watch would end at 100ms and the second, begun at 50ms, at 150ms. The 300ms step
  // passes both, so a count of one shows that the second delivery stopped the first watch.
  host.advance(50ms);
  capture::deliver(host, {2});
  host.advance(300ms);
  EXPECT_EQ(forwarded.load(), 1);
  // Failed: the window at once.
  capture::capture_failed(host);
  // The count rises from 1 to 2 without moving the clock, so a failure does not wait for a watch.
  EXPECT_EQ(forwarded.load(), 2);
}

TEST_F(Capture, TheMenuStartsACaptureAtOnceAndTheTrayItemAfterItsDelay) {
  gate.release();
  capture::plugin(host, hooks);
  menu::handle(host, "take-screenshot");
  ASSERT_TRUE(eventually([&] { return shot_count() == 1; }));
  // The shot is handed over before busy is sure to be clear, and a tray request made too early
  // would be dropped.
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  tray::on_tray_menu(host, "capture");
  // The flow is taken at the click, not when the delay ends, so other requests are shut out
  // meanwhile.
  EXPECT_TRUE(busy());
  // Not before its delay.
  host.advance(capture::tray_delay - 1ns);
  // One nanosecond short of the delay there is still only the menu's shot; the last nanosecond
  // lets the tray's capture run.
  EXPECT_EQ(shot_count(), 1u);
  host.advance(1ns);
  ASSERT_TRUE(eventually([&] { return shot_count() == 2; }));
}

}  // namespace
