// The system's name look-up: c-ares on a thread of its own, shared by every client. Any number of
// look-ups run at once, each waiting only for its own answers, so a name whose server never
// answers holds up nobody else's fetch.
#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "library/net/net.h"

namespace library::net {

namespace {

// Each try waits this long, the second twice as long: about the connect timeout in all.
constexpr int TRY_MS = 5000;
constexpr int TRIES = 2;

struct Asked {
  Answer answer;
};

void found(void* arg, int status, int, ares_addrinfo* result) {
  std::unique_ptr<Asked> asked(static_cast<Asked*>(arg));
  if (status != ARES_SUCCESS) {
    if (result) ares_freeaddrinfo(result);
    asked->answer(util::fail(std::string(ares_strerror(status))));
    return;
  }
  std::vector<Ip> ips;
  for (ares_addrinfo_node* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
    auto ip = Ip::from(node->ai_addr);
    if (ip && std::find(ips.begin(), ips.end(), *ip) == ips.end()) ips.push_back(*ip);
  }
  if (result) ares_freeaddrinfo(result);
  asked->answer(std::move(ips));
}

class Resolver {
 public:
  // Made on first use and never destroyed: look-ups may still be running when the process exits.
  static Resolver& shared() {
    static Resolver& resolver = *new Resolver();
    return resolver;
  }

  void ask(const std::string& host, Answer answer) {
    if (!m_ready) return answer(util::fail(std::string("the name look-up could not start")));
    {
      std::lock_guard lock(m_mutex);
      m_asked.push_back({host, std::move(answer)});
    }
    wake();
  }

  void configure(std::string servers, int try_ms) {
    {
      std::lock_guard lock(m_mutex);
      m_config = Config{std::move(servers), try_ms};
    }
    wake();
  }

 private:
  struct Job {
    std::string host;
    Answer answer;
  };
  struct Config {
    std::string servers;  // empty: the system's
    int try_ms = TRY_MS;
  };

  Resolver() {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0 || ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS || !open(Config{})) return;
    m_ready = true;
    std::thread([this] { run(); }).detach();
  }

  bool open(const Config& config) {
    ares_options options{};
    options.timeout = config.try_ms;
    options.tries = TRIES;
    if (ares_init_options(&m_channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
      m_channel = nullptr;
      return false;
    }
    if (!config.servers.empty() && ares_set_servers_ports_csv(m_channel, config.servers.c_str()) != ARES_SUCCESS) {
      ares_destroy(m_channel);
      m_channel = nullptr;
      return false;
    }
    return true;
  }

  void reopen() {
    ares_destroy(m_channel);
    m_channel = nullptr;
    if (!open(m_config_in_use))
      std::fprintf(stderr, "sorvi: the name servers %s cannot be used\n", m_config_in_use.servers.c_str());
  }

  // Notes when the system's resolver configuration is another file, or was written, since it was
  // read (the channel reads it once, when it opens).
  void note_system_change() {
    if (!m_config_in_use.servers.empty()) return;
    struct stat st {};
    const bool there = ::stat("/etc/resolv.conf", &st) == 0;
    const auto seen = std::tuple(there, st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (m_resolv_seen && *m_resolv_seen != seen) m_reload = true;
    m_resolv_seen = seen;
  }

  // No look-up in flight: the channel may be replaced without failing any.
  bool idle() {
    timeval room{};
    return !m_channel || !ares_timeout(m_channel, nullptr, &room);
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::deque<Job> asked;
      std::optional<Config> config;
      {
        std::lock_guard lock(m_mutex);
        asked.swap(m_asked);
        config.swap(m_config);
      }
      if (config) {
        // The look-ups in flight end with an error as the old channel goes.
        m_config_in_use = *config;
        reopen();
      } else if (note_system_change(); m_reload && idle()) {
        // The system's name servers changed (another network): new look-ups ask the new ones.
        m_reload = false;
        reopen();
      }
      for (Job& job : asked) {
        if (!m_channel) {
          job.answer(util::fail(std::string("the name look-up could not start")));
          continue;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(m_channel, job.host.c_str(), nullptr, &hints, &found, new Asked{std::move(job.answer)});
      }
      wait();
    }
  }

  // Waits for the channel's sockets, its next time-out or new work, and lets c-ares go on.
  void wait() {
    std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = m_channel ? ares_getsock(m_channel, sockets, ARES_GETSOCK_MAXNUM) : 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({sockets[i], events, 0});
    }
    int timeout_ms = -1;
    timeval room{};
    if (m_channel && ares_timeout(m_channel, nullptr, &room))
      timeout_ms = static_cast<int>(room.tv_sec * 1000 + (room.tv_usec + 999) / 1000);
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(m_wake, &count, sizeof count);
    }
    if (!m_channel) return;
    bool any = false;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & POLLOUT;
      if (!readable && !writable) continue;
      any = true;
      ares_process_fd(m_channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Time-outs and retries.
    if (!any) ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }

  int m_wake = -1;
  bool m_ready = false;
  Config m_config_in_use;
  std::optional<std::tuple<bool, dev_t, ino_t, time_t, long>> m_resolv_seen;
  bool m_reload = false;  // the system's configuration changed; the channel reads it again when idle
  ares_channel m_channel = nullptr;  // the resolver's thread only, once it runs
  std::mutex m_mutex;
  std::deque<Job> m_asked;
  std::optional<Config> m_config;
};

}  // namespace

void system_lookup(const std::string& host, Answer answer) { Resolver::shared().ask(host, std::move(answer)); }

void use_name_servers(const std::string& servers, std::chrono::milliseconds try_timeout) {
  Resolver::shared().configure(servers, static_cast<int>(try_timeout.count()));
}

}  // namespace library::net
