// The real program in a real WebKitGTK window under Xvfb, on pages served from loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "harness.h"

using util::Json;
using namespace std::chrono_literals;

namespace {

// Reports to the test server; each report names its step.
const char* report_js = R"JS(
function report(step, data) {
  var body = Object.assign({ step: step }, data || {});
  return fetch("/report", { method: "POST", body: JSON.stringify(body) });
}
function outcome(p) {
  return p.then(function (v) { return { ok: true, value: v === undefined ? null : v }; },
                function (e) { return { ok: false, value: e === undefined ? null : e }; });
}
)JS";

// The body script runs last, once the link, the button and the hidden anchor exist, and it can
// call report and outcome because the head defines them first. The fixed positions of the link and
// the button are part of a contract: the test clicks window coordinates, so moving an element here
// means changing the clicks too. The script text is pasted in as it is, so it must not contain a
// closing script tag.
std::string page(const std::string& body_script) {
  return std::string("<!doctype html><html><head><title>sorvi e2e</title><script>") +
         // The very first script of the page: what the start script has set by now.
         "window.__seenAtStart = { desktop: window.__SORVI_DESKTOP__ === true, bridge: typeof window.__sorvi };" +
         report_js + "</script></head><body style='background:#2a6;color:#fff;font:32px sans-serif'>" +
         "<h1 id=h>sorvi end-to-end page</h1><a id=blank target=_blank href='/from-blank-link' "
         "style='position:fixed;left:0;top:200px;width:200px;height:60px;display:block;color:#fff'>new window</a>"
         "<button id=open onclick=\"window.open('/from-window-open')\" "
         "style='position:fixed;left:300px;top:200px;width:200px;height:60px'>open</button>"
         "<a id=scripted target=_blank href='/from-scripted-link'></a>" +
         "<script>" + body_script + "</script></body></html>";
}

// Each checked call goes through outcome, which turns a rejection into data, so one refused
// command does not end the script and all results travel in a single report. The "stayed" report
// runs on a timer set after the navigation attempt: had the page been replaced, its timer would
// have gone with it and the report would never arrive.
const char* bridge_checks = R"JS(
(async function () {
  var inv = window.__sorvi.invoke;
  var results = {
    start: window.__seenAtStart,
    maximize: await outcome(inv("plugin:window|internal_toggle_maximize", {})),
    maximizeBack: await outcome(inv("plugin:window|internal_toggle_maximize")),
    refusedArea: await outcome(inv("plugin:window|close", {})),
    refusedCase: await outcome(inv("Library_info", {})),
    // Allowed for the program's own pages, but no host area takes it.
    notFound: await outcome(inv("plugin:event|listen", {})),
    missing: await outcome(inv("e2e_echo", { flag: true, count: 1 })),
    mistyped: await outcome(inv("e2e_echo", { text: "a", flag: "true", count: 1 })),
    negative: await outcome(inv("e2e_echo", { text: "a", flag: true, count: -1 })),
    failed: await outcome(inv("e2e_echo", { text: "fail", flag: true, count: 1 })),
  };
  // Many calls at once, each answered with its own result.
  var many = [];
  for (var i = 0; i < 20; i++) many.push(inv("e2e_echo", { text: "n" + i, flag: i % 2 == 0, count: i, note: null }));
  results.many = (await Promise.all(many)).map(function (r) { return r.text + ":" + r.count; });
  await report("bridge", results);

  // Requests for new windows and navigations elsewhere: none may leave this page. A script alone
  // opens no window; the user's clicks (the test's) do, in the browser.
  window.open("/from-scripted-open");
  document.getElementById("scripted").click();
  location.href = "http://localhost:8124/elsewhere?x=1";
  setTimeout(function () { report("stayed", { href: location.href, frames: window.length }); }, 1500);
})();
)JS";

// GoogleTest builds a new fixture for each test, so no display, server or home directory is shared
// between tests. The programs are locals of the test bodies and are therefore destroyed before
// these members. Each test registers its page before it launches the program, which loads the page
// at startup.
class EndToEnd : public testing::Test {
 protected:
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;

