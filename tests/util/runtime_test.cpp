#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

TEST(Runtime, BlockOnReturnsTheTaskResult) {
  util::Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on([] { return 41 + 1; }), 42);
}

TEST(Runtime, WorkersRunTasksConcurrently) {
  util::Runtime rt(4, 1);
  std::latch all(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      all.arrive_and_wait();  // deadlocks unless four workers run at once
      ++done;
    });
  }
  rt.spawn_blocking([] {}).get();
  while (done.load() < 4) std::this_thread::yield();
  EXPECT_EQ(done.load(), 4);
}

// Four jobs posted at once that each wait for all four: they finish only if four workers run them.
static int four_at_once(util::Runtime& rt) {
  std::latch all(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      all.arrive_and_wait();
      ++done;
    });
  }
  while (done.load() < 4) std::this_thread::yield();
  return done.load();
}

TEST(Runtime, JobsQueuedWhileAWorkerWatchesAllRun) {
  // A worker watching the queue (spin far longer than the test) is not woken for new jobs: the
  // ones it does not take itself must still reach the sleeping workers, all four at once.
  for (auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(10'000'000)}) {
    util::Runtime rt(4, 1, spin);
    rt.block_on([] { return 0; });  // the worker that ran it now watches (with a spin)
    EXPECT_EQ(four_at_once(rt), 4) << spin.count();
  }
}

TEST(Runtime, JobsArrivingBeforeDuringAndAfterTheWatchAllRun) {
  // A steady rhythm of calls makes a worker sleep until shortly before the next is due and then
  // watch; jobs posted while it sleeps, while it watches and after it gave up must all run, however
  // many arrive at once.
  util::Runtime rt(4, 1, std::chrono::microseconds(20'000));
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 20; ++i) {
      rt.block_on([] { return 0; });
      std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
    EXPECT_EQ(four_at_once(rt), 4) << round;
  }
}

TEST(Runtime, BlockingPoolIsSeparateFromWorkers) {
  util::Runtime rt(1, 1);
  // A worker waiting on the blocking pool must not starve it.
  EXPECT_EQ(rt.block_on([&] { return rt.spawn_blocking([] { return 7; }).get(); }), 7);
}

TEST(ThreadPool, DestructorRunsQueuedJobs) {
  std::atomic<int> n{0};
  {
    util::ThreadPool pool(1);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++n; });
  }
  EXPECT_EQ(n.load(), 100);
}
