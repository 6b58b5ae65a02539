#include "util/runtime.h"

#include <algorithm>
#include <chrono>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace util {

namespace {

// The watch spans the middle half of the recent pauses, from this long before (a sleeping thread
// takes about that to run again) to this long after; it is kept only while it is at most a third
// of the typical pause, so that it costs a fraction of what watching through the pause would.
constexpr std::int64_t MARGIN_NS = 20'000;
constexpr std::int64_t SHARE = 3;

}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::chrono::microseconds spin) : m_spin(spin) {
  for (auto& p : m_pauses) p.store(-1);
  threads = std::max<std::size_t>(1, threads);
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    m_threads.emplace_back([this] {
#ifdef __linux__
      // Timed sleeps end when asked, not up to 50 µs later (the default slack).
      if (m_spin.count() > 0) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
      work();
    });
  }
}

std::int64_t ThreadPool::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_stop_watching = true;
  }
  m_ready.notify_all();
  for (auto& t : m_threads) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_queued.fetch_add(1);
  }
  if (m_spin.count() > 0) {
    if (auto idle = m_idle_since.exchange(0); idle != 0) {
      m_pauses[m_next_pause.fetch_add(1) % m_pauses.size()].store(now_ns() - idle);
    }
  }
  // A watching worker takes it without being woken. It stops watching before it takes the lock
  // to sleep, so a job it misses is seen by it under the lock, or finds it not watching here.
  if (!m_spinning.load()) m_ready.notify_one();
}

void ThreadPool::spin_for_work() {
  bool no = false;
  if (m_spin.count() <= 0 || !m_watcher.compare_exchange_strong(no, true)) return;
  const std::int64_t idle = now_ns();
  m_idle_since.store(idle);
  std::array<std::int64_t, std::tuple_size_v<decltype(m_pauses)>> pauses;
  for (std::size_t i = 0; i < pauses.size(); ++i) pauses[i] = m_pauses[i].load();
  std::ranges::sort(pauses);
  const std::int64_t from = pauses[pauses.size() / 4] - MARGIN_NS;
  const std::int64_t until = pauses[pauses.size() * 3 / 4] + MARGIN_NS;
  const std::int64_t typical = pauses[pauses.size() / 2];
  if (pauses.front() >= 0 && until <= std::chrono::duration_cast<std::chrono::nanoseconds>(m_spin).count() &&
      (until - from) * SHARE <= typical) {
    // Sleep until the watch (a job posted meanwhile wakes this or another worker), then watch.
    if (idle + from > now_ns()) {
      std::unique_lock lock(m_mutex);
      m_ready.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(idle + from)),
                         [this] { return m_stopping || !m_jobs.empty(); });
    }
    m_spinning.store(true);
    while (m_queued.load() == 0 && !m_stop_watching.load() && now_ns() < idle + until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    m_spinning.store(false);
  }
  m_watcher.store(false);
  // Jobs queued while this one watched woke nobody: all but the one it takes need a worker.
  if (m_queued.load() > 1) m_ready.notify_all();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    if (m_queued.load() == 0) spin_for_work();
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
      m_queued.fetch_sub(1);
    }
    job();
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::chrono::microseconds spin)
    : m_workers(workers, spin), m_blocking(blocking) {}

Runtime& Runtime::global() {
  // Never destroyed: detached work may still be running when the process exits.
  static Runtime* rt =
      new Runtime(std::max(2u, std::thread::hardware_concurrency()), 64, std::chrono::microseconds(1000));
  return *rt;
}

}  // namespace util
