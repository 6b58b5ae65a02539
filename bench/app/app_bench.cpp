// Start-up to the page's finished load, and the bridge's round trip, of the real program (its
// e2e build, on a loopback origin) beside a bare WebKitGTK program loading the same page.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

struct World {
  e2e::Xvfb x;
  e2e::Server server;
};

World& world() {
  static World w;  // for the whole run; ends the X server at exit
  return w;
}

const char* report_js = R"JS(
function report(step, data) {
  return fetch("/report", { method: "POST", body: JSON.stringify(Object.assign({ step: step }, data || {})) });
}
)JS";

std::string page(const std::string& script) {
  return std::string("<!doctype html><html><head><script>") + report_js + script + "</script></head><body>bench</body></html>";
}

enum class Which { sorvi, bare };

std::unique_ptr<e2e::Program> start(Which which, const e2e::Home& home) {
  if (which == Which::sorvi) return std::make_unique<e2e::Program>(home, world().x);
  return std::make_unique<e2e::Program>(home, world().x, std::vector<std::string>{std::string(e2e::origin) + "/"},
                                        BARE_WEBVIEW);
}

void startup(benchmark::State& state, Which which) {
  world().server.page("/", page("window.addEventListener('load', function () { report('loaded'); });"));
  for (auto _ : state) {
    e2e::Home home;
    auto t0 = std::chrono::steady_clock::now();
    auto program = start(which, home);
    auto r = world().server.report("loaded", 60s);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError("the page did not load");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ::kill(program->pid(), SIGTERM);
    program->wait(5s);
  }
}

// One program, `calls` sequential round trips timed in the page; each iteration is one page run.
void round_trip(benchmark::State& state, Which which, const char* command) {
  const int calls = 2000;
  std::string call = which == Which::bare
                         ? "new Promise(function (res) { pending[i] = res; "
                           "window.webkit.messageHandlers.bare.postMessage(String(i)); })"
                         : std::string("window.__sorvi.invoke(") + command + ").catch(function () {})";
  world().server.page("/", page(std::string(R"JS(
var pending = {};
window.__bareSettle = function (id) { var r = pending[id]; delete pending[id]; r(null); };
async function one(i) { return )JS") + call + R"JS(; }
window.addEventListener('load', async function () {
  for (var i = 0; i < 100; i++) await one(i);
  var t0 = performance.now();
  for (var i = 0; i < )JS" + std::to_string(calls) + R"JS(; i++) await one(i);
  var t1 = performance.now();
  report('roundtrip', { ms: t1 - t0 });
});
)JS"));
  e2e::Home home;
  for (auto _ : state) {
    auto program = start(which, home);
    auto r = world().server.report("roundtrip", 60s);
    ::kill(program->pid(), SIGTERM);
    program->wait(5s);
    if (!r) {
      state.SkipWithError("no result from the page");
      break;
    }
    state.SetIterationTime((*r)["ms"].template get<double>() / 1000.0 / calls);
  }
  state.SetLabel("per call");
}

BENCHMARK_CAPTURE(startup, sorvi, Which::sorvi)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, bare_webkitgtk, Which::bare)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(round_trip, sorvi_async_echo, Which::sorvi,
                  R"("e2e_echo", { text: "a", flag: true, count: 1 })")
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(round_trip, sorvi_not_found, Which::sorvi, R"("plugin:event|listen", {})")
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(round_trip, bare_script_message, Which::bare, "")
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
