// The platform-neutral host: one-shot answers, the bridge's messages and scripts, window state,
// the configuration folder; and the single-instance hand-over of the Linux host.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <future>
#include <thread>

#include "host/bridge.h"
#include "host/error_page.h"
#include "host/fake/fake_host.h"
#include "host/host.h"
#include "host/linux/single_instance.h"
#include "support/temp_dir.h"
#include "util/home.h"

namespace fs = std::filesystem;
using util::Json;

namespace {

using test::TempDir;

// Sets or removes one environment variable for the length of a scope and puts the earlier state
// back at its end. The environment belongs to the whole process, so without the restore a test's
// paths would leak into the tests that run after it.
class Env {
 public:
  Env(const char* name, const char* value) : m_name(name) {
    // The old value is copied into a string before the variable is touched, because setenv or
    // unsetenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) m_old = old;
    // A null value removes the variable, while "" sets it to an empty text. The two are different
    // inputs, and the ConfigDir test uses both for HOME.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (m_old) ::setenv(m_name, m_old->c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* m_name;
  // Empty when the variable did not exist, so the destructor removes it again instead of leaving
  // it set to an empty text.
  std::optional<std::string> m_old;
};

// Copies of a resolver share one settled state. The copy's reject comes first and settles r too,
// so the later resolve(1) is dropped and the callback sees just {false, "no"}.
TEST(Resolver, OnlyTheFirstAnswerCounts) {
  std::vector<std::pair<bool, Json>> got;
  host::Resolver r([&](bool ok, Json v) { got.emplace_back(ok, v); });
  host::Resolver copy = r;
  EXPECT_FALSE(r.settled());
  copy.reject("no");
  r.resolve(1);
  EXPECT_TRUE(r.settled());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<bool, Json>{false, "no"}));
}

TEST(Responder, OneResponseAndAFailureWhenNoneComes) {
  std::vector<int> statuses;
  {
    host::Responder r([&](host::SchemeResponse resp) { statuses.push_back(resp.status); });
    // The first response comes from a copy on another thread, and join makes it finish before the
    // next line. The 200 sent afterwards through the original is therefore the second answer and
    // is dropped.
    std::thread([r] { r.respond({206, {}, "x"}); }).join();
    r.respond({200, {}, "y"});
  }
  {
    // Nothing is ever sent through this one. When the block ends, its destruction itself delivers
    // a response with status 500, so a request is not left hanging. The blocks make both
    // destructions happen before the statuses are compared.
    host::Responder dropped([&](host::SchemeResponse resp) { statuses.push_back(resp.status); });
  }
  EXPECT_EQ(statuses, (std::vector<int>{206, 500}));
}