  // Waits for exactly one window with the program's title, in the given state. With false the
  // window must still exist and merely be unmapped, so a destroyed window does not count as a
  // hidden one.
  bool one_window(bool viewable) {
    return e2e::wait_windows(x.display(), "sorvi", [&](const std::vector<e2e::XWindow>& w) {
      return w.size() == 1 && w[0].viewable == viewable;
    });
  }
};

TEST_F(EndToEnd, BridgePermissionsAndPolicies) {
  server.page("/", page(bridge_checks));
  e2e::Program program(home, x);

  auto bridge = server.report("bridge", 30s);
  ASSERT_TRUE(bridge) << program.stderr_text();
  const Json& r = *bridge;
  EXPECT_EQ(r["start"], (Json{{"desktop", true}, {"bridge", "object"}}));
  EXPECT_EQ(r["maximize"], (Json{{"ok", true}, {"value", nullptr}}));
  // This call passes no argument object at all, unlike the first toggle, and must be accepted just
  // the same.
  EXPECT_EQ(r["maximizeBack"]["ok"], true);
  EXPECT_EQ(r["refusedArea"], (Json{{"ok", false}, {"value", "Command plugin:window|close not allowed by ACL"}}));
  // Command names are matched with their case: the capital letter alone makes this one a refusal.
  EXPECT_EQ(r["refusedCase"], (Json{{"ok", false}, {"value", "Command Library_info not allowed by ACL"}}));
  // This name passes the permission check and fails at the later lookup, so the message differs
  // from the two refusals above.
  EXPECT_EQ(r["notFound"], (Json{{"ok", false}, {"value", "Command plugin:event|listen not found"}}));
  EXPECT_EQ(r["missing"]["value"], "invalid args `text` for command `e2e_echo`: command e2e_echo missing required key text");
  // The string "true" is not converted to a boolean; the error names the argument and the type
  // that was found.
  EXPECT_EQ(r["mistyped"]["value"],
            "invalid args `flag` for command `e2e_echo`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(r["negative"]["value"], "invalid args `count` for command `e2e_echo`: invalid value: integer `-1`, expected u64");
  // Here the arguments are valid and the command itself fails: the text "fail" makes its handler
  // return a Failure, whose message reaches the page as a plain string.
  EXPECT_EQ(r["failed"], (Json{{"ok", false}, {"value", "echo failed"}}));
  Json many = Json::array();
  // Builds "n0:0" to "n19:19". Promise.all keeps the order of the calls whatever the order of the
  // answers, so a mismatch means that an answer went to the wrong call.
  for (int i = 0; i < 20; ++i) many.push_back("n" + std::to_string(i) + ":" + std::to_string(i));
  EXPECT_EQ(r["many"], many);

  auto stayed = server.report("stayed", 20s);
  ASSERT_TRUE(stayed);
  EXPECT_EQ((*stayed)["href"], std::string(e2e::origin) + "/");
  ASSERT_TRUE(one_window(true));
  const auto main_window = e2e::windows_titled(x.display(), "sorvi").at(0).id;
  // Both clicks hit the centre of their element: the link spans x 0 to 200 and y 200 to 260,
  // giving (100, 230), and the button starts at x 300, giving (400, 230).
  e2e::click(x.display(), main_window, 100, 230);  // the link with a new-window target
  e2e::click(x.display(), main_window, 400, 230);  // the button that opens a window

  // The three addresses went to the system opener, and no second window ever appeared.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (home.opened().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  auto opened = home.opened();
  // The openings may be recorded in any order, so they are sorted, and the expected list below has
  // to be in sorted order as well.
  std::sort(opened.begin(), opened.end());
  // The comparison is of the whole list, so it also shows that neither /from-scripted-open nor
  // /from-scripted-link reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{std::string(e2e::origin) + "/from-blank-link",
                                              std::string(e2e::origin) + "/from-window-open",
                                              "http://localhost:8124/elsewhere?x=1"}));
  EXPECT_TRUE(one_window(true));
  EXPECT_EQ(e2e::windows_titled(x.display(), "sorvi").at(0).icon_width, 32);
  // An address handed to the opener must not be loaded by the program as well, so the server may
  // not have seen a request for it.
  auto paths = server.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/from-window-open"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/from-blank-link"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/from-scripted-open"), 0);

  auto shot = std::filesystem::path(SORVI_BINARY_DIR) / "e2e-window.png";
  EXPECT_TRUE(e2e::screenshot(x.display(), shot));
  EXPECT_TRUE(program.running()) << program.stderr_text();
}

