// The sign-in hand-back through the desktop: the program's desktop entry installed in a test
// home, the browser's `sorvi://auth?code=…` opened with the real xdg-open, which starts the
// program; that launch hands the link to the running instance, whose window finishes the sign-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"
#include "util/encoding.h"

using namespace std::chrono_literals;

namespace {

// Runs `argv` in the test home's environment; its exit status.
int run_in(const e2e::Home& home, const e2e::Xvfb& x, const std::vector<std::string>& argv) {
  auto env = home.environment(x.display());
  std::vector<char*> raw_args, raw_env;
  for (const auto& a : argv) raw_args.push_back(const_cast<char*>(a.c_str()));
  raw_args.push_back(nullptr);
  for (const auto& e : env) raw_env.push_back(const_cast<char*>(e.c_str()));
  raw_env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(raw_args[0], raw_args.data(), raw_env.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The value of `name` in an address's query, as it stands (still encoded).
std::string query_value(const std::string& address, const std::string& name) {
  auto q = address.find('?');
  if (q == std::string::npos) return {};
  std::string rest = address.substr(q + 1);
  for (std::size_t at = 0; at <= rest.size();) {
    auto end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

TEST(DeepLink, TheDesktopHandsTheSignInBackToTheRunningProgram) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  // The page reports its load and then goes to the sign-in path, which the program turns into the
  // browser's sign-in page.
  server.page("/", "<!doctype html><title>sorvi e2e</title><script>"
                   "fetch('/report', {method: 'POST', body: JSON.stringify({step: 'loaded'})}).then(function () {"
                   "  location.href = '/desktop/sign-in?redirect=%2Flibrary%2Fall'; });</script>");
  server.route("/api/auth/desktop", [](const e2e::Request&) {
    return e2e::Response{200, "text/html; charset=utf-8",
                         "<!doctype html><script>fetch('/report', {method: 'POST', body: JSON.stringify("
                         "{step: 'handed-over', href: location.href})});</script>"};
  });

  // Installed as the package installs it; the trigger that follows an install updates the cache.
  const auto applications = home.path() / "data" / "applications";
  std::filesystem::create_directories(applications);
  std::filesystem::copy_file(SORVI_E2E_ENTRY, applications / "app.sorvi.e2e.desktop");
  ASSERT_EQ(run_in(home, x, {"/usr/bin/update-desktop-database", applications.string()}), 0);
  ASSERT_EQ(run_in(home, x, {"/bin/sh", "-c", "test \"$(xdg-mime query default x-scheme-handler/sorvi)\" = app.sorvi.e2e.desktop"}),
            0);

  e2e::Program first(home, x);
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  std::string browser;
  for (auto until = std::chrono::steady_clock::now() + 30s; browser.empty() && std::chrono::steady_clock::now() < until;) {
    for (const auto& opened : home.opened())
      if (opened.starts_with(std::string(e2e::origin) + "/desktop/sign-in?challenge=")) browser = opened;
    if (browser.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(browser.empty()) << first.stderr_text();

  // The browser comes back: the desktop starts the installed program with the link, and that
  // launch hands it to the running one and ends.
  ASSERT_EQ(run_in(home, x, {"/usr/bin/xdg-open", "sorvi://auth?code=c0de+x%26y"}), 0) << first.stderr_text();
  auto handed = server.report("handed-over", 30s);
  ASSERT_TRUE(handed) << first.stderr_text();
  const std::string href = (*handed)["href"];
  EXPECT_TRUE(href.starts_with(std::string(e2e::origin) + "/api/auth/desktop?code=c0de+x%26y&verifier=")) << href;
  EXPECT_TRUE(href.ends_with("&redirect=%2Flibrary%2Fall")) << href;
  // The verifier is the one whose challenge the browser got.
  const std::string verifier = query_value(href, "verifier");
  ASSERT_EQ(verifier.size(), 43u) << href;
  EXPECT_EQ(util::base64_encode(util::sha256(verifier), util::Base64::url_nopad), query_value(browser, "challenge"));
  EXPECT_TRUE(first.running());
}

}  // namespace
