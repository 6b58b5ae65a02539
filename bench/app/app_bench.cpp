// Start-up to the page's finished load, and the bridge's round trip, of the real program (its
// e2e build, on a loopback origin) beside a bare WebKitGTK program loading the same page.
//
// The machine is shared and its load drifts, so each benchmark runs the two programs in pairs, one
// right after the other (which one goes first alternates), and reports the median of the pairs'
// ratios beside each program's median. The time shown is sorvi's median.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "median.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

using bench::median;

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

enum class Which { sorvi, bare, baseline };

// Another build of the e2e program to compare with (for example one of the main branch, built with
// the same SORVI_E2E_PORT), named by SORVI_BENCH_BASELINE.
const char* baseline_program() { return std::getenv("SORVI_BENCH_BASELINE"); }

std::unique_ptr<e2e::Program> start(Which which, const e2e::Home& home) {
  if (which == Which::sorvi) return std::make_unique<e2e::Program>(home, world().x);
  if (which == Which::baseline)
    return std::make_unique<e2e::Program>(home, world().x, std::vector<std::string>{}, baseline_program());
  return std::make_unique<e2e::Program>(home, world().x, std::vector<std::string>{std::string(e2e::origin) + "/"},
                                        BARE_WEBVIEW);
}

void stop(e2e::Program& program) {
  ::kill(program.pid(), SIGTERM);
  program.wait(5s);
}

// Runs `measure` for sorvi and for the bare program once per iteration, in alternating order, and
// reports sorvi's time per iteration (seconds), the bare program's median and the median ratio.
struct Samples {
  std::vector<double> sorvi, bare;  // seconds, in pair order
};

template <class Measure>
Samples pairs(benchmark::State& state, Measure measure, double unit, const char* unit_name) {
  std::vector<double> sorvi, bare, ratio;
  bool sorvi_first = true;
  for (auto _ : state) {
    std::optional<double> a, b;
    if (sorvi_first) {
      a = measure(Which::sorvi);
      b = measure(Which::bare);
    } else {
      b = measure(Which::bare);
      a = measure(Which::sorvi);
    }
    sorvi_first = !sorvi_first;
    if (!a || !b) {
      state.SkipWithError("no result from the page");
      return {};
    }
    state.SetIterationTime(*a);
    sorvi.push_back(*a);
    bare.push_back(*b);
    ratio.push_back(*a / *b);
  }
  state.counters[std::string("sorvi_median_") + unit_name] = median(sorvi) * unit;
  state.counters[std::string("bare_median_") + unit_name] = median(bare) * unit;
  state.counters["median_ratio"] = median(ratio);
  return {sorvi, bare};
}

// A start that took more than twice the program's fastest: the bare program's starts are bimodal
// here (some stall for most of a second), which a median alone would hide.
std::vector<bool> stalled(const std::vector<double>& starts) {
  std::vector<bool> out;
  if (starts.empty()) return out;
  const double fastest = *std::min_element(starts.begin(), starts.end());
  for (double s : starts) out.push_back(s > 2 * fastest);
  return out;
}

void startup(benchmark::State& state) {
  world().server.page("/", page("window.addEventListener('load', function () { report('loaded'); });"));
  auto samples = pairs(
      state,
      [](Which which) -> std::optional<double> {
        e2e::Home home;
        auto t0 = std::chrono::steady_clock::now();
        auto program = start(which, home);
        auto r = world().server.report("loaded", 60s);
        auto t1 = std::chrono::steady_clock::now();
        stop(*program);
        if (!r) return std::nullopt;
        return std::chrono::duration<double>(t1 - t0).count();
      },
      1e3, "ms");
  // Every start, the stalls counted, and the ratio over the pairs in which neither side stalled.
  const auto sorvi_stalled = stalled(samples.sorvi);
  const auto bare_stalled = stalled(samples.bare);
  std::vector<double> calm_sorvi, calm_bare, calm_ratio;
  for (std::size_t i = 0; i < samples.sorvi.size(); ++i) {
    std::fprintf(stderr, "start %2zu: sorvi %7.1f ms%s  bare %7.1f ms%s\n", i + 1, samples.sorvi[i] * 1e3,
                 sorvi_stalled[i] ? " (stalled)" : "", samples.bare[i] * 1e3, bare_stalled[i] ? " (stalled)" : "");
    if (!sorvi_stalled[i]) calm_sorvi.push_back(samples.sorvi[i]);
    if (!bare_stalled[i]) calm_bare.push_back(samples.bare[i]);
    if (!sorvi_stalled[i] && !bare_stalled[i]) calm_ratio.push_back(samples.sorvi[i] / samples.bare[i]);
  }
  state.counters["sorvi_stalls"] = static_cast<double>(std::count(sorvi_stalled.begin(), sorvi_stalled.end(), true));
  state.counters["bare_stalls"] = static_cast<double>(std::count(bare_stalled.begin(), bare_stalled.end(), true));
  state.counters["sorvi_unstalled_median_ms"] = median(calm_sorvi) * 1e3;
  state.counters["bare_unstalled_median_ms"] = median(calm_bare) * 1e3;
  state.counters["unstalled_pairs_median_ratio"] = median(calm_ratio);
  state.counters["unstalled_pairs"] = static_cast<double>(calm_ratio.size());
}

