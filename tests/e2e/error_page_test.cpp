// The application's address cannot be reached: the window shows the host's own error page, which
// waits for the user, and its "Try again" loads the application once it answers.
#include <gtest/gtest.h>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

TEST(ErrorPage, TryAgainLoadsTheApplicationOnceReachable) {
  e2e::Xvfb x;
  e2e::Home home;
  e2e::Program program(home, x);  // nothing listens on the origin's port yet
  ASSERT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const std::vector<e2e::XWindow>& w) {
    return w.size() == 1 && w[0].viewable;
  }));
  // The failed load has happened (the port refuses at once) and the error page is up by now.
  std::this_thread::sleep_for(2s);
  e2e::screenshot(x.display(), std::filesystem::path(SORVI_BINARY_DIR) / "e2e-error-page.png");

  e2e::Server server;
  server.page("/", "<!doctype html><script>fetch('/report', { method: 'POST', body: JSON.stringify({ step: "
                   "'loaded', desktop: window.__SORVI_DESKTOP__ === true, bridge: typeof window.__sorvi }) });</script>");
  // The page does not try again on its own.
  EXPECT_FALSE(server.report("loaded", 2s));
  EXPECT_TRUE(server.requested_paths().empty());

  // "Try again" has the focus; the user presses Enter (again, while the machine is slow).
  auto window = e2e::windows_titled(x.display(), "sorvi").at(0).id;
  std::optional<util::Json> loaded;
  for (int i = 0; i < 15 && !loaded; ++i) {
    e2e::press_key(x.display(), window, "Return");
    loaded = server.report("loaded", 2s);
  }
  ASSERT_TRUE(loaded) << program.stderr_text();
  EXPECT_EQ((*loaded)["desktop"], true);
  EXPECT_EQ((*loaded)["bridge"], "object");
  EXPECT_TRUE(program.running());
}

}  // namespace
