// Start-up choices, the main window's navigation rules and event handling, on the fake host.
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/inbox.h"
#include "shell/sign_in.h"
#include "config/configuration.h"
#include "host/fake/fake_host.h"
#include "host/fake/fake_services.h"

using util::Json;

namespace {

// Parses a test address and reports an unparsable one under its own text. The check is non-fatal
// and an empty Url comes back, so the remaining rows of a table still run.
util::url::Url url(std::string_view text) {
  auto u = util::url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : util::url::Url{};
}

// The choice rests on the second entry alone, compared byte for byte. "mcp" followed by further
// arguments still selects the agent server, while "MCP", "mcp " with its trailing space and "mcp"
// in third place all open the window. The last row has no program name either, so the choice must
// check the length before it looks at the second entry.
TEST(RunMode, OnlyAnExactFirstArgumentSelectsTheAgentServer) {
  struct Case {
    std::vector<std::string> args;
    app::RunMode mode;
  } cases[] = {
      {{"sorvi", "mcp"}, app::RunMode::agent_server},
      {{"sorvi", "mcp", "--at-login", "x"}, app::RunMode::agent_server},
      {{"sorvi", "MCP"}, app::RunMode::windowed},
      {{"sorvi", "mcp "}, app::RunMode::windowed},
      {{"sorvi", "--at-login", "mcp"}, app::RunMode::windowed},
      {{"sorvi"}, app::RunMode::windowed},
      {{}, app::RunMode::windowed},
  };
  for (const auto& c : cases) EXPECT_EQ(app::choose_run_mode(c.args), c.mode) << testing::PrintToString(c.args);
}

TEST(IsApp, SameOriginOnly) {
  auto home = url("https://sorvi.app/");
  struct Case {
    const char* url;
    bool app;
  } cases[] = {
      {"https://sorvi.app/library?q=1#x", true},
      {"https://sorvi.app:443/", true},
      {"https://user:pw@sorvi.app/", true},
      {"https://SORVI.app/", true},
      {"http://sorvi.app/", false},
      {"https://sorvi.app:8443/", false},
      {"https://www.sorvi.app/", false},
      {"https://sorvi.app.evil.net/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::is_app(url(c.url), home), c.app) << c.url;
}

// Two questions decide a route: is the origin the home origin, and if so, is the path exactly
// "/desktop/sign-in". Query and fragment do not count, but a trailing slash or a capital S makes
// the address an ordinary page that loads. The same path over http has another origin, so it goes
// to the browser and starts no sign-in.
TEST(NavigationPolicy, Routes) {
  auto home = url("https://sorvi.app/");
  struct Case {
    const char* url;
    app::Route route;
  } cases[] = {
      {"https://sorvi.app/desktop/sign-in", app::Route::sign_in},
      {"https://sorvi.app/desktop/sign-in?return=/library&x=1", app::Route::sign_in},
      {"https://sorvi.app/desktop/sign-in#top", app::Route::sign_in},
      {"https://sorvi.app/desktop/sign-in/", app::Route::load},
      {"https://sorvi.app/desktop/Sign-in", app::Route::load},
      {"https://sorvi.app/", app::Route::load},
      {"https://sorvi.app/library/refs/1", app::Route::load},
      {"http://sorvi.app/desktop/sign-in", app::Route::open_in_browser},
      {"https://sorvi.app:444/", app::Route::open_in_browser},
      {"https://example.com/", app::Route::open_in_browser},
      {"about:blank", app::Route::load},
      {"about:srcdoc", app::Route::load},
      {"mailto:someone@example.com", app::Route::open_in_browser},
      {"ssh://host.example/", app::Route::open_in_browser},
      {"not a url", app::Route::drop},
      // Never handed to a system handler: the program's own schemes, local files, inline documents.
      {"sorvi://auth?code=x", app::Route::drop},
      {"SORVI://auth?code=x", app::Route::drop},
      {"sorvi-media://localhost/x/media.png", app::Route::drop},
      {"file:///etc/passwd", app::Route::drop},
      {"data:text/html,hello", app::Route::drop},
  };
  for (const auto& c : cases) EXPECT_EQ(app::route(c.url, home), c.route) << c.url;
}

// ---- The main window on the fake host ----------------------------------------------------------

class MainWindow : public testing::Test {
 protected:
  // Goes through start-up by hand: services first, then the shared state, the single-instance
  // claim and finally setup(). The claim also hands over app::on_second_launch, which the tests
  // that call second_launch() depend on. The return type is void because the ASSERT_ macros return
  // without a value.
  void start(std::vector<std::string> args = {"sorvi"}) {
    host::fake::add_fake_services(fake);
    fake.manage(std::make_shared<sign_in::Pending>());
    fake.manage(std::make_shared<inbox::Inbox>());
    // A failed claim is mapped to not_taken, so an error shows up as an ordinary mismatch with
    // `first` and no missing value is read.
    ASSERT_EQ(fake.single_instance(args, &app::on_second_launch).value_or(host::Instance::not_taken), host::Instance::first);
    ASSERT_TRUE(app::setup(fake, args));
    window = fake.fake_window("main");
    ASSERT_NE(window, nullptr);
  }
  host::fake::FakeHost fake;
  // Null until start() has run, so each test calls start() before it touches the window.
  host::fake::FakeWindow* window = nullptr;
};

// The window's address and the href of the stored Home are both compared with the configured base
// address as text. That address must therefore already be in serialised form, including its
// closing slash, which other tests rely on when they append "library" directly.
TEST_F(MainWindow, SettingsAndHome) {
  start();
  const auto& s = window->settings();
  EXPECT_EQ(s.title, "sorvi");
  EXPECT_EQ(s.inner_size, (host::Size{1280, 840}));
  EXPECT_EQ(s.min_inner_size, (host::Size{720, 520}));
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.init_script, "window.__SORVI_DESKTOP__ = true;");
  EXPECT_EQ(s.url, config::web_app_base_address());
  auto home = fake.try_state<updates::Home>();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->url.href(), config::web_app_base_address());
}

// Looks at the settings the window was built with and at its state after setup. A window that was
// built hidden but shown by a later start-up step would fail the second check.
TEST_F(MainWindow, StartedAtLoginIsHidden) {
  start({"sorvi", "--at-login"});
  EXPECT_FALSE(window->settings().visible);
  EXPECT_FALSE(window->is_visible());
}

// Five navigations, two allowed and three denied, and each denied one hands exactly one address to
// the opener. The sign-in page is denied although it is on the home origin, because that step
// continues in the browser.
TEST_F(MainWindow, OtherOriginsGoToTheBrowserAndTheWindowStays) {
  start();
  std::string base = config::web_app_base_address();
  EXPECT_EQ(fake.navigate("main", base + "library"), host::Navigation::allow);
  EXPECT_EQ(fake.navigate("main", "https://example.com/a?b"), host::Navigation::deny);
  EXPECT_EQ(fake.navigate("main", "mailto:a@example.com"), host::Navigation::deny);
  EXPECT_EQ(fake.navigate("main", base + "desktop/sign-in?x=1"), host::Navigation::deny);
  EXPECT_EQ(fake.navigate("main", "about:blank"), host::Navigation::allow);
  auto opened = fake.opened_urls();
  // Fatal on purpose: the iterator range and opened[2] below need three entries.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(opened.begin(), opened.begin() + 2),
            (std::vector<std::string>{"https://example.com/a?b", "mailto:a@example.com"}));
  // Only the start is compared, as the challenge text itself is not known here. "?challenge="
  // directly after the path also shows that the requested "?x=1" was not passed on as it stood.
  EXPECT_TRUE(opened[2].starts_with(base + "desktop/sign-in?challenge=")) << opened[2];  // the sign-in hand-off
}