// State is looked up by its C++ type. A second manage for the same type returns false and leaves
// the value 1 in place, and a type that was never managed gives a null pointer.
TEST(StateRegistry, OneValuePerTypeFirstWins) {
  host::fake::FakeHost fake;
  struct A {
    int v;
  };
  EXPECT_EQ(fake.try_state<A>(), nullptr);
  EXPECT_TRUE(fake.manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(fake.manage(std::make_shared<A>(A{2})));
  ASSERT_NE(fake.try_state<A>(), nullptr);
  EXPECT_EQ(fake.try_state<A>()->v, 1);
  EXPECT_EQ(fake.try_state<int>(), nullptr);
}

TEST(Bridge, Messages) {
  struct Case {
    // Each row is a raw message, whether it parses, and the arguments expected. Missing and null
    // arguments both become an empty object, while an array is passed through. The id must be
    // present and be a string: the number 1 is refused.
    const char* text;
    bool ok;
    const char* args;
  } cases[] = {
      {R"({"id":"p:1","cmd":"library_info","args":{"a":1}})", true, R"({"a":1})"},
      {R"({"id":"p:1","cmd":"library_info"})", true, "{}"},
      {R"({"id":"p:1","cmd":"library_info","args":null})", true, "{}"},
      {R"({"id":"p:1","cmd":"x","args":[1]})", true, "[1]"},
      {R"({"id":1,"cmd":"x"})", false, nullptr},
      {R"({"cmd":"x"})", false, nullptr},
      {R"(not json)", false, nullptr},
      {R"("text")", false, nullptr},
  };
  for (const auto& c : cases) {
    auto m = host::parse_bridge_message(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    // Refused rows have a null args, which must not reach Json::parse.
    if (m && c.args) {
      EXPECT_EQ(m->args, Json::parse(c.args)) << c.text;
    }
  }
}

// A page's JSON.stringify writes half of a surrogate pair as a lone escape, which the parser
// refuses: the call still arrives, with U+FFFD in its place; pairs and escaped backslashes stay.
TEST(Bridge, LoneSurrogatesInArgumentsBecomeReplacementCharacters) {
  struct Case {
    const char* title;  // the JSON text of the "title" argument
    std::string read;
  } cases[] = {
      {R"("cut \ud83d")", "cut \ufffd"},
      {R"("\uDE00 low first")", "\ufffd low first"},
      {R"("\ud83d\ude00 pair")", "\U0001F600 pair"},
      {R"("\ud83d\ud83d\ude00")", "\ufffd\U0001F600"},
      {R"("\\ud83d is no escape")", "\\ud83d is no escape"},
      {R"("\\\ud83d")", "\\\ufffd"},
      {R"("end \ud83d\u0041")", "end \ufffdA"},
  };
  for (const auto& c : cases) {
    // The title is pasted in as raw JSON text. Building the message through Json would not do, as
    // the lone escapes under test have to reach the parser unchanged.
    std::string text = std::string(R"({"id":"p:1","cmd":"x","args":{"title":)") + c.title + "}}";
    auto m = host::parse_bridge_message(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->command, "x");
    EXPECT_EQ(m->args["title"], c.read) << text;
  }
  // Other broken JSON is still refused.
  EXPECT_FALSE(host::parse_bridge_message(R"({"id":"p:1","cmd":"x","args":{"t":"\ud83d)"));
  // The repair covers only well-formed escapes of surrogate halves; an escape without hex digits
  // still makes the whole message invalid.
  EXPECT_FALSE(host::parse_bridge_message(R"({"id":"p:1","cmd":"x","args":{"t":"\uzzzz"}})"));
}

TEST(Bridge, AnswerTextIsJsonOfTheCall) {
  // The id has a quote in it, and the value has a closing script tag and U+2028, so text joined
  // without escaping would not parse back to the same object.
  std::string s = host::answer_text("a\"b", false, Json{{"error", "</script>\u2028"}, {"status", 400}});
  EXPECT_EQ(Json::parse(s), (Json{{"id", "a\"b"}, {"ok", false}, {"value", {{"error", "</script>\u2028"}, {"status", 400}}}}));
  EXPECT_EQ(Json::parse(host::answer_text("1", true, nullptr)), (Json{{"id", "1"}, {"ok", true}, {"value", nullptr}}));
  // Invalid UTF-8 in an answer never throws, and the answer stays JSON.
  EXPECT_TRUE(Json::accept(host::answer_text("1", true, Json(std::string("\xff\xfe")))));
}

// Sends commands through the fake host as a page would and waits for each answer. Toggling
// maximize must change the window's state as well as answer with null; a command nobody handles
// comes back with a "not found" text as its value.
TEST(Bridge, HostWindowCommands) {
  host::fake::FakeHost fake;
  // Every call is permitted, so the answers below depend on the command alone and not on the
  // permission check.
  fake.set_permission([](auto&, auto&, auto&) { return true; });
  ASSERT_TRUE(fake.create_window({.label = "main"}));
  auto f = fake.call("plugin:window|internal_toggle_maximize", Json::object(), "https://sorvi.app/");
  auto a = fake.wait(f);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_TRUE(fake.fake_window("main")->maximized());
  auto d = fake.call("plugin:window|start_dragging", Json::object(), "https://sorvi.app/");
  EXPECT_TRUE(fake.wait(d).ok);
  // The plugin:window prefix alone is not enough to be handled: set_title gets the same "not
  // found" answer as a command without the prefix.
  auto other = fake.call("plugin:window|set_title", Json::object(), "https://sorvi.app/");
  EXPECT_EQ(fake.wait(other).value, "Command plugin:window|set_title not found");
  auto no_handler = fake.call("library_info", Json::object(), "https://sorvi.app/");
  EXPECT_EQ(fake.wait(no_handler).value, "Command library_info not found");
}

TEST(WindowState, RoundTrip) {
  TempDir dir;
  // The folder "cfg" does not exist yet, so saving has to create it.
  fs::path file = dir.path() / "cfg" / ".window-state.json";
  host::WindowStates states{
      {"main", {10, -20, 1300, 900, true, false, true, true}},
      {"other", {0, 0, 800, 600, false, true, false, false}},
  };
  ASSERT_TRUE(host::save_window_states(file, states));
  EXPECT_EQ(host::load_window_states(file), states);
  // Nothing of visibility is kept.
  auto text = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The key must not appear in the file at all, so a loaded state cannot bring back a hidden
  // window.
  EXPECT_EQ(text.find("visible"), std::string::npos);
  // Exactly one entry may be left in the folder, so a save must not leave a temporary file beside
  // the state file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Two monitors side by side: the primary one (a panel takes its top 32 pixels) and one to its right.
TEST(WindowState, APlaceOffEveryMonitorMovesOntoThePrimaryOne) {
  // Each area is x, y, width, height, with the primary monitor first. The primary one covers y
  // from 32 to 1080, and the second covers x from 1920 to 3200.
  const std::vector<host::Area> monitors = {{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};
  // Builds a state that has a position; the fields not set here keep their defaults, so comparing
  // whole states also shows that the other fields stay untouched.
  auto at = [](int x, int y, int w, int h) {
    host::WindowState s;
    s.x = x, s.y = y, s.width = w, s.height = h, s.has_position = true;
    return s;
  };
  // A saved place and where it should end up. At x = -752 an 800 wide window still shows 48 pixels
  // and stays; at -753 it shows 47 and is centred on the primary monitor: x = (1920 - 800) / 2 =
  // 560, y = 32 + (1048 - 600) / 2 = 256. The size is capped before the reach is judged: the huge
  // window at x = -5000 shrinks to 1920 wide, ends at -3080 and so counts as off screen. The rows
  // near the ends of int would overflow if x + width were added as int.
  struct Case {
    const char* name;
    host::WindowState saved;
    host::WindowState placed;
  } cases[] = {
      {"on_the_primary", at(100, 200, 800, 600), at(100, 200, 800, 600)},
      {"on_the_second", at(2000, 100, 800, 600), at(2000, 100, 800, 600)},
      {"across_both", at(1500, 100, 800, 600), at(1500, 100, 800, 600)},
      {"mostly_off_but_reachable", at(-752, 100, 800, 600), at(-752, 100, 800, 600)},
      {"just_too_little_on", at(-753, 100, 800, 600), at(560, 256, 800, 600)},
      {"far_off", at(-5000, -5000, 800, 600), at(560, 256, 800, 600)},
      {"where_a_third_monitor_was", at(3300, 0, 800, 600), at(560, 256, 800, 600)},
      {"below_everything", at(100, 1100, 800, 600), at(560, 256, 800, 600)},
      {"huge_on_the_primary", at(100, 80, 2147483647, 600), at(100, 80, 1920, 600)},
      {"huge_off_screen", at(-5000, 0, 2147483647, 2147483647), at(0, 32, 1920, 1048)},
      {"at_the_ends_of_int", at(2147483647, -2147483647 - 1, 800, 600), at(560, 256, 800, 600)},
      {"larger_than_the_second", at(1920, 0, 1600, 1200), at(1920, 0, 1280, 1024)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::on_screen(c.saved, monitors), c.placed) << c.name;
  }
  // The flags go along; a window without a position only has its size capped.
  host::WindowState flags = at(-5000, -5000, 800, 600);
  // These values are set on a state that has to move, so they show that the move changes the place
  // and keeps the flags.
  flags.maximized = true;
  flags.decorated = false;
  EXPECT_TRUE(host::on_screen(flags, monitors).maximized);
  EXPECT_FALSE(host::on_screen(flags, monitors).decorated);
  // has_position stays false here, so there is no place to check: the width goes from 5000 to the
  // primary monitor's 1920, the height of 300 fits, and no position is made up.
  host::WindowState unplaced;
  unplaced.width = 5000;
  unplaced.height = 300;
  host::WindowState capped = unplaced;
  capped.width = 1920;
  EXPECT_EQ(host::on_screen(unplaced, monitors), capped);
  // Without monitors nothing is known: as saved.
  EXPECT_EQ(host::on_screen(at(-5000, -5000, 800, 600), {}), at(-5000, -5000, 800, 600));
}

// Loading never fails loudly: an unreadable or missing file gives an empty map. Bad entries are
// dropped one by one, so in the last row "main" survives beside the unusable "x".
TEST(WindowState, BadFilesGiveNothing) {
  TempDir dir;
  struct Case {
    const char* text;
    std::size_t states;
  } cases[] = {
      {"", 0},
      {"[1,2]", 0},
      {"{\"main\": 5}", 0},
      {"{\"main\": {\"width\": 0, \"height\": 10}}", 0},
      {"{\"main\": {\"width\": \"wide\", \"height\": 10}}", 0},
      {"{\"main\": {\"width\": 900, \"height\": 700}, \"x\": {}}", 1},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / "s.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is loaded; opening it again also cuts off the previous row's text.
    std::ofstream(file) << c.text;
    auto s = host::load_window_states(file);
    EXPECT_EQ(s.size(), c.states) << c.text;
    if (c.states) {
      // The entry has a size but no coordinates, which must not be read as a position of 0, 0.
      EXPECT_FALSE(s.at("main").has_position);
    }
  }
  EXPECT_TRUE(host::load_window_states(dir.path() / "missing.json").empty());
}

TEST(ConfigDir, XdgThenHome) {
  {
    Env x("XDG_CONFIG_HOME", "/xdg"), h("HOME", "/home/u");
    EXPECT_EQ(*host::config_dir_for("app.id"), fs::path("/xdg/app.id"));
  }
  {
    // The variable counts only as an absolute path; a relative one is passed over as if it were
    // not set, and HOME decides.
    Env x("XDG_CONFIG_HOME", "relative"), h("HOME", "/home/u");
    EXPECT_EQ(*host::config_dir_for("app.id"), fs::path("/home/u/.config/app.id"));
  }
  // Without a usable HOME, the password database's home folder.
  for (const char* home : {static_cast<const char*>(nullptr), "", "home/u"}) {
    // An absent, an empty and a relative HOME are all unusable, and each must lead to the same
    // lookup.
    Env x("XDG_CONFIG_HOME", nullptr), h("HOME", home);
    util::UsePasswd entry([] { return std::optional<std::string>("/var/lib/u"); });
    EXPECT_EQ(*host::config_dir_for("app.id"), fs::path("/var/lib/u/.config/app.id"));
  }
  {
    Env x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
    // With no source left the result is empty, rather than a path built on nothing.
    util::UsePasswd no_entry([] { return std::nullopt; });
    EXPECT_FALSE(host::config_dir_for("app.id"));
  }
}

// ---- The opener of the real host --------------------------------------------------------------------

std::vector<std::string> wait_lines(const fs::path& file, std::size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i) {
    // Each round reads the file from its start, so lines of the previous round would otherwise be
    // counted twice.
    lines.clear();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

TEST(Opener, ArgumentVectorNeverAShell) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::path log = dir.path() / "opened.txt";
  fs::path opener = dir.path() / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  Env p("PATH", path.c_str()), bus("DBUS_SESSION_BUS_ADDRESS", nullptr), runtime("XDG_RUNTIME_DIR", nullptr);
  // If a shell ever ran the touch commands in the address, their files would appear in the current
  // folder, which is where the checks below look.
  fs::current_path(dir.path());

  auto host = host::make_host({"app.sorvi.test", "sorvi", {"sorvi"}});
  std::string tricky = "https://example.com/a b;$(touch pwned)`touch pwned2`";
  EXPECT_TRUE(host->open_url(tricky));
  // A text that starts with dashes would be read by the opener as an option, so it is refused and
  // adds no line to the log.
  EXPECT_FALSE(host->open_url("--help"));
  // The file does not exist, and what is opened is its parent folder.
  EXPECT_TRUE(host->reveal(dir.path() / "folder" / "file.png"));
  EXPECT_FALSE(host->reveal("relative/file.png"));
  auto lines = wait_lines(log, 2);
  ASSERT_EQ(lines.size(), 2u);
  // The two openers are separate processes and may write in either order. After sorting, "1|file"
  // comes before "1|https".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "1|file://" + (dir.path() / "folder").string());
  EXPECT_EQ(lines[1], "1|" + tricky);
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
  // Moves out of the temporary folder before dir is destroyed.
  fs::current_path("/");
}

// ---- The UI queue of the real host ---------------------------------------------------------------

TEST(UiQueue, JobsRunOnTheLoopInCallOrder) {
  auto host = host::make_host({"app.sorvi.test", "sorvi", {"sorvi"}});
  std::mutex m;
  std::vector<int> queued, ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        // The lock spans both the push and run_on_ui. If it covered only the push, another thread
        // could queue in between and the two orders would differ.
        std::lock_guard lock(m);  // the order of queueing is the order of this list
        int job = t * 1000 + i;
        queued.push_back(job);
        host->run_on_ui([&ran, job] { ran.push_back(job); });
      }
    });
  }
  for (auto& th : threads) th.join();
  // The iteration does not block, so the limit on the spins turns a lost job into a failed
  // comparison instead of a test that hangs.
  for (int spins = 0; ran.size() < queued.size() && spins < 100000; ++spins) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, queued);
}

