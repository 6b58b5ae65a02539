#pragma once
// The host's queue of jobs for the UI thread.
#include <deque>
#include <functional>
#include <mutex>

namespace host::linux_host {

// Runs jobs on the GLib main context in the order they were queued, from any thread.
class UiQueue {
 public:
  void post(std::function<void()> job);
  // True on the UI thread when no job waits, so that one done at once keeps the call order.
  bool idle_on_ui();

 private:
  static int run(void* self);

  std::mutex m_mutex;
  std::deque<std::function<void()>> m_jobs;
  bool m_scheduled = false;
};

}  // namespace host::linux_host