// The answer to a navigation must not depend on whether the browser opened. If a failed opener led
// to `allow`, the foreign page would load in the main window.
TEST_F(MainWindow, OpenerFailureStillDenies) {
  start();
  fake.set_open_fails(true);
  EXPECT_EQ(fake.navigate("main", "https://example.com/"), host::Navigation::deny);
}

// Navigating to this same kind of address is allowed in the main window. A request for a new
// window differs: it goes to the opener even for the home origin.
TEST_F(MainWindow, NewWindowsOpenInTheBrowserEvenForTheApplication) {
  start();
  std::string own = config::web_app_base_address() + "x";
  fake.new_window("main", {own, "_blank"});
  EXPECT_EQ(fake.opened_urls(), std::vector<std::string>{own});
  EXPECT_EQ(fake.window("other"), nullptr);
}

// The opener gets each address as the URL standard serialises it; what does not parse opens nothing.
TEST_F(MainWindow, TheOpenerGetsTheSerialisedAddress) {
  start();
  struct Case {
    const char* url;
    bool new_window;
    std::vector<std::string> opened;
  } cases[] = {
      {"HTTPS://Example.COM/a b?q=1", false, {"https://example.com/a%20b?q=1"}},
      {"HTTPS://Example.COM/a b?q=1", true, {"https://example.com/a%20b?q=1"}},
      {"MAILTO:Someone@Example.com", false, {"mailto:Someone@Example.com"}},
      {"not a url", false, {}},
      {"not a url", true, {}},
      {"", true, {}},
      {"sorvi://auth?code=x", false, {}},
      {"sorvi://auth?code=x", true, {}},
      {"file:///etc/passwd", true, {}},
      {"data:text/html,hello", true, {}},
  };
  for (const auto& c : cases) {
    // The fake keeps its list of opened addresses across the loop. Remembering the length first
    // lets each row compare only the entries it added, which is an empty list for a dropped
    // address.
    auto before = fake.opened_urls().size();
    if (c.new_window) {
      fake.new_window("main", {c.url, "_blank"});
    } else {
      EXPECT_EQ(fake.navigate("main", c.url), host::Navigation::deny) << c.url;
    }
    auto opened = fake.opened_urls();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(before), opened.end()), c.opened)
        << c.url << (c.new_window ? " (new window)" : "");
  }
}