TEST(UiQueue, TimersRunOnTheLoopInTheOrderTheyComeDue) {
  auto host = host::make_host({"app.sorvi.test", "sorvi", {"sorvi"}});
  std::vector<std::string> ran;
  bool on_loop = true;
  auto job = [&](std::string name) {
    return [&, name] {
      // A thread owns the context while it iterates it, so this tells a job run by the loop from
      // one run directly by the thread that set the timer. The flag stays false after one miss.
      on_loop = on_loop && g_main_context_is_owner(g_main_context_default());
      ran.push_back(name);
    };
  };
  // From another thread, as the capture thread sets its delivery watch.
  std::thread([&] {
    // The longest delay is set first, so running the timers in the order they were set would give
    // "later" first and fail.
    host->run_after(std::chrono::milliseconds(40), job("later"));
    host->run_after(std::chrono::milliseconds(0), job("now"));
  }).join();
  host->run_after(std::chrono::milliseconds(1), job("soon"));
  for (int spins = 0; ran.size() < 3 && spins < 1000000; ++spins) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "soon", "later"}));
  EXPECT_TRUE(on_loop);
}

// ---- Single instance ----------------------------------------------------------------------------

TEST(SingleInstance, SecondLaunchIsHandedToTheFirst) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  Env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  std::string id = "app.sorvi.test" + std::to_string(::getpid());

  // Declared before the instance, so it is destroyed after it and the handler never refers to a
  // promise that is gone.
  std::promise<host::SecondLaunch> received;
  host::linux_host::SingleInstance first;
  // The handler gets the launch and a function that tells whether the launcher still waits.
  // Returning true takes the launch, which the other side sees as handed_over.
  auto r1 = first.acquire(id, {{"sorvi"}, "/"}, [&](host::SecondLaunch l, const std::function<bool()>& waiting) {
    EXPECT_TRUE(waiting());
    received.set_value(std::move(l));
    return true;
  });
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(*r1, host::Instance::first);

  host::linux_host::SingleInstance second;
  host::SecondLaunch launch{{"sorvi", "a b.png", "sorvi://auth?code=1", "\xc3\xa4"}, "/work dir"};
  auto r2 = second.acquire(id, launch, [](host::SecondLaunch, const std::function<bool()>&) {
    ADD_FAILURE() << "the second instance listens";
    return false;
  });
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(*r2, host::Instance::handed_over);
  auto fut = received.get_future();
  // The bounded wait makes a launch that never arrives fail here; a plain get would block for
  // good.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = fut.get();
  EXPECT_EQ(got.args, launch.args);
  EXPECT_EQ(got.cwd, launch.cwd);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / (id + ".sock")).c_str(), &st), 0);
  // Neither the group nor others may have any permission on the socket.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A holder of the lock that never answers (stopped, hung, or stopped before it listened): the
