// The restart that ends an installed update, in the real program: the exit clean-up runs first
// (window state saved), then the program takes the process's place with the given arguments, and
// is the one instance a later launch hands over to. A restart that cannot start its program
// leaves the running one as the one instance.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> out;
  std::string text = s.str();
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(Restart, TheProgramTakesItsOwnPlaceAsTheOneInstance) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  std::atomic<int> loads = 0;
  // The first load asks for the restart; the restarted program's load only reports.
  server.route("/", [&](const e2e::Request&) {
    const bool first = loads++ == 0;
    return e2e::Response{
        200, "text/html; charset=utf-8",
        std::string("<!doctype html><title>sorvi e2e</title><script>") +
            "function report(b) { return fetch('/report', {method: 'POST', body: JSON.stringify(b)}); }" +
            (first ? "report({step: 'first'}).then(function () {"
                     "  return window.__sorvi.invoke('e2e_restart', {argument: '--at-login'}); })"
                     ".catch(function (e) { report({step: 'refused', error: String(e)}); });"
                   : "report({step: 'again'});") +
            "</script>"};
  });
  auto state_file = home.config_dir() / ".window-state.json";

  e2e::Program program(home, x);
  ASSERT_TRUE(server.report("first", 30s)) << program.stderr_text();
  auto again = server.report("again", 30s);
  ASSERT_TRUE(again) << program.stderr_text() << (server.report("refused", 1ms) ? " (refused)" : "");
  // The same process, now running with the new arguments: started as at login, so hidden.
  EXPECT_TRUE(program.running());
  auto args = cmdline(program.pid());
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], "--at-login");
  EXPECT_TRUE(std::filesystem::exists(state_file));  // saved on the way out
  EXPECT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const std::vector<e2e::XWindow>& w) {
    return w.size() == 1 && !w[0].viewable;
  }));

  // It holds the lock and the socket: a later launch hands over to it and ends.
  e2e::Program second(home, x);
  EXPECT_EQ(second.wait(20s), 0) << second.stderr_text();
  EXPECT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const std::vector<e2e::XWindow>& w) {
    return w.size() == 1 && w[0].viewable;
  }));
  EXPECT_TRUE(program.running());
}

// The program to start cannot run (missing, or a file that is no program): the page hears why, and
// the running program still holds its lock and socket, so a later launch hands over to it.
TEST(Restart, AProgramThatCannotStartLeavesTheOneInstanceRunning) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  const auto not_a_program = home.path() / "not-a-program";
  std::ofstream(not_a_program) << "just text\n";
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  server.page("/", std::string("<!doctype html><title>sorvi e2e</title><script>") +
                       "function report(b) { return fetch('/report', {method: 'POST', body: JSON.stringify(b)}); }" +
                       "function restart(p) { return window.__sorvi.invoke('e2e_restart', {argument: '--at-login', "
                       "program: p}).then(function () { return 'restarted'; }, function (e) { return String(e); }); }" +
                       "(async function () { report({step: 'tried', missing: await restart('" +
                       (home.path() / "missing").string() + "'), notProgram: await restart('" + not_a_program.string() +
                       "')}); })();</script>");

  e2e::Program program(home, x);
  auto tried = server.report("tried", 30s);
  ASSERT_TRUE(tried) << program.stderr_text();
  EXPECT_TRUE((*tried)["missing"].get<std::string>().starts_with("cannot start " + (home.path() / "missing").string()))
      << tried->dump();
  EXPECT_TRUE((*tried)["notProgram"].get<std::string>().starts_with("cannot start " + not_a_program.string()))
      << tried->dump();
  EXPECT_TRUE(program.running());

  // A launch that became a second instance would keep running, with a window of its own.
  e2e::Program second(home, x);
  EXPECT_EQ(second.wait(20s), 0) << second.stderr_text();
  EXPECT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const std::vector<e2e::XWindow>& w) {
    return w.size() == 1 && w[0].viewable;
  }));
  EXPECT_TRUE(program.running()) << program.stderr_text();
}

}  // namespace
