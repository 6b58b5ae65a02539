#pragma once
// What the media endpoint's attack tests share: another program that holds connections to it (as
// another user when the tests run as root), the usual limit of open descriptors, and the counts of
// a process's threads and descriptors.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace media_attack {

// The process's soft limit of open descriptors at `limit` (the usual 1,024) while this lives; a
// program started meanwhile keeps it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit = 1024) {
    m_ok = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
    rlimit lower = m_old;
    lower.rlim_cur = std::min(limit, m_old.rlim_max);
    m_ok = m_ok && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~DescriptorLimit() {
    if (m_ok) ::setrlimit(RLIMIT_NOFILE, &m_old);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return m_ok; }

 private:
  rlimit m_old{};
  bool m_ok = false;
};

// tests/library/media_attacker.py against `port`: `idle` silent and `trickling` connections, for
// `seconds`; as uid 65534 when the tests run as root.
class Attacker {
 public:
  Attacker(const std::string& port, int idle, int trickling, int seconds) {
    std::vector<std::string> args;
    if (::geteuid() == 0) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (std::string a : {std::string("/usr/bin/python3"),
                          std::string(SORVI_SOURCE_DIR) + "/tests/library/media_attacker.py", port,
                          std::to_string(idle), std::to_string(trickling), std::to_string(seconds)})
      args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~Attacker() { (void)wait(); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  bool started() const { return m_pid > 0; }
  // Waits for it to end by itself; true when it held its connections and ended well.
  bool wait() {
    if (m_pid <= 0) return m_ended_well;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m_ended_well;
  }

 private:
  pid_t m_pid = -1;
  bool m_ended_well = false;
};

inline std::size_t descriptors_of(const std::string& pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline std::size_t threads_of(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

}  // namespace media_attack
