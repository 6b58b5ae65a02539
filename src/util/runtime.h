#pragma once
// The async runtime: a worker pool for asynchronous commands and network work, a blocking pool for
// calls that may sleep for long (address look-ups, file-manager calls), and a way for a plain thread
// to wait for a task's result.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace util {

class ThreadPool {
 public:
  // With `spin`, a worker that runs out of work watches the queue around the time the next job is
  // due (one worker at a time), when the recent pauses between jobs were at most that long and
  // alike: waking a sleeping thread costs tens of microseconds, more than a short command takes.
  // It sleeps until shortly before then, so a steady stream of calls costs a short watch each, not
  // the whole pause; where pauses vary too much for a short watch to catch the job, it just sleeps.
  explicit ThreadPool(std::size_t threads, std::chrono::microseconds spin = {});
  ~ThreadPool();  // runs what is queued, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

  // Runs f on the pool; the future gives its result (a plain thread may wait on it).
  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  std::size_t size() const { return m_threads.size(); }

 private:
  void work();
  void spin_for_work();
  static std::int64_t now_ns();
  const std::chrono::microseconds m_spin;
  std::atomic<std::int64_t> m_idle_since{0};  // when the watching worker found no work; 0: not idle
  // From then to the next job, the last times (ns; -1: not seen yet).
  std::array<std::atomic<std::int64_t>, 16> m_pauses;
  std::atomic<std::size_t> m_next_pause{0};
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::atomic<std::size_t> m_queued{0};  // jobs waiting, readable without the lock
  std::atomic<bool> m_watcher{false};   // one worker watches for the next job
  std::atomic<bool> m_spinning{false};  // and it is awake: posts need not wake anyone
  std::atomic<bool> m_stop_watching{false};
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking, std::chrono::microseconds spin = {});
  // The process-wide runtime (workers: one per core, one of them watching for the next job after
  // pauses of up to 1 ms; blocking: 64), created on first use.
  static Runtime& global();

  template <class F>
  void spawn(F&& f) { m_workers.post(std::forward<F>(f)); }

  template <class F>
  auto spawn_blocking(F&& f) { return m_blocking.submit(std::forward<F>(f)); }

  // Runs f on the worker pool and waits for its result from the calling (non-worker) thread.
  template <class F>
  auto block_on(F&& f) { return m_workers.submit(std::forward<F>(f)).get(); }

 private:
  ThreadPool m_workers;
  ThreadPool m_blocking;
};

}  // namespace util