// launch ends as not taken when the hand-over time-out is over, and never becomes a first instance.
TEST(SingleInstance, AHolderThatDoesNotAnswerDoesNotTakeTheLaunch) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening, never accepting" : "no socket");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    Env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    std::string id = "app.sorvi.test" + std::to_string(::getpid());
    int lock = ::open((dir.path() / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file description, so this lock also stands in the way of an
    // acquire in the same process that opens the file itself. That is how the test plays another,
    // stuck instance.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = -1;
    if (listening) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = (dir.path() / (id + ".sock")).string();
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // The kernel completes connections up to the backlog without an accept, so the launcher can
      // connect and then gets no answer.
      ASSERT_EQ(::listen(listener, 4), 0);
    }
    host::linux_host::SingleInstance second;
    auto started = std::chrono::steady_clock::now();
    auto r = second.acquire(id, {{"sorvi"}, "/"}, [](host::SecondLaunch, const std::function<bool()>&) { return true; },
                            std::chrono::milliseconds(500));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, host::Instance::not_taken);
    // The whole time-out must pass even when there is no socket at all, since a holder of the lock
    // may simply not be listening yet.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    if (listener >= 0) ::close(listener);
    ::close(lock);
  }
}

// The running instance answers only a launch it took; one it takes too late finds its launcher
// gone and leaves it alone.
TEST(SingleInstance, OnlyATakenLaunchIsAnswered) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  Env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  std::string id = "app.sorvi.test" + std::to_string(::getpid());
  std::promise<void> launcher_done;
  // The future is shared so that the handler, which may run for several launches, can wait on it
  // more than once.
  auto done = launcher_done.get_future().share();
  std::mutex m;
  std::vector<std::pair<std::string, bool>> seen;  // (argument, launcher still waiting)
  host::linux_host::SingleInstance first;
  auto r1 = first.acquire(id, {{"sorvi"}, "/"}, [&](host::SecondLaunch l, const std::function<bool()>& waiting) {
    const std::string& what = l.args.at(1);
    if (what == "late") done.wait();  // busy until the launcher has given up
    std::lock_guard lock(m);
    seen.emplace_back(what, waiting());
    // A declined launch ends as not_taken although its launcher was still waiting, so the result
    // follows the handler's answer and not mere delivery.
    return what != "declined";
  });
  ASSERT_TRUE(r1) << r1.error();
  auto no_listen = [](host::SecondLaunch, const std::function<bool()>&) { return false; };
  struct Case {
    const char* arg;
    host::Instance instance;
  } cases[] = {{"taken", host::Instance::handed_over},
               {"declined", host::Instance::not_taken},
               {"late", host::Instance::not_taken}};
  for (const auto& c : cases) {
    host::linux_host::SingleInstance second;
    // For "late" the handler is held up until after this loop, so this call runs into its 1000 ms
    // limit and returns not_taken.
    auto r = second.acquire(id, {{"sorvi", c.arg}, "/"}, no_listen, std::chrono::milliseconds(1000));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.instance) << c.arg;
  }
  // Lets the handler go on with "late" now that its launcher is gone, so its waiting() gives
  // false.
  launcher_done.set_value();
  // The last entry is added after the launcher has returned, so it has to be polled for, at most
  // 10 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(m);
      if (seen.size() == 3 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"taken", true}, {"declined", true}, {"late", false}}));
}

