#include "util/runtime.h"

#include <algorithm>
#include <chrono>

namespace util {

ThreadPool::ThreadPool(std::size_t threads, std::chrono::microseconds spin) : m_spin(spin) {
  threads = std::max<std::size_t>(1, threads);
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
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
  // A watching worker takes it without being woken. It stops watching before it takes the lock
  // to sleep, so a job it misses is seen by it under the lock, or finds it not watching here.
  if (!m_spinning.load()) m_ready.notify_one();
}

void ThreadPool::spin_for_work() {
  bool no = false;
  if (m_spin.count() <= 0 || !m_spinning.compare_exchange_strong(no, true)) return;
  const auto until = std::chrono::steady_clock::now() + m_spin;
  while (m_queued.load() == 0 && !m_stop_watching.load() && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m_spinning.store(false);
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
