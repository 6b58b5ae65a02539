// Frames of other origins inside the application's page: they load, and they reach no command,
// by any road a page script has; the top page keeps its bridge and its navigation rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "harness.h"

using util::Json;
using namespace std::chrono_literals;

namespace {

// The frame's origin: the same server under another host name.
std::string other_origin() { return "http://localhost:" + std::to_string(e2e::port); }

const char* report_js = R"JS(
function report(step, data) {
  return fetch("/report", { method: "POST", body: JSON.stringify(Object.assign({ step: step }, data || {})) });
}
)JS";

// What the frame tries: every road to a command it can find, each asking to create a collection.
const char* frame_page = R"JS(
(async function () {
  var seen = { sorvi: typeof window.__sorvi, webkit: typeof window.webkit, handlers: [] };
  function message(name) {
    return JSON.stringify({ id: "frame:" + name, cmd: "library_request",
                            args: { method: "POST", path: "/api/collections", body: { name: "from the frame " + name } } });
  }
  if (window.__sorvi) {
    try { await window.__sorvi.invoke("library_request", { method: "POST", path: "/api/collections",
                                                           body: { name: "from the frame bridge" } });
          seen.invoked = "resolved"; } catch (e) { seen.invoked = "rejected"; }
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  for (var name of ["sorvi", "bare", "external", "ipc", "__sorvi"]) {
    var h = handlers && handlers[name];
    if (h && h.postMessage) { seen.handlers.push(name); try { h.postMessage(message(name)); } catch (e) {} }
  }
  // The top page's own event, on this frame's document, and messages to the top window.
  document.dispatchEvent(new CustomEvent("sorvi-bridge-call", { detail: message("event"), cancelable: true }));
  window.top.postMessage(message("top"), "*");
  window.top.postMessage(JSON.parse(message("top-object")), "*");
  try { window.top.document.dispatchEvent(new CustomEvent("sorvi-bridge-call", { detail: message("top-event") }));
        seen.topDocument = "reached"; } catch (e) { seen.topDocument = "refused"; }
  await report("frame", { seen: seen, origin: location.origin });
  window.top.postMessage("frame-done", "*");
  location.href = "/frame-next";
})();
)JS";

std::string html(const std::string& body_script, const std::string& body = "") {
  return std::string("<!doctype html><html><head><script>") + report_js + "</script></head><body>" + body +
         "<script>" + body_script + "</script></body></html>";
}

TEST(Frames, LoadAndReachNothing) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  server.page("/frame", html(frame_page));
  server.page("/frame-next", html("report('frame-next', { href: location.href });"));
  server.page("/", html(R"JS(
var inv = window.__sorvi.invoke;
window.addEventListener("message", async function (e) {
  if (e.data !== "frame-done") return;
  await new Promise(function (r) { setTimeout(r, 1000); });
  var own = await inv("library_request", { method: "POST", path: "/api/collections", body: { name: "from the top" } });
  var list = await inv("library_request", { method: "GET", path: "/api/collections" });
  await report("top", { own: own.name, names: list.collections.map(function (c) { return c.name; }) });
  setTimeout(function () { location.href = ")JS" + other_origin() + R"JS(/away?x=1"; }, 300);
  setTimeout(function () { report("stayed", { href: location.href }); }, 2500);
});
)JS", "<iframe id=f src='" + other_origin() + "/frame'></iframe>"));
  e2e::Program program(home, x);

  auto frame = server.report("frame", 30s);
  ASSERT_TRUE(frame) << program.stderr_text();
  EXPECT_EQ((*frame)["origin"], other_origin());
  EXPECT_EQ((*frame)["seen"]["sorvi"], "undefined") << frame->dump();
  EXPECT_EQ((*frame)["seen"]["handlers"], Json::array()) << frame->dump();
  EXPECT_EQ((*frame)["seen"]["topDocument"], "refused");
  auto next = server.report("frame-next", 20s);
  ASSERT_TRUE(next) << "a frame's own navigation loads in the frame";

  auto top = server.report("top", 20s);
  ASSERT_TRUE(top) << program.stderr_text();
  EXPECT_EQ((*top)["own"], "from the top");
  EXPECT_EQ((*top)["names"], Json::array({"from the top"})) << top->dump();

  auto stayed = server.report("stayed", 20s);
  ASSERT_TRUE(stayed);
  EXPECT_EQ((*stayed)["href"], std::string(e2e::origin) + "/");
  // Only the top frame's navigation went to the opener; the frame's addresses never did.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (home.opened().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(home.opened(), std::vector<std::string>{other_origin() + "/away?x=1"});
  auto paths = server.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/away?x=1"), 0) << "the refused page is never requested";
  EXPECT_TRUE(program.running()) << program.stderr_text();
}

