#pragma once
// How many threads this process has now (Linux), for tests and benchmarks that bound them.
#include <dirent.h>

#include <cstddef>

namespace test {

inline std::size_t threads_now() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

}  // namespace test
