// What the picker does before its overlay's first frame, on a 3840 × 2160 screen: build the state
// from the frozen picture and compose the whole canvas (dimmed, with a window highlighted), beside
// a memcpy of the same frame into a new buffer. The two run in pairs, alternating which goes first,
// and the median of the pairs' ratios is reported.
//
// Both sides allocate what they write. Argument 0 gives them fresh pages from the system, as a pick
// in the running program gets (the first touch of each page costs more than the copy); argument 1
// lets the allocator hand back the pages of the previous round, which shows the work itself.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "pairs.h"
#include "capture/picker.h"

namespace {

using capture::picker::Picker;
using capture::picker::Picture;
using Clock = std::chrono::steady_clock;

constexpr int W = 3840, H = 2160;
constexpr std::size_t N = std::size_t(W) * H * 4;

const std::vector<std::uint8_t>& screen() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(N);
    for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return p;
  }();
  return pixels;
}

double first_frame() {
  std::vector<std::uint8_t> frozen = screen();  // what the screen copy hands over (not timed)
  auto t0 = Clock::now();
  // A window on the first monitor is under the pointer, as when the shortcut is pressed.
  Picker picker({{200, 150, 1800, 1100}, {0, 0, W, H}}, Picture(W, H, std::move(frozen)));
  picker.pointer_moved({900, 600});
  const std::uint8_t* canvas = picker.draw({0, 0, W, H});
  benchmark::DoNotOptimize(canvas);
  auto t1 = Clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

double copy_frame() {
  const std::vector<std::uint8_t>& frozen = screen();
  auto t0 = Clock::now();
  std::unique_ptr<std::uint8_t[]> to(new std::uint8_t[N]);
  std::memcpy(to.get(), frozen.data(), N);
  benchmark::DoNotOptimize(to.get());
  auto t1 = Clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

void dim_and_first_draw_4k(benchmark::State& state) {
  const bool fresh = state.range(0) == 0;
  mallopt(M_MMAP_THRESHOLD, fresh ? 1 << 20 : 32 << 20);
  mallopt(M_TRIM_THRESHOLD, fresh ? 1 << 20 : 1 << 30);
  bench::Pairs pairs;
  bool picker_first = true;
  for (auto _ : state) {
    double a, b;
    if (picker_first) {
      a = first_frame();
      b = copy_frame();
    } else {
      b = copy_frame();
      a = first_frame();
    }
    picker_first = !picker_first;
    state.SetIterationTime(a);
    pairs.add(a, b);
  }
  pairs.report(state, "picker", "memcpy");
  state.SetLabel(fresh ? "fresh pages" : "pages reused");
}

BENCHMARK(dim_and_first_draw_4k)->Arg(0)->Arg(1)->UseManualTime()->Iterations(41)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