TEST_F(EndToEnd, CloseHidesAndASecondLaunchShowsTheWindow) {
  e2e::NotificationArea area(x.display());  // the tray keeps the hidden program reachable
  server.page("/", page("report('loaded', {});"));
  e2e::Program first(home, x);
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  ASSERT_TRUE(one_window(true));

  e2e::request_close(x.display(), e2e::windows_titled(x.display(), "sorvi")[0].id);
  EXPECT_TRUE(one_window(false));
  // Gives a program that wrongly exits on close the time to do so before the next check.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(first.running());

  // The second launch shares the first one's home directory, which is how it finds the running
  // program. It must hand over and exit with 0, while the first process shows its window again.
  e2e::Program second(home, x, {"picture.png"});
  EXPECT_EQ(second.wait(15s), 0) << second.stderr_text();
  EXPECT_TRUE(one_window(true));
  EXPECT_TRUE(first.running());

  // The window state was saved on the way (size and decorations; never visibility).
  auto state_file = home.config_dir() / ".window-state.json";
  // The state file may be written a little after the window changes, so its appearance is polled
  // for up to 5 s.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(state_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(state_file));
  std::ifstream in(state_file);
  // With exceptions turned off, a malformed file gives a discarded value that contains no key, so
  // the assertion below fails with a message instead of a throw.
  Json state = Json::parse(in, nullptr, false);
  ASSERT_TRUE(state.contains("main")) << state.dump();
  // The home directory started without a state file, so this is the size the window takes by
  // default.
  EXPECT_EQ(state["main"]["width"], 1280);
  EXPECT_EQ(state["main"]["height"], 840);
  EXPECT_FALSE(state["main"].contains("visible"));
}

TEST_F(EndToEnd, StartedAtLoginTheWindowStaysHidden) {
  server.page("/", page("report('loaded', { desktop: window.__SORVI_DESKTOP__ === true });"));
  e2e::Program program(home, x, {"--at-login"});
  auto loaded = server.report("loaded", 30s);
  ASSERT_TRUE(loaded) << program.stderr_text();
  EXPECT_EQ((*loaded)["desktop"], true);
  // A window that appears late would be missed by an immediate check.
  std::this_thread::sleep_for(300ms);
  auto w = e2e::windows_titled(x.display(), "sorvi");
  // Passes both when the window exists unmapped and when there is none yet.
  for (const auto& win : w) EXPECT_FALSE(win.viewable);
  EXPECT_TRUE(program.running());
}

TEST_F(EndToEnd, CustomSchemeAnswersFromAnotherThread) {
  server.page("/", page(R"JS(
(async function () {
  async function get(path, init) {
    try {
      var r = await fetch("sorvi-e2e://localhost" + path, init);
      return { status: r.status, type: r.headers.get("content-type"), extra: r.headers.get("x-sorvi-e2e"),
               body: await r.json() };
    } catch (e) { return { error: String(e) }; }
  }
  var both = await Promise.all([get("/a/b.png?x=1", { headers: { "Range": "bytes=0-9" } }), get("/missing")]);
  report("scheme", { found: both[0], missing: both[1] });
})();
)JS"));
  e2e::Program program(home, x);
  auto r = server.report("scheme", 30s);
  ASSERT_TRUE(r) << program.stderr_text();
  const Json& found = (*r)["found"];
  EXPECT_EQ(found["status"], 200) << r->dump();
  EXPECT_EQ(found["type"], "application/json");
  // The page is of another origin than the scheme, so its script can read this header because the
  // response names it in Access-Control-Expose-Headers; otherwise it would get null.
  EXPECT_EQ(found["extra"], "yes");
  EXPECT_EQ(found["body"]["method"], "GET");
  EXPECT_EQ(found["body"]["url"], "sorvi-e2e://localhost/a/b.png?x=1");
  EXPECT_EQ(found["body"]["headers"].value("Range", ""), "bytes=0-9") << found.dump();
  EXPECT_EQ((*r)["missing"]["status"], 404) << r->dump();
}

TEST_F(EndToEnd, WindowStateComesBack) {
  std::filesystem::create_directories(home.config_dir());
  // The state must be on disk before the program starts. The stream is a temporary, so the file is
  // flushed and closed at the end of this statement.
  std::ofstream(home.config_dir() / ".window-state.json")
      << R"({"main":{"width":1000,"height":700,"x":40,"y":30,"maximized":false,"decorated":true,"fullscreen":false}})";
  server.page("/", page("report('loaded', {});"));
  e2e::Program program(home, x);
  ASSERT_TRUE(server.report("loaded", 30s)) << program.stderr_text();
  // 1000x700 differs from the default 1280x840, so a match shows that the saved size was applied.
  EXPECT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const std::vector<e2e::XWindow>& w) {
    return w.size() == 1 && w[0].viewable && w[0].width == 1000 && w[0].height == 700;
  })) << (e2e::windows_titled(x.display(), "sorvi").empty() ? "no window" : "");
}

