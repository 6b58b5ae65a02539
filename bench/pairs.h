#pragma once
// The timings of sorvi and its baseline taken in pairs, reported as each side's median and the
// median of the pairs' ratios.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "median.h"

namespace bench {

struct Pairs {
  std::vector<double> ours, baseline, ratio;

  void add(double a, double b) {
    ours.push_back(a);
    baseline.push_back(b);
    ratio.push_back(a / b);
  }
  // Counters "<ours>_median_ms", "<baseline>_median_ms" and "median_ratio" (times in seconds).
  void report(benchmark::State& state, const std::string& ours_name, const std::string& baseline_name) const {
    state.counters[ours_name + "_median_ms"] = median(ours) * 1e3;
    state.counters[baseline_name + "_median_ms"] = median(baseline) * 1e3;
    state.counters["median_ratio"] = median(ratio);
  }
};

}  // namespace bench
