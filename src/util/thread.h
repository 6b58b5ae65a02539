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

}  // namespace util