// The lock's folder: a private $XDG_RUNTIME_DIR, else a folder in the user's own cache folder,
// created private or tightened; one that cannot be made private is an error, never a fallback.
TEST(SingleInstance, RuntimeFolderIsPrivateAndInTheUsersOwnHome) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "cache");
  Env cache("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
  const fs::path own = dir.path() / "cache" / "app.sorvi.test-instance";
  // Uses lstat so that a link is judged as itself and not by the folder it points to; -1 means
  // nothing is there.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  {
    ::chmod((dir.path() / "run").c_str(), 0700);
    Env runtime("XDG_RUNTIME_DIR", (dir.path() / "run").c_str());
    EXPECT_EQ(host::linux_host::runtime_dir("app.sorvi.test"), dir.path() / "run");
  }
  struct Case {
    const char* what;
    const char* runtime;           // XDG_RUNTIME_DIR, or none
    std::function<void()> before;  // what stands at the cache folder's place beforehand
    bool ok;
  } cases[] = {
      {"a shared runtime folder", "run", [&] { ::chmod((dir.path() / "run").c_str(), 0755); }, true},
      {"a relative runtime folder", "relative", [] {}, true},
      {"no runtime folder", nullptr, [] {}, true},
      {"an own folder that others can read", nullptr, [&] { fs::create_directory(own); ::chmod(own.c_str(), 0755); },
       true},
      {"a link to another folder", nullptr, [&] { fs::create_directory_symlink(dir.path() / "run", own); }, false},
      {"a file", nullptr, [&] { std::ofstream(own) << "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left. For a link this removes the link itself and not the
    // folder behind it.
    fs::remove_all(own);
    c.before();
    // "run" stands for the full path of the prepared folder, and other values are used as written.
    // The string is a named variable so that it lives at least until Env has copied it into the
    // environment.
    const std::string runtime_value =
        !c.runtime ? "" : c.runtime == std::string("run") ? (dir.path() / "run").string() : c.runtime;
    Env runtime("XDG_RUNTIME_DIR", c.runtime ? runtime_value.c_str() : nullptr);
    auto d = host::linux_host::runtime_dir("app.sorvi.test");
    ASSERT_EQ(d.has_value(), c.ok) << (d ? d->string() : d.error());
    if (d) {
      EXPECT_EQ(*d, own);
      EXPECT_EQ(mode_of(own), 0700);
    } else {
      // The message must name the folder, so that the user can tell what stands in the way.
      EXPECT_NE(d.error().find(own.string()), std::string::npos) << d.error();
    }
  }
  // Another user's folder in its place is refused (only root can make one here).
  fs::remove_all(own);
  fs::create_directory(own);
  // Without root the chown is not even tried, and this part of the test is left out without a
  // failure.
  if (::getuid() == 0 && ::chown(own.c_str(), 65534, 65534) == 0) {
    Env runtime("XDG_RUNTIME_DIR", nullptr);
    auto d = host::linux_host::runtime_dir("app.sorvi.test");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find("another user"), std::string::npos) << d.error();
  }
}

