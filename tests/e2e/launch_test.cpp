// Launches of the real program with arguments and folders that are bytes, not text: file names in
// another encoding, a link that is not UTF-8, more than a launch can hand over; and where the
// single-instance lock lives when there is no runtime folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"
#include "support/eventually.h"

using util::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The page reports its load and hands every file it gets back to the test (name, type, content);
// with `sign_in` it then starts a sign-in, which the program hands to the browser.
std::string page(bool sign_in = false) {
  return std::string(R"(<!doctype html><title>sorvi e2e</title><script>
function report(b) { return fetch('/report', {method: 'POST', body: JSON.stringify(b)}); }
window.addEventListener('sorvi:files', function () {
  var files = window.__sorviFiles.map(function (f) { return {name: f.name, type: f.type, data: atob(f.chunks.join(''))}; });
  window.__sorviFiles = [];
  report({step: 'files', files: files});
});
report({step: 'loaded'}))") +
         (sign_in ? ".then(function () { location.href = '/desktop/sign-in?redirect=%2F'; })" : "") + ";</script>";
}

// The program started in `cwd` with `args`, as a shell or a file manager starts it.
e2e::Program launch(const e2e::Home& home, const e2e::Xvfb& x, const fs::path& cwd, std::vector<std::string> args) {
  std::vector<std::string> argv = {"-c", "cd \"$0\" && exec \"$@\"", cwd.string(), SORVI_E2E_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::Program(home, x, argv, "/bin/sh");
}

using test::eventually;

const std::string ignored_link = "deep link ignored: it is not valid UTF-8";

struct Row {
  const char* what;
  std::vector<std::string> args;
  fs::path cwd;            // under the home
  std::optional<Json> file;  // what reaches the page, or nothing
};

class Launches : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "d\xe9");
    std::ofstream(home.path() / "caf\xe9.png", std::ios::binary) << "cafe bytes";
    std::ofstream(home.path() / "d\xe9" / "a.png", std::ios::binary) << "folder bytes";
  }
  std::vector<Row> rows() const {
    const Json cafe = {{"name", "caf\xef\xbf\xbd.png"}, {"type", "image/png"}, {"data", "cafe bytes"}};
    return {
        {"a link that is not UTF-8", {"sorvi://auth?code=\xff"}, home.path(), std::nullopt},
        {"a file name that is not UTF-8", {"caf\xe9.png"}, home.path(), cafe},
        {"the same name, absolute", {(home.path() / "caf\xe9.png").string()}, "/", cafe},
        {"a folder name that is not UTF-8",
         {"a.png"},
         home.path() / "d\xe9",
         Json{{"name", "a.png"}, {"type", "image/png"}, {"data", "folder bytes"}}},
    };
  }
  // The row's file reached the page, or its link reached nothing and `running` said so.
  void reached(const Row& row, const e2e::Program& running) {
    if (row.file) {
      auto files = server.report("files", 20s);
      ASSERT_TRUE(files) << running.stderr_text();
      EXPECT_EQ((*files)["files"], Json::array({*row.file}));
    } else {
      EXPECT_TRUE(eventually([&] { return running.stderr_text().find(ignored_link) != std::string::npos; }))
          << running.stderr_text();
    }
  }
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
};

TEST_F(Launches, AFirstLaunchRunsAndItsFilesReachThePage) {
  server.page("/", page());
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.what);
    auto program = launch(home, x, row.cwd, row.args);
    ASSERT_TRUE(server.report("loaded", 30s)) << program.stderr_text();
    reached(row, program);
    EXPECT_TRUE(program.running()) << program.stderr_text();
  }
}

TEST_F(Launches, ASecondLaunchHandsOverItsBytes) {
  server.page("/", page());
  e2e::Program first(home, x, {});
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.what);
    auto second = launch(home, x, row.cwd, row.args);
    EXPECT_EQ(second.wait(20s), 0) << second.stderr_text();
    reached(row, first);
  }

  // More than a launch can carry: its own line and status, and the running program is not blamed.
  std::vector<std::string> many(10, std::string(120000, 'a'));
  auto too_long = launch(home, x, home.path(), many);
  EXPECT_EQ(too_long.wait(20s), 1);
  EXPECT_NE(too_long.stderr_text().find("too many or too long arguments to hand over"), std::string::npos)
      << too_long.stderr_text();
  EXPECT_TRUE(first.running());
}

