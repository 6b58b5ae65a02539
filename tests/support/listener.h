#pragma once
// A listening TCP socket on a loopback address and the thread that accepts its connections: each
// accepted descriptor goes to the caller's function, which then owns it. Stopping (or destroying)
// ends the accept thread and closes the socket; connections already handed over are the caller's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

namespace test {

class Listener {
 public:
  // `port` 0 takes a free one; a fixed port that is busy is tried again until `wait_for_port` has
  // passed (another test run may hold it for a while).
  Listener(const char* address, std::uint16_t port, int backlog,
           std::chrono::milliseconds wait_for_port = std::chrono::milliseconds(0)) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage any{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&any);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof *in;
    }
    const auto until = std::chrono::steady_clock::now() + wait_for_port;
    bool bound;
    while (!(bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&any), length) == 0) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_listening = bound && ::listen(m_fd, backlog) == 0;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &length);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&any)->sin6_port : reinterpret_cast<sockaddr_in*>(&any)->sin_port);
  }
  ~Listener() {
    stop();
    ::close(m_fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return m_listening; }
  std::uint16_t port() const { return m_port; }

  // Starts accepting; every connection goes to `on_connection` on the accept thread.
  void start(std::function<void(int fd)> on_connection) {
    m_thread = std::thread([this, on_connection = std::move(on_connection)] {
      while (!m_stopping) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) on_connection(fd);
      }
    });
  }
  void stop() {
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  int m_fd = -1;
  bool m_listening = false;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

}  // namespace test