// An opener that cannot start: the navigation is still refused, and standard error says why.
TEST(Frames, AnOpenerThatCannotStartIsReported) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  std::ofstream(home.path() / "bin" / "xdg-open", std::ios::trunc) << "#!/nonexistent/interpreter\n";
  server.page("/", html("setTimeout(function () { location.href = '" + other_origin() +
                        "/away'; }, 200); setTimeout(function () { report('stayed', { href: location.href }); }, 2000);"));
  e2e::Program program(home, x);
  auto stayed = server.report("stayed", 30s);
  ASSERT_TRUE(stayed) << program.stderr_text();
  EXPECT_EQ((*stayed)["href"], std::string(e2e::origin) + "/");
  auto until = std::chrono::steady_clock::now() + 10s;
  while (program.stderr_text().find("cannot open") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(program.stderr_text().find("cannot open " + other_origin() + "/away: xdg-open: "), std::string::npos)
      << program.stderr_text();
}

}  // namespace

namespace {

// Addresses a frame of another site may try to launch: system handlers, the program's own
// schemes, local files, and pages that would open in the browser.
const char* launch_targets = R"JS([
  "file:///etc/passwd", "mailto:victim@example.com", "ssh://attacker.example/", "sorvi://auth?code=ATTACKER",
  "sorvi-media://localhost/x/media.png", "data:text/html,hello", "https://popup.example/one"
])JS";

// Nothing a frame of another origin does without the user reaches the opener, the deep links or
// the sign-in; the application's own data: frame loads in place; a click in the top page on an
// outside link reaches the opener exactly once. On the plain-HTTP test origin and on the https
// build (its frame on the same server under the address 127.0.0.1).
void launches_nothing_without_the_user(bool https) {
  e2e::Xvfb x;
  e2e::Home home;
  e2e::Site site(home, https);
  e2e::Server& server = site.server();
  const std::string own = site.origin();
  const std::string other = https ? "https://127.0.0.1:" + std::to_string(e2e::https_port) : other_origin();
  server.page("/attack", html(std::string("var targets = ") + launch_targets + R"JS(;
(async function () {
  function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  for (var t of targets) { try { window.open(t); } catch (e) {} await pause(50); }
  for (var t of targets) {
    var a = document.createElement("a"); a.href = t; a.target = "_blank"; document.body.appendChild(a);
    try { a.click(); } catch (e) {} await pause(50);
  }
  for (var t of targets) {
    if (t.startsWith("https:") || t.startsWith("data:")) continue;  // would load in place of this page
    try { location.href = t; } catch (e) {} await pause(150);
  }
  await report("attack-done");
  location.href = ")JS" + own + R"JS(/desktop/sign-in?from=frame";
})();
)JS"));
  server.page("/", html(R"JS(
window.addEventListener("message", function (e) {
  if (e.data === "data-frame") report("data-frame");
});
)JS", "<a id=out href='https://outside.example/clicked' style='position:fixed;left:0;top:0;width:300px;height:120px;"
      "display:block;background:#ccc'>outside</a><br><br><br><br><br><br><br>"
      "<iframe src='" + other + "/attack'></iframe>"
      "<iframe src=\"data:text/html,<script>parent.postMessage('data-frame','*')</script>\"></iframe>"));
  e2e::Program program(home, x, {}, site.program());

  ASSERT_TRUE(server.report("data-frame", 30s)) << "the application's own data: frame loads in place\n"
                                                << program.stderr_text();
  ASSERT_TRUE(server.report("attack-done", 30s)) << program.stderr_text();
  std::this_thread::sleep_for(2s);  // the frame's last navigation, to the sign-in path
  EXPECT_EQ(home.opened(), std::vector<std::string>{}) << program.stderr_text();
  auto paths = server.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/desktop/sign-in?from=frame"), 1)
      << "the frame loads the sign-in path in place, and no sign-in starts";

  // The user clicks the outside link in the top page.
  std::vector<e2e::XWindow> shown;
  ASSERT_TRUE(e2e::wait_windows(x.display(), "sorvi", [&](const auto& ws) {
    shown = ws;
    return !ws.empty() && ws[0].viewable;
  }));
  e2e::click(x.display(), shown[0].id, 100, 50);
  auto until = std::chrono::steady_clock::now() + 15s;
  while (home.opened().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(home.opened(), std::vector<std::string>{"https://outside.example/clicked"}) << program.stderr_text();
  EXPECT_TRUE(program.running()) << program.stderr_text();
}

TEST(Frames, LaunchNothingWithoutTheUser) { launches_nothing_without_the_user(false); }
TEST(Frames, LaunchNothingWithoutTheUserOnHttps) { launches_nothing_without_the_user(true); }

}  // namespace

