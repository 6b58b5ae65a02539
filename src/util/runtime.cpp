#include "util/runtime.h"

#include <algorithm>

namespace util {

ThreadPool::ThreadPool(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_ready.notify_all();
  for (auto& t : m_threads) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_ready.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
  }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking) : m_workers(workers), m_blocking(blocking) {}

Runtime& Runtime::global() {
  // Never destroyed: detached work may still be running when the process exits.
  static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()), 64);
  return *rt;
}

}  // namespace util
