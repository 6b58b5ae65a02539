/*
 * Posted jobs wait in a locked deque, and at most one idle source at a time drains them on the
 * default main context.
 */
#include "host/linux/ui_queue.h"

#include <glib.h>

namespace host::linux_host {

void UiQueue::post(std::function<void()> job) {
  bool schedule;
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    schedule = !m_scheduled;
    m_scheduled = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::run, this, nullptr);
}

bool UiQueue::idle_on_ui() {
  if (!g_main_context_is_owner(g_main_context_default())) return false;
  std::lock_guard lock(m_mutex);
  return m_jobs.empty();
}

int UiQueue::run(void* self) {
  auto* q = static_cast<UiQueue*>(self);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q->m_mutex);
      if (q->m_jobs.empty()) {
        // Cleared under the lock that saw the deque empty, so a concurrent post either is taken
        // here or schedules a new source.
        q->m_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(q->m_jobs.front());
      q->m_jobs.pop_front();
    }
    job();
  }
}

}  // namespace host::linux_host