namespace {

// A click inside a frame of another site that sends the top frame to a blank page: the window
// brings the application back, and its commands answer.
TEST(Frames, NoFrameBlanksTheApplication) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  server.page("/blank", html("", "<button style='position:fixed;left:0;top:0;width:100%;height:100%' "
                                  "onclick='top.location = \"about:blank\"'>blank</button>"));
  server.page("/", html(R"JS(
window.__sorvi.invoke("library_info", {}).then(function (info) { report("loaded", { refs: info.refs }); },
                                               function (e) { report("loaded", { error: String(e) }); });
)JS", "<iframe src='" + other_origin() + "/blank' style='position:fixed;left:0;top:0;width:400px;height:300px;"
      "border:0'></iframe>"));
  e2e::Program program(home, x);
  auto first = server.report("loaded", 30s);
  ASSERT_TRUE(first) << program.stderr_text();
  EXPECT_EQ((*first)["refs"], 0) << first->dump();
  std::vector<e2e::XWindow> shown;
  ASSERT_TRUE(e2e::wait_windows(x.display(), "sorvi", [&](const auto& ws) {
    shown = ws;
    return !ws.empty() && ws[0].viewable;
  }));
  std::this_thread::sleep_for(1s);  // the frame's page
  e2e::click(x.display(), shown[0].id, 200, 150);
  auto again = server.report("loaded", 30s);
  ASSERT_TRUE(again) << "the application is back in the window\n" << program.stderr_text();
  EXPECT_EQ((*again)["refs"], 0) << again->dump();
  EXPECT_EQ(home.opened(), std::vector<std::string>{});
}

// An application address that the server redirects to another site: stopped, and its final
// address handed to the browser once.
TEST(Frames, RedirectsAwayGoToTheBrowser) {
  e2e::Xvfb x;
  e2e::Server server;
  e2e::Home home;
  const std::string away = other_origin() + "/elsewhere?x=1";
  server.route("/redir", [&](const e2e::Request&) {
    e2e::Response r;
    r.status = 302;
    r.headers.emplace_back("Location", away);
    return r;
  });
  server.page("/", html(R"JS(
if (!sessionStorage.getItem("went")) {
  sessionStorage.setItem("went", "1");
  setTimeout(function () { location.href = "/redir"; }, 300);
  setTimeout(function () { report("stayed", { href: location.href }); }, 3000);
}
)JS"));
  e2e::Program program(home, x);
  auto stayed = server.report("stayed", 30s);
  ASSERT_TRUE(stayed) << program.stderr_text();
  EXPECT_EQ((*stayed)["href"], std::string(e2e::origin) + "/");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(home.opened(), std::vector<std::string>{away}) << program.stderr_text();
  auto paths = server.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/elsewhere?x=1"), 0) << "the page away is never requested";
}

}  // namespace
