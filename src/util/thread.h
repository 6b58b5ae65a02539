#pragma once
// Detached threads of the program's own.
#include <system_error>
#include <thread>
#include <utility>

namespace util {

// Writes "failed to spawn thread" and aborts the process.
[[noreturn]] void thread_start_failed();

// Runs `f` on a detached thread of its own; failing to start one aborts the process.
template <class F, class... Args>
void detach_thread(F&& f, Args&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
  } catch (const std::system_error&) {
    thread_start_failed();
  }
}

// Runs `f` on a detached thread of its own; false when none could be started (for work that can be
// refused, such as one more connection).
template <class F, class... Args>
bool try_detach_thread(F&& f, Args&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace util
