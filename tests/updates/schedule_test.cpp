#include "updates/schedule.h"

#include <gtest/gtest.h>

#include <deque>

#include "updates/updates.h"

namespace updates::schedule {
namespace {

using namespace std::chrono_literals;

TEST(UpdateSchedule, ElapsedAndDue) {
  const Wall t0{};
  EXPECT_EQ(elapsed(t0, t0 + 1999ms), 1);
  EXPECT_EQ(elapsed(t0 + 1s, t0), on_clock_error);  // the clock went back
  EXPECT_FALSE(due(1800, after_success, true));      // focus 30 minutes after a success
  EXPECT_TRUE(due(3660, after_success, true));       // 61 minutes after
  EXPECT_FALSE(due(3660, after_success, false));
  EXPECT_TRUE(due(21600, after_success, false));
  EXPECT_FALSE(due(600, after_failure, true));       // focus 10 minutes after a failure
  EXPECT_TRUE(due(900, after_failure, false));
}

// The watcher against a clock that each wait moves on: the waits it takes between checks.
struct Script {
  std::deque<bool> outcomes;             // each check's success
  std::deque<std::pair<std::chrono::seconds, bool>> waits;  // each wait: time passing, focus message
  Wall now{std::chrono::hours(1000)};
  std::vector<Wall> checks;              // when each check ran
  std::vector<std::size_t> waits_before;  // waits taken before each check
  std::size_t waited = 0;

  void go(std::size_t n) {
    Watcher w{[this] {
                checks.push_back(now);
                waits_before.push_back(waited);
                bool ok = outcomes.empty() ? true : outcomes.front();
                if (!outcomes.empty()) outcomes.pop_front();
                return ok;
              },
              [this] { return now; },
              [this] {
                ++waited;
                auto [step, focus] = waits.empty() ? std::pair{std::chrono::seconds(wait_slice), false} : waits.front();
                if (!waits.empty()) waits.pop_front();
                now += step;
                return focus;
              }};
    w.run([&] { return checks.size() < n; });
  }
};

TEST(UpdateSchedule, ChecksAtOnceThenSixHoursAfterASuccess) {
  Script r;
  r.go(2);
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_EQ(r.waits_before[0], 0u);  // at once
  EXPECT_EQ(r.checks[1] - r.checks[0], 6h);
  EXPECT_EQ(r.waits_before[1], 72u);  // 300-second slices
}

TEST(UpdateSchedule, FifteenMinutesAfterAFailureAndFocusDoesNotHurry) {
  Script r;
  r.outcomes = {false};
  r.waits = {{600s, true}, {300s, false}};
  r.go(2);
  EXPECT_EQ(r.checks[1] - r.checks[0], 900s);
  EXPECT_EQ(r.waits_before[1], 2u);
}

TEST(UpdateSchedule, FocusAfterAnHourChecksAtOnce) {
  Script r;
  // Ten focus gains within the first hour cause nothing; the one at 61 minutes checks.
  for (int i = 0; i < 10; ++i) r.waits.push_back({1s, true});
  r.waits.push_back({3650s, true});
  r.go(2);
  EXPECT_EQ(r.waits_before[1], 11u);
  EXPECT_EQ(r.checks[1] - r.checks[0], 3660s);
}

TEST(UpdateSchedule, ClockSetBackChecksAtTheNextWakeUp) {
  Script r;
  r.waits = {{5h, false}, {-24h, false}};
  r.go(2);
  EXPECT_EQ(r.waits_before[1], 2u);
}

TEST(UpdateSchedule, IntervalCountsFromTheEndOfTheCheck) {
  Script r;
  Watcher w{[&] {
              r.checks.push_back(r.now);
              r.now += 7h;  // a check longer than the interval
              return true;
            },
            [&] { return r.now; },
            [&] {
              ++r.waited;
              r.now += 300s;
              return false;
            }};
  w.run([&] { return r.checks.size() < 2; });
  EXPECT_EQ(r.checks[1] - r.checks[0], 13h);
}

TEST(FocusQueue, MessagesAreCountedAndTakenOneByOne) {
  Focus f;
  EXPECT_FALSE(f.wait_until(std::chrono::steady_clock::now()));
  f.send();
  f.send();
  EXPECT_EQ(f.pending(), 2u);
  EXPECT_TRUE(f.wait_until(std::chrono::steady_clock::now()));
  EXPECT_TRUE(f.wait_until(std::nullopt));
  EXPECT_EQ(f.pending(), 0u);
}

}  // namespace
}  // namespace updates::schedule