// "sorvi mcp" serves agents on standard input and output and builds nothing of the window: it runs
// without a display at all.
TEST(AgentMode, ServesWithoutAWindow) {
  e2e::Home home;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The child becomes the program, with "--at-login" given beside "mcp" to show that agent mode
  // still wins. If the exec fails, _exit(127) ends the forked copy at once, before it can carry on
  // as a second test run, and the status check below catches it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(in[1]);
    ::close(out[0]);
    // These strings back the pointers in env and must live until the exec. The environment holds
    // just these two variables, so no display setting is inherited from the test.
    std::string h = "HOME=" + home.path().string();
    std::string r = "XDG_RUNTIME_DIR=" + (home.path() / "run").string();
    char* env[] = {h.data(), r.data(), nullptr};
    ::execle(SORVI_E2E_PROGRAM, SORVI_E2E_PROGRAM, "mcp", "--at-login", static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Messages are separated by newlines, so the request is one line and ends with one.
  std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);
  std::string reply;
  char buf[4096];
  // Reads until end of file, which comes when the last write end of the pipe is closed. That is
  // why the parent closed its own copy of out[1] first; with it open, this loop would never end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ASSERT_FALSE(reply.empty());
  // Parses the first line alone; if there is no newline, find gives npos and substr takes the
  // whole reply.
  Json j = Json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
  EXPECT_EQ(j.value("id", 0), 1) << reply;
  EXPECT_TRUE(j.contains("result")) << reply;
  EXPECT_FALSE(std::filesystem::exists(home.path() / "run" / "app.sorvi.e2e.lock"));
}

}  // namespace

TEST_F(EndToEnd, AFileOfASecondLaunchReachesThePage) {
  server.page("/", page(R"JS(
window.addEventListener("sorvi:files", function () {
  var files = (window.__sorviFiles || []).map(function (f) {
    return { name: f.name, type: f.type, saveTo: f.saveTo, data: atob(f.chunks.join("")) };
  });
  report("files", { files: files });
});
report("loaded", {});
)JS"));
  e2e::Program first(home, x);
  // The page reports "loaded" after adding its listener, so waiting here ensures that the files
  // event of the second launch is not missed.
  ASSERT_TRUE(server.report("loaded", 30s)) << first.stderr_text();
  // The name has a space and an upper-case extension, and the content is no PNG, yet the page must
  // get the name unchanged and the type image/png.
  auto picture = home.path() / "My Picture.PNG";
  std::ofstream(picture, std::ios::binary) << "not really a png";
  std::ofstream(home.path() / "notes.txt") << "skipped";
  e2e::Program second(home, x, {picture.string(), (home.path() / "notes.txt").string()});
  EXPECT_EQ(second.wait(15s), 0) << second.stderr_text();
  auto r = server.report("files", 20s);
  ASSERT_TRUE(r) << first.stderr_text();
  // Comparing the whole array also shows that notes.txt was left out. The text matches after the
  // page joins the chunks and decodes them from base64.
  EXPECT_EQ((*r)["files"], (Json::array({{{"name", "My Picture.PNG"}, {"type", "image/png"}, {"saveTo", nullptr},
                                          {"data", "not really a png"}}})));
}