// The launch message carries every byte of the arguments and the folder; file names need not
// be UTF-8. Anything that is not a whole message is refused.
TEST(SingleInstance, LaunchMessagesCarryBytes) {
  using host::linux_host::decode_launch;
  using host::linux_host::encode_launch;
  // Fields with commas, colons, line breaks or text that looks like a field itself, such as
  // "12:ab,", must not confuse the decoder. Empty arguments and an empty argument list also have
  // to come back as they were.
  const host::SecondLaunch launches[] = {
      {{"sorvi"}, "/"},
      {{"sorvi", "a", "b"}, "/c"},
      {{"sorvi", "caf\xe9.png", "d\xe9/a.png", "sorvi://auth?code=\xff"}, "/home/u/d\xe9"},
      {{"sorvi", "", "12:ab,", "a\0b", "line\nbreak", "\xed\xa0\x80"}, ""},
      {{}, "/"},
  };
  for (const auto& l : launches) {
    auto back = decode_launch(encode_launch(l));
    ASSERT_TRUE(back) << testing::PrintToString(l.args);
    EXPECT_EQ(back->args, l.args);
    EXPECT_EQ(back->cwd, l.cwd);
  }
  // The sound message that most of the refused ones are made from, each differing in one way: a
  // byte missing, a byte too many, a false length, or the first line taken off.
  const std::string good = encode_launch({{"sorvi", "a.png"}, "/c"});
  const std::string refused[] = {
      "",
      "garbage",
      R"({"args":["sorvi"],"cwd":"/"})",
      good.substr(0, good.size() - 1),  // cut short
      good + "x",
      good + "9:a,",                    // a field longer than what follows
      good.substr(good.find('\n') + 1),  // no tag
  };
  for (const auto& r : refused) EXPECT_FALSE(decode_launch(r)) << testing::PrintToString(r);
}