// The link that is not UTF-8 reached no handler: the sign-in it would have spent is still pending,
// and the next link completes it.
TEST_F(Launches, ALinkThatIsNotUtf8LeavesThePendingSignIn) {
  server.page("/", page(true));
  server.route("/api/auth/desktop", [](const e2e::Request& r) {
    return e2e::Response{200, "text/html; charset=utf-8",
                         "<!doctype html><script>fetch('/report', {method: 'POST', body: JSON.stringify("
                         "{step: 'signed-in', path: " + Json(r.path).dump() + "})});</script>"};
  });
  e2e::Program first(home, x, {});
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  ASSERT_TRUE(eventually([&] {
    for (const auto& o : home.opened())
      if (o.find("/desktop/sign-in?challenge=") != std::string::npos) return true;
    return false;
  }, 30s)) << first.stderr_text();
  auto bad = launch(home, x, home.path(), {"sorvi://auth?code=\xff"});
  EXPECT_EQ(bad.wait(20s), 0) << bad.stderr_text();
  EXPECT_TRUE(eventually([&] { return first.stderr_text().find(ignored_link) != std::string::npos; }));
  auto good = launch(home, x, home.path(), {"sorvi://auth?code=good"});
  EXPECT_EQ(good.wait(20s), 0) << good.stderr_text();
  auto signed_in = server.report("signed-in", 30s);
  ASSERT_TRUE(signed_in) << first.stderr_text();
  EXPECT_TRUE((*signed_in)["path"].get<std::string>().starts_with("/api/auth/desktop?code=good&")) << signed_in->dump();
  EXPECT_FALSE(server.report("signed-in", 1s));
}

// A call whose text was cut inside an emoji still runs: the lone half reads as U+FFFD.
TEST_F(Launches, ACallWithALoneSurrogateIsAnswered) {
  server.page("/", R"(<!doctype html><title>sorvi e2e</title><script>
var title = "cut \ud83d\ude00".slice(0, 5);
window.__sorvi.invoke('e2e_echo', {text: title, flag: true, count: 1, note: "\ude00 low"}).then(
  function (v) { return {ok: true, value: v}; }, function (e) { return {ok: false, value: String(e)}; }).then(
  function (r) { fetch('/report', {method: 'POST', body: JSON.stringify({step: 'echo', r: r})}); });
</script>)");
  e2e::Program program(home, x, {});
  auto echo = server.report("echo", 30s);
  ASSERT_TRUE(echo) << program.stderr_text();
  EXPECT_EQ((*echo)["r"], (Json{{"ok", true},
                                {"value", {{"text", "cut \xef\xbf\xbd"}, {"flag", true}, {"count", 1},
                                           {"note", "\xef\xbf\xbd low"}}}}));
}

// Without a runtime folder the lock lives in the user's own cache folder: a folder that another
// user made first in the temporary folder changes nothing, and a second launch still hands over.
TEST_F(Launches, TheLockIsFoundInTheUsersOwnHome) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
  const fs::path tmp = home.path() / "tmp";
  const fs::path planted = tmp / ("app.sorvi.e2e-" + std::to_string(::getuid()));
  fs::create_directories(planted);
  ::chmod(planted.c_str(), 0777);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  home.set_env("TMPDIR", tmp.string());
  server.page("/", page());

  e2e::Program first(home, x, {});
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  struct stat st {};
  const fs::path own = home.path() / "cache" / "app.sorvi.e2e-instance";
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(fs::is_empty(planted));

  auto second = launch(home, x, home.path(), {"caf\xe9.png"});
  EXPECT_EQ(second.wait(20s), 0) << second.stderr_text();
  auto files = server.report("files", 20s);
  ASSERT_TRUE(files) << first.stderr_text();
  EXPECT_EQ((*files)["files"][0]["data"], "cafe bytes");
  EXPECT_TRUE(first.running());
}

// A lock folder that cannot be made private: the program says so and does not run.
TEST_F(Launches, ALockFolderThatCannotBeMadePrivateEndsTheLaunch) {
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path own = home.path() / "cache" / "app.sorvi.e2e-instance";
  std::ofstream(own) << "not a folder";
  server.page("/", page());
  e2e::Program program(home, x, {});
  EXPECT_EQ(program.wait(20s), 1);
  EXPECT_NE(program.stderr_text().find(own.string() + " is not a folder"), std::string::npos) << program.stderr_text();
  EXPECT_FALSE(server.report("loaded", 1s));
}

}  // namespace