// CPU time the process has used so far, all its threads (seconds): the schedulers' own counts,
// which are exact where /proc/PID/stat counts whole ticks.
double cpu_seconds(pid_t pid) {
  namespace fs = std::filesystem;
  double total = 0;
  std::error_code code;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", code)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// One page run per program: `calls` sequential round trips timed in the page, after a warm-up.
// sorvi calls `command` through its bridge; the bare program posts a script message whose handler
// settles the call by evaluating a script, the least a bridge does.
void round_trip(benchmark::State& state, const char* command) {
  const int calls = 1000;
  auto script = [&](Which which) {
    std::string call = which == Which::bare
                           ? "new Promise(function (res) { pending[i] = res; "
                             "window.webkit.messageHandlers.bare.postMessage(String(i)); })"
                           : std::string("window.__sorvi.invoke(") + command + ")";
    return page(std::string(R"JS(
var pending = {};
window.__bareSettle = function (id) { var r = pending[id]; delete pending[id]; r(null); };
async function one(i) { return )JS") + call + R"JS(; }
window.addEventListener('load', async function () {
  try {
    for (var i = 0; i < 100; i++) await one(i);
    // The program's CPU is read at this report and at the last; the pause lets the first read
    // land before the calls start.
    await report('warm');
    await new Promise(function (res) { setTimeout(res, 300); });
    var t0 = performance.now();
    for (var i = 0; i < )JS" + std::to_string(calls) + R"JS(; i++) await one(i);
    var t1 = performance.now();
    report('roundtrip', { ms: t1 - t0 });
  } catch (e) { report('roundtrip', { error: String(e) }); }
});
)JS");
  };
  e2e::Home home;
  std::map<Which, std::vector<double>> cpu;  // the program's own CPU per call, seconds
  pairs(
      state,
      [&](Which which) -> std::optional<double> {
        world().server.page("/", script(which));
        auto program = start(which, home);
        auto warm = world().server.report("warm", 60s);
        const double cpu_before = cpu_seconds(program->pid());
        auto r = world().server.report("roundtrip", 60s);
        const double cpu_after = cpu_seconds(program->pid());
        stop(*program);
        if (!warm || !r || !r->contains("ms")) {
          if (r) std::fprintf(stderr, "the page failed: %s\n", r->dump().c_str());
          return std::nullopt;
        }
        cpu[which].push_back((cpu_after - cpu_before) / calls);
        return (*r)["ms"].template get<double>() / 1000.0 / calls;
      },
      1e6, "us");
  std::vector<double> cpu_ratio;
  for (std::size_t i = 0; i < cpu[Which::sorvi].size() && i < cpu[Which::bare].size(); ++i) {
    cpu_ratio.push_back(cpu[Which::sorvi][i] / cpu[Which::bare][i]);
  }
  state.counters["sorvi_cpu_median_us"] = median(cpu[Which::sorvi]) * 1e6;
  state.counters["bare_cpu_median_us"] = median(cpu[Which::bare]) * 1e6;
  state.counters["cpu_median_ratio"] = median(cpu_ratio);
  state.SetLabel("per call");
}

// The bridge's round trip of this build, of a baseline build and of the bare script message, run in
// turn each iteration (the order rotating), with the median per-call time of each and the medians
// of the per-round ratios. Skipped unless SORVI_BENCH_BASELINE names the baseline program.
void round_trip_beside_baseline(benchmark::State& state) {
  if (!baseline_program()) {
    state.SkipWithError("SORVI_BENCH_BASELINE names no baseline program");
    return;
  }
  const int calls = 1000;
  world().server.page("/", page(std::string(R"JS(
var pending = {};
window.__bareSettle = function (id) { var r = pending[id]; delete pending[id]; r(null); };
function one(i) {
  if (window.__sorvi) return window.__sorvi.invoke("e2e_echo", { text: "a", flag: true, count: 1 });
  return new Promise(function (res) { pending[i] = res; window.webkit.messageHandlers.bare.postMessage(String(i)); });
}
window.addEventListener('load', async function () {
  try {
    for (var i = 0; i < 100; i++) await one(i);
    await report('warm');
    await new Promise(function (res) { setTimeout(res, 300); });
    var t0 = performance.now();
    for (var i = 0; i < )JS") + std::to_string(calls) + R"JS(; i++) await one(i);
    report('roundtrip', { ms: performance.now() - t0 });
  } catch (e) { report('roundtrip', { error: String(e) }); }
});
)JS"));
  std::vector<double> sorvi, baseline, bare, vs_baseline, vs_bare, cpu_vs_baseline, cpu_vs_bare;
  std::map<Which, std::vector<double>> cpu;  // the program's own CPU per call, µs
  int round = 0;
  for (auto _ : state) {
    std::vector<Which> order = {Which::sorvi, Which::baseline, Which::bare};
    std::rotate(order.begin(), order.begin() + (round++ % 3), order.end());
    std::map<Which, double> us;
    for (Which which : order) {
      e2e::Home home;
      auto program = start(which, home);
      auto warm = world().server.report("warm", 60s);
      const double cpu_before = cpu_seconds(program->pid());
      auto r = world().server.report("roundtrip", 60s);
      const double cpu_after = cpu_seconds(program->pid());
      stop(*program);
      if (!warm || !r || !r->contains("ms")) {
        state.SkipWithError("no result from the page");
        return;
      }
      us[which] = (*r)["ms"].template get<double>() * 1000.0 / calls;
      cpu[which].push_back((cpu_after - cpu_before) * 1e6 / calls);
    }
    cpu_vs_baseline.push_back(cpu[Which::sorvi].back() / cpu[Which::baseline].back());
    cpu_vs_bare.push_back(cpu[Which::sorvi].back() / cpu[Which::bare].back());
    sorvi.push_back(us[Which::sorvi]);
    baseline.push_back(us[Which::baseline]);
    bare.push_back(us[Which::bare]);
    vs_baseline.push_back(us[Which::sorvi] / us[Which::baseline]);
    vs_bare.push_back(us[Which::sorvi] / us[Which::bare]);
    state.SetIterationTime(us[Which::sorvi] / 1e6);
  }
  state.counters["sorvi_median_us"] = median(sorvi);
  state.counters["baseline_median_us"] = median(baseline);
  state.counters["bare_median_us"] = median(bare);
  state.counters["median_ratio_to_baseline"] = median(vs_baseline);
  state.counters["median_ratio_to_bare"] = median(vs_bare);
  state.counters["sorvi_cpu_median_us"] = median(cpu[Which::sorvi]);
  state.counters["baseline_cpu_median_us"] = median(cpu[Which::baseline]);
  state.counters["bare_cpu_median_us"] = median(cpu[Which::bare]);
  state.counters["cpu_median_ratio_to_baseline"] = median(cpu_vs_baseline);
  state.counters["cpu_median_ratio_to_bare"] = median(cpu_vs_bare);
  state.SetLabel("per call");
}

BENCHMARK(startup)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
// An async command (a worker runs it, the answer goes back through the UI thread) and a UI-thread
// command (read, run and answered on the UI thread).
BENCHMARK_CAPTURE(round_trip, async_command, R"("e2e_echo", { text: "a", flag: true, count: 1 })")
    ->UseManualTime()->Iterations(11)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(round_trip, ui_thread_command, R"("app_update", {})")
    ->UseManualTime()->Iterations(11)->Unit(benchmark::kMicrosecond);
BENCHMARK(round_trip_beside_baseline)->UseManualTime()->Iterations(9)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