// Up to the limit a launch is handed over whole; past it nothing is sent and the launch ends as
// too large, never blaming the running instance.
TEST(SingleInstance, ALaunchTooLongToHandOverIsNotSent) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  Env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  std::string id = "app.sorvi.test" + std::to_string(::getpid());
  std::mutex m;
  std::vector<std::size_t> taken;  // the lengths of the arguments taken
  host::linux_host::SingleInstance first;
  auto r1 = first.acquire(id, {{"sorvi"}, "/"}, [&](host::SecondLaunch l, const std::function<bool()>&) {
    std::lock_guard lock(m);
    taken.push_back(l.args.at(1).size());
    return true;
  });
  ASSERT_TRUE(r1) << r1.error();
  // An argument that makes the message exactly as long as a launch message may be, and one more.
  const host::SecondLaunch empty{{"sorvi", ""}, "/"};
  // An empty argument already costs its length "0" and the marks around it. A length of seven
  // digits takes 6 characters more than that "0", hence the 6. This holds while the argument is
  // between 1,000,000 and 9,999,999 bytes long; the check two lines on catches a limit that breaks
  // it.
  const std::size_t fits = host::linux_host::max_launch_message - host::linux_host::encode_launch(empty).size() - 6;
  host::SecondLaunch at_limit{{"sorvi", std::string(fits, '\xff')}, "/"};
  ASSERT_EQ(host::linux_host::encode_launch(at_limit).size(), host::linux_host::max_launch_message);
  host::SecondLaunch over = at_limit;
  // One more byte leaves the number of digits in the length unchanged, so the message is exactly
  // one byte over.
  over.args[1] += 'x';
  // Ten arguments of 120 kB each.
  host::SecondLaunch many{{"sorvi"}, "/"};
  // No single argument is over the limit, but together they have 1,200,000 bytes: the limit is on
  // the whole message.
  for (int i = 0; i < 10; ++i) many.args.push_back(std::string(120000, 'a'));
  struct Case {
    const char* what;
    const host::SecondLaunch& launch;
    host::Instance instance;
  } cases[] = {{"at the limit", at_limit, host::Instance::handed_over},
               {"one byte over", over, host::Instance::too_large},
               {"ten long arguments", many, host::Instance::too_large}};
  for (const auto& c : cases) {
    host::linux_host::SingleInstance second;
    auto r = second.acquire(id, c.launch, [](host::SecondLaunch, const std::function<bool()>&) { return false; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.instance) << c.what;
  }
  std::lock_guard lock(m);
  // Only the launch at the limit reached the running instance. The handler adds its entry before
  // it answers, so the list is complete once that launch counts as handed over.
  EXPECT_EQ(taken, std::vector<std::size_t>{fits});
}
}  // namespace

// The error page: the product, the sentence, the reason as text and the address to try again, none
// of which can break out of the page's markup or its script.
TEST(ErrorPage, ShowsTheReasonAndTriesTheAddressAgain) {
  auto page = host::error_page_html("sorvi", "Error resolving \u201csorvi.app\u201d: <b>no</b> & \"x\"",
                                    "https://sorvi.app/?a=1&b=</script><script>alert(1)</script>");
  EXPECT_NE(page.find("<title>sorvi</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>sorvi</h1>"), std::string::npos);
  EXPECT_NE(page.find("The web application could not be reached."), std::string::npos);
  EXPECT_NE(page.find("Error resolving \u201csorvi.app\u201d: &lt;b&gt;no&lt;/b&gt; &amp; &quot;x&quot;"),
            std::string::npos) << page;
  EXPECT_NE(page.find(">Try again</button>"), std::string::npos);
  EXPECT_NE(page.find("location.href=\"https://sorvi.app/?a=1&b=\\u003c/script>\\u003cscript>alert(1)\\u003c/script>\""),
            std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // One script element only: the address did not open another.
  std::size_t scripts = 0;
  // Searches for the opening tag without its ">", so a script element with attributes would be
  // counted too.
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}