TEST_F(MainWindow, CloseHidesAndSecondLaunchBringsItBack) {
  start();
  fake.window_event("main", host::WindowEvent::close_requested);
  EXPECT_FALSE(window->is_visible());
  // The exit code is optional, so this checks that no exit was requested. A requested exit with
  // code 0 would count as true and fail.
  EXPECT_FALSE(fake.exit_code());
  fake.second_launch({{"sorvi", "picture.png"}, "/home/u"});
  EXPECT_TRUE(window->is_visible());
  auto actions = window->actions();
  ASSERT_GE(actions.size(), 3u);
  // Compares just the last three actions, as start-up and closing may have recorded others before
  // them. The order is part of the check: the window is restored and shown before it takes the
  // focus.
  EXPECT_EQ(std::vector<std::string>(actions.end() - 3, actions.end()),
            (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// Where the desktop shows no tray, closing the window is the way out.
TEST_F(MainWindow, WithoutAShownTrayCloseQuits) {
  start();
  auto services = fake.try_state<host::TrayService>();
  ASSERT_TRUE(services);
  // The service returns the general tray type. The cast is valid because start() installed the
  // fake services, and set_shown() exists on the fake.
  auto* t = static_cast<host::fake::FakeTray*>(services->tray("main"));
  ASSERT_NE(t, nullptr);
  // Changed after start-up, so the close handler has to ask for the tray's state when the window
  // closes and cannot rely on what setup saw.
  t->set_shown(false);
  fake.window_event("main", host::WindowEvent::close_requested);
  EXPECT_EQ(fake.exit_code(), 0);
}

// Four launches yield one payload, a JSON list holding the link. The second launch has an extra
// argument, the third a scheme that is not the program's own, and the fourth a byte that cannot
// occur in UTF-8.
TEST_F(MainWindow, DeepLinksOfASecondLaunchReachTheListeners) {
  start();
  std::vector<std::string> payloads;
  fake.on_deep_link([&](host::Host&, const std::string& p) { payloads.push_back(p); });
  fake.second_launch({{"sorvi", "sorvi://auth?code=abc"}, "/"});
  fake.second_launch({{"sorvi", "sorvi://auth?code=abc", "more"}, "/"});
  fake.second_launch({{"sorvi", "https://sorvi.app/"}, "/"});
  // Capture begins just before the fourth launch, so the exact comparison covers the output of
  // that launch alone.
  testing::internal::CaptureStderr();
  fake.second_launch({{"sorvi", "sorvi://auth?code=\xff"}, "/"});  // bytes, not text: no listener
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deep link ignored: it is not valid UTF-8\n");
  EXPECT_EQ(payloads, std::vector<std::string>{R"(["sorvi://auth?code=abc"])"});
}

TEST_F(MainWindow, DeepLinkPayloadsAreReadAsAWhole) {
  start();
  auto home = url(config::web_app_base_address());
  auto pending = fake.try_state<sign_in::Pending>();
  ASSERT_TRUE(pending);
  struct Case {
    const char* payload;
    bool signs_in;
  } cases[] = {
      {R"(["sorvi://auth?code=abc"])", true},
      {R"(["sorvi://other", "sorvi://auth?code=abc"])", true},
      {R"(["not a url", "sorvi://auth?code=abc"])", false},
      {R"(["sorvi://auth?code=abc", 5])", false},
      {R"({"url": "sorvi://auth?code=abc"})", false},
      {"sorvi://auth?code=abc", false},
  };
  for (const auto& c : cases) {
    // Gives each row its own pending sign-in, so an earlier row that used one up cannot make a
    // later one fail. The take() at the end of the loop removes what a refused payload leaves
    // behind.
    pending->store({"verifier", "/"});
    auto before = window->actions().size();
    app::on_deep_link(fake, home, c.payload);
    // Runs the work still queued on the fake before the actions are read. Otherwise a late
    // navigation could be missed here and be counted for the next row.
    fake.drain();
    auto actions = window->actions();
    bool navigated = std::any_of(actions.begin() + static_cast<std::ptrdiff_t>(before), actions.end(),
                                 [](const std::string& a) { return a.starts_with("navigate "); });
    EXPECT_EQ(navigated, c.signs_in) << c.payload;
    (void)pending->take();
  }
}

TEST(DeepLinks, ExactlyOneUrlOfAConfiguredScheme) {
  std::vector<std::string> schemes{"sorvi"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  } cases[] = {
      {{"sorvi", "sorvi://auth?code=1"}, {"sorvi://auth?code=1"}},
      {{"sorvi", "SORVI://auth"}, {"SORVI://auth"}},  // schemes are case-insensitive in URLs
      {{"sorvi", "sorvi://auth", "x"}, {}},
      {{"sorvi"}, {}},
      {{"sorvi", "other://auth"}, {}},
      {{"sorvi", "sorvi"}, {}},
      {{"sorvi", "/tmp/sorvi:x.png"}, {}},
      {{"sorvi", "sorvi://auth?code=\xff"}, {}},  // launch arguments are bytes; links are text
      {{"sorvi", "sorvi://auth?code=\xc3\xa4"}, {"sorvi://auth?code=\xc3\xa4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(host::deep_links(c.args, schemes), c.links) << testing::PrintToString(c.args);
}

// ---- run() on the fake host -----------------------------------------------------------------------

TEST(Run, FirstInstanceBuildsTheWindowBehindThePermissionCheck) {
  // Unlike start(), this adds only the services, because run() registers the shared state itself.
  host::fake::FakeHost fake;
  host::fake::add_fake_services(fake);
  EXPECT_EQ(app::run(fake, {"sorvi", "--at-login"}), 0);
  auto* w = fake.fake_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->is_visible());
  ASSERT_TRUE(fake.default_window_icon());
  EXPECT_EQ(fake.default_window_icon()->width, 32);
  // Four bytes for each pixel, so 32 by 32 gives 4096.
  EXPECT_EQ(fake.default_window_icon()->rgba.size(), 32u * 32u * 4u);
  // The handler and the table are in place: an own page reaches the handler, another origin not.
  auto own = fake.call("preferences", Json::object(), config::web_app_base_address());
  EXPECT_EQ(fake.wait(own).value["defaultShortcut"], "Alt+Shift+KeyT");
  auto other = fake.call("library_info", Json::object(), "https://example.com/");
  EXPECT_EQ(fake.wait(other).value, "Command library_info not allowed by ACL");
}

TEST(Run, SecondInstanceHandsOverAndEnds) {
  host::fake::FakeHost fake;
  // No fake services were added. run() must therefore settle the hand-over before it reaches the
  // steps that need them, or it could not return 0 here.
  fake.set_other_instance_running(true);
  EXPECT_EQ(app::run(fake, {"sorvi", "a.png"}), 0);
  EXPECT_EQ(fake.window("main"), nullptr);
  ASSERT_EQ(fake.forwarded().size(), 1u);
  EXPECT_EQ(fake.forwarded()[0].args, (std::vector<std::string>{"sorvi", "a.png"}));
}

// The running instance holds the lock but takes no launch: this one ends with 1, never a window.
TEST(Run, AnInstanceThatDoesNotTakeTheLaunchEndsThisOneWithOne) {
  host::fake::FakeHost fake;
  host::fake::add_fake_services(fake);
  fake.set_other_instance_stuck(true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::run(fake, {"sorvi", "a.png"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(app::not_taken_text) + "\n");
  EXPECT_EQ(fake.window("main"), nullptr);
  // A missing Inbox shows that run() gave up before registering any shared state, not merely
  // before building the window.
  EXPECT_FALSE(fake.try_state<inbox::Inbox>());
}

// A launch that is too long to hand over, or a lock that cannot be checked, ends with 1 and its own
// line: never a window, never a second instance.
TEST(Run, ALaunchThatCannotBeHandedOverOrLockedEndsWithOne) {
  // The two rows fail in different ways. too_large is a successful answer with its own fixed text,
  // whereas the second is an error whose message run() places between "single instance: " and ";
  // not starting".
  struct Case {
    util::Result<host::Instance> answer;
    std::string line;
  } cases[] = {
      {host::Instance::too_large, std::string(app::too_large_text) + "\n"},
      {util::fail("/home/u/.cache/app.sorvi.desktop-instance belongs to another user"),
       "single instance: /home/u/.cache/app.sorvi.desktop-instance belongs to another user; not starting\n"},
  };
  for (const auto& c : cases) {
    host::fake::FakeHost fake;
    host::fake::add_fake_services(fake);
    fake.set_single_instance_answer(c.answer);
    testing::internal::CaptureStderr();
    EXPECT_EQ(app::run(fake, {"sorvi", "a.png"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(fake.window("main"), nullptr);
    EXPECT_FALSE(fake.try_state<inbox::Inbox>());
  }
}

// A first launch whose link is not UTF-8 starts, and the link reaches nothing.
TEST(Run, AFirstLaunchWithALinkThatIsNotTextStarts) {
  host::fake::FakeHost fake;
  host::fake::add_fake_services(fake);
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::run(fake, {"sorvi", "sorvi://auth?code=\xff"}), 0);
  // Only the beginning is compared, since start-up goes on after the message and may print more.
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("deep link ignored: it is not valid UTF-8\n"));
  EXPECT_NE(fake.window("main"), nullptr);
}

// The shared state objects are registered once: finding one already there is a start-up fault.
TEST(RunDeathTest, AStateRegisteredTwiceAborts) {
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // plain fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The host is created inside the statement, so it lives and dies in the child. The Inbox added
  // by hand is the first registration, and the one in run() is the second that aborts.
  EXPECT_DEATH(
      {
        host::fake::FakeHost fake;
        host::fake::add_fake_services(fake);
        fake.manage(std::make_shared<inbox::Inbox>());
        app::run(fake, {"sorvi"});
      },
      "shared state registered twice");
}

// A failed start-at-login registration or tray ends start-up; the later steps do not run.
TEST(Run, SetupErrorsEndStartUp) {
  // `window_built` tells how far start-up got before it failed. `tray_fails` has a meaning only in
  // the row with services, as there is no tray to configure otherwise.
  struct Case {
    bool services;
    bool tray_fails;
    bool window_built;
  } cases[] = {
      {false, false, false},  // no start-at-login service: before the window
      {true, true, true},     // the tray comes after the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.services ? "tray fails" : "no services");
    host::fake::FakeHost fake;
    if (c.services) host::fake::add_fake_services(fake).tray->set_fails(c.tray_fails);
    // 101 is what run() returns when setup fails, distinct from the 1 of a launch that could not
    // be handed over.
    EXPECT_EQ(app::run(fake, {"sorvi"}), 101);
    EXPECT_EQ(fake.window("main") != nullptr, c.window_built);
    EXPECT_FALSE(fake.try_state<updates::Focus>());  // the update watcher never started
  }
}

// ---- The permission check with the program's own table ------------------------------------------

TEST(Permission, BuiltInTable) {
  auto context = config::build_application_context({}, {32, 32});
  ASSERT_TRUE(context);
  // The context moves into a shared constant object, because the returned check is called long
  // after this statement and has to keep the context alive.
  auto allowed = app::permission_of(std::make_shared<const config::ApplicationContext>(std::move(*context)));
  std::string own = config::web_app_base_address() + "library";
  // Command name, window and page must all match. "Library_info" fails on its capital, "other" on
  // the window, and an empty page address is refused. The loopback page may call library_info but
  // not plugin:event|listen, so permission is given by command as well as by page. The e2e_echo
  // row takes its expectation from is_extra() and thus holds with or without that command.
  struct Case {
    const char* command;
    const char* window;
    std::string page;
    bool allowed;
  } cases[] = {
      {"library_info", "main", own, true},
      {"plugin:window|start_dragging", "main", own, true},
      {"plugin:window|close", "main", own, false},
      {"Library_info", "main", own, false},
      {"library_info", "other", own, false},
      {"library_info", "main", "http://127.0.0.1:9999/x", true},
      {"plugin:event|listen", "main", "http://127.0.0.1:9999/x", false},
      {"library_info", "main", "https://example.com/", false},
      {"library_info", "main", "", false},
      {"e2e_echo", "main", own, app::commands::is_extra("e2e_echo")},
  };
  // Twice over, the second time backwards: a decision kept for one page or window never answers
  // for another.
  for (const auto& c : cases) EXPECT_EQ(allowed(c.command, c.window, c.page), c.allowed) << c.command << " " << c.page;
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c)
    EXPECT_EQ(allowed(c->command, c->window, c->page), c->allowed) << c->command << " " << c->page;
}

TEST(Permission, RefusedCallsNeverReachTheHandler) {
  host::fake::FakeHost fake;
  int handled = 0;
  // Refuses a single name, so the second call below passes this check and has to be stopped
  // elsewhere.
  fake.set_permission([](const std::string& c, auto&, auto&) { return c != "library_info"; });
  fake.set_invoke_handler([&](host::Host&, host::Invoke& call) {
    ++handled;
    call.resolver.resolve("ok");
    return true;
  });
  auto refused = fake.call("library_info", Json::object(), "https://sorvi.app/");
  auto a = fake.wait(refused);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Command library_info not allowed by ACL");
  EXPECT_EQ(handled, 0);
  // The permission allows this command, yet the answer is "not found" and the count stays 0. A
  // plugin command nobody provides is therefore answered before the invoke handler is asked.
  auto unknown_area = fake.call("plugin:tray|new", Json::object(), "https://sorvi.app/");
  EXPECT_EQ(fake.wait(unknown_area).value, "Command plugin:tray|new not found");
  EXPECT_EQ(handled, 0);
}

}  // namespace
