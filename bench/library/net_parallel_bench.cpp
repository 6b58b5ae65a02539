// Small pages fetched at once (1, 16 and 200 at a time) from a loopback server: sorvi's client
// beside `curl --parallel` of the same addresses, pair by pair in one run. Prints each pair's
// times, the median ratio, and the most threads this process held while sorvi's fetches ran.
// curl's times include starting its process, a few tens of milliseconds here.
//
//   net_parallel_bench [rounds]    (default 15)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "library/net/net.h"
#include "threads.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;
using library::net::Ip;

const std::string PAGE = "<!doctype html><title>bench</title><p>" + std::string(2000, 'x') + "</p>";

// A single-threaded server in a process of its own, so that its sockets and threads are not
// counted as sorvi's: every request gets the small page and a closed connection.
[[noreturn]] void serve(int listener) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(PAGE.size()) + "\r\n\r\n" + PAGE;
  struct Conn {
    std::string in;
    std::size_t sent = 0;
    bool replying = false;
  };
  std::map<int, Conn> conns;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (auto& [fd, c] : conns) fds.push_back({fd, static_cast<short>(c.replying ? POLLOUT : POLLIN), 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        conns[fd];
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      Conn& c = conns[fd];
      bool close_it = false;
      if (!c.replying) {
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) close_it = true;
        else c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.in.find("\r\n\r\n") != std::string::npos) c.replying = true;
      }
      if (c.replying && !close_it) {
        ssize_t n = ::send(fd, reply.data() + c.sent, reply.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) close_it = true;
        if (c.sent == reply.size()) close_it = true;
      }
      if (close_it) {
        ::close(fd);
        conns.erase(fd);
      }
    }
  }
}

// All `n` fetches started at once; the time until the last has answered.
double sorvi_round(const library::net::Net& net, const std::vector<std::string>& urls) {
  auto start = Clock::now();
  std::atomic<std::size_t> left{urls.size()};
  auto all = std::make_shared<std::promise<void>>();
  auto done = all->get_future();
  std::atomic<bool> failed{false};
  for (const auto& url : urls) {
    net.page(url, "", "text/html", "",
             [&left, &failed, all](util::Result<library::net::PageFetch, library::store::Error> page) {
               if (!page || page->text.size() != PAGE.size()) failed = true;
               if (--left == 0) all->set_value();
             });
  }
  done.wait();
  if (failed) {
    std::fprintf(stderr, "a fetch failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double curl_round(const std::vector<std::string>& urls) {
  std::string command = "curl -s --no-progress-meter --fail --parallel --parallel-immediate --parallel-max " + std::to_string(urls.size());
  for (const auto& url : urls) command += " -o /dev/null " + url;
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The server is forked before this process starts any thread of its own.
  const pid_t server = ::fork();
  if (server == 0) serve(listener);
  ::close(listener);

  library::net::Guard guard;
  guard.lookup = library::net::answering([](const std::string&) -> library::net::Found { return util::fail("no names"); });
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  const std::size_t at_start = test::threads_now();
  library::net::Net net(guard);

  // Samples this process's threads while the fetches run.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), test::threads_now());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::printf("%6s %6s %12s %12s %8s\n", "fetches", "round", "sorvi ms", "curl ms", "ratio");
  for (std::size_t n : {1, 16, 200}) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < n; ++i) urls.push_back(base + "/page/" + std::to_string(i));
    sorvi_round(net, urls);  // warm-up
    curl_round(urls);
    std::vector<double> sorvi, curl, ratios;
    for (int r = 0; r < rounds; ++r) {
      // Interleaved, and each pair in both orders in turn, so drift on the machine hits both alike.
      double s = 0, c = 0;
      if (r % 2) {
        c = curl_round(urls);
        s = sorvi_round(net, urls);
      } else {
        s = sorvi_round(net, urls);
        c = curl_round(urls);
      }
      sorvi.push_back(s);
      curl.push_back(c);
      ratios.push_back(s / c);
      std::printf("%6zu %6d %12.2f %12.2f %8.3f\n", n, r, s, c, s / c);
    }
    std::printf("%6zu median %10.2f %12.2f %8.3f   (sorvi / curl)\n\n", n, median(sorvi), median(curl), median(ratios));
  }
  sampling = false;
  sampler.join();
  // The sampler itself is one of them.
  std::printf("threads of this process: %zu before the client, at most %zu while fetching (the sampler included)\n",
              at_start, most.load());

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
