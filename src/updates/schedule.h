#pragma once
// When the update watcher checks: at once, then six hours after a success or fifteen minutes
// after a failure, and at once on a focus gain of the main window an hour or more after the last
// check. Elapsed time is wall-clock time in whole seconds.
#include <chrono>
#include <cstdint>
#include <functional>

namespace updates::schedule {

inline constexpr std::int64_t after_success = 21600;
inline constexpr std::int64_t after_failure = 900;
inline constexpr std::int64_t wait_slice = 300;
inline constexpr std::int64_t focus_threshold = 3600;
inline constexpr std::int64_t on_clock_error = 21600;  // the wall clock reads earlier than the start

using Wall = std::chrono::system_clock::time_point;

// Whole seconds from `start` to `now`; on_clock_error when `now` is earlier.
std::int64_t elapsed(Wall start, Wall now);

// Whether the wake-up after a wait starts a check.
bool due(std::int64_t elapsed, std::int64_t interval, bool focused);

// The watcher's loop with its clock, its wait and its check handed in.
struct Watcher {
  std::function<bool()> check;  // one check; true when it succeeded
  std::function<Wall()> wall;
  std::function<bool()> wait;   // one wait slice; true when it ended with a focus message

  // Runs checks on the schedule; returns only when `more` (asked after each check) says no.
  void run(const std::function<bool()>& more = {}) const;
};

}  // namespace updates::schedule
