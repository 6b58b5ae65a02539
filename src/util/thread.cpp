/*
 * Reports on stderr, then aborts, when detach_thread catches a std::system_error.
 */
#include "util/thread.h"

#include <cstdio>
#include <cstdlib>

namespace util {

void thread_start_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace util
