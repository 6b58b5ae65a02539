/*
 * Runs a check at once, then waits in slices until due finds the interval spent or a focus gain
 * late enough.
 */
#include "updates/schedule.h"

namespace updates::schedule {

std::int64_t elapsed(Wall start, Wall now) {
  // A clock set back counts as 21600 seconds, which reaches either interval, so a check follows.
  if (now < start) return on_clock_error;
  return std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
}

bool due(std::int64_t elapsed, std::int64_t interval, bool focused) {
  return elapsed >= interval || (focused && elapsed >= focus_threshold);
}

void Watcher::run(const std::function<bool()>& more) const {
  while (true) {
    const std::int64_t interval = check() ? after_success : after_failure;
    if (more && !more()) return;
    const Wall start = wall();
    while (true) {
      const bool focused = wait();
      if (due(elapsed(start, wall()), interval, focused)) break;
    }
  }
}

}  // namespace updates::schedule
