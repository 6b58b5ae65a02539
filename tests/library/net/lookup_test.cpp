// The system look-up itself (no stand-in), asking a name server that the test runs on loopback:
// it answers some names at once and never answers others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "library/net/net.h"
#include "net_server.h"

namespace library::net {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::Request;
using test::Server;

const Ip LOOPBACK = Ip::v4(127, 0, 0, 1);

// A UDP name server on 127.0.0.1: A questions for the names it knows get 127.0.0.1, their AAAA
// questions an empty answer; every other question is read and never answered.
class NameServer {
 public:
  explicit NameServer(std::set<std::string> known, const char* address = "127.0.0.1", std::uint16_t port = 0)
      : m_known(std::move(known)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    socklen_t length = sizeof at;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), length) != 0) throw std::runtime_error("no UDP port");
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &length);
    m_port = ntohs(at.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~NameServer() {
    m_stopping = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  int unanswered() const { return m_unanswered.load(); }

 private:
  void serve() {
    while (!m_stopping) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 17) continue;
      // The question's name, from its labels.
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += q[at] + 1u;
      }
      const std::size_t question_end = at + 5;
      if (question_end > static_cast<std::size_t>(n)) continue;
      const int type = q[at + 1] << 8 | q[at + 2];
      if (!m_known.count(name)) {
        ++m_unanswered;
        continue;
      }
      std::string reply(reinterpret_cast<const char*>(q), question_end);
      reply[2] = '\x81';  // a response, recursion desired
      reply[3] = '\x80';  // recursion available, no error
      reply[6] = 0;
      reply[7] = type == 1 ? 1 : 0;  // one answer for A
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (type == 1) {
        const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
      }
      ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::set<std::string> m_known;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_unanswered{0};
  std::thread m_thread;
};

// The real look-up, with loopback standing for the public web.
Guard real_lookup() {
  Guard guard = Guard::system();
  guard.admits = [](const Ip& ip, bool) { return ip == LOOPBACK; };
  return guard;
}

TEST(NetLookup, ADeadNameHoldsUpOnlyItsOwnFetch) {
  NameServer dns({"good.example"});
  use_name_servers(dns.address(), 20s);
  Server web([](const Request&) { return Reply{200, {{"Content-Type", "text/plain"}}, "served"}; });
  const std::string port = std::to_string(web.port());
  std::atomic<int> dead_done{0};  // outlives the client, which ends the fetches still waiting
  {
    Net net(real_lookup());
    for (int i = 0; i < 40; ++i) {
      net.page("http://dead-" + std::to_string(i) + ".example:" + port + "/", "", "*/*", "",
               [&](util::Result<PageFetch, store::Error>) { ++dead_done; });
    }
    // The 40 look-ups are all asked before the good one.
    for (int i = 0; i < 2000 && dns.unanswered() < 40; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(dns.unanswered(), 40);

    std::promise<util::Result<PageFetch, store::Error>> good;
    net.page("http://good.example:" + port + "/", "", "*/*", "",
             [&](util::Result<PageFetch, store::Error> page) { good.set_value(std::move(page)); });
    auto page = good.get_future().get();
    ASSERT_TRUE(page) << page.error().error;
    EXPECT_EQ(page->text, "served");
    // Answered while every dead name still waits for its server (each try waits 20 s).
    EXPECT_EQ(dead_done.load(), 0);
  }  // the client ends the waiting fetches
  use_name_servers("", 5s);
}

TEST(NetLookup, DeadNamesEndByThemselvesAsNoAnswer) {
  NameServer dns({"good.example"});
  use_name_servers(dns.address(), 100ms);
  Net net(real_lookup());
  std::vector<std::future<util::Result<PageFetch, store::Error>>> answers;
  for (int i = 0; i < 40; ++i) {
    auto promise = std::make_shared<std::promise<util::Result<PageFetch, store::Error>>>();
    answers.push_back(promise->get_future());
    net.page("http://dead-" + std::to_string(i) + ".example/", "", "*/*", "",
             [promise](util::Result<PageFetch, store::Error> page) { promise->set_value(std::move(page)); });
  }
  for (int i = 0; i < 40; ++i) {
    auto page = answers[i].get();
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().status, 502);
    EXPECT_EQ(page.error().error, "No answer from dead-" + std::to_string(i) + ".example");
  }
  use_name_servers("", 5s);
}

TEST(NetLookup, ANameOfLoopbackAloneIsRefused) {
  NameServer dns({"good.example"});
  use_name_servers(dns.address(), 1s);
  Net net(Guard::system());  // the real address test: 127.0.0.1 is not public
  auto page = net.page("http://good.example/", "", "*/*", "");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().status, 422);
  EXPECT_EQ(page.error().error, BLOCKED_TEXT);
  use_name_servers("", 5s);
}

// The system's resolver configuration changes (another network): later look-ups ask the new name
// servers. Runs in network and mount namespaces of its own, where a name server can listen on
// port 53 and a file of the test's can stand in for /etc/resolv.conf.
TEST(NetLookup, ANewSystemConfigurationIsReadForLaterLookUps) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    GTEST_SKIP() << "no namespaces of its own here (needs root, one thread): " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &up), 0);
    up.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &up), 0);
    ::close(fd);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("sorvi-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto use = [&](const char* name, const char* server) {
    const auto file = dir / name;
    std::ofstream(file) << "nameserver " << server << "\noptions timeout:1 attempts:1\n";
    ASSERT_EQ(::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  };
  use("first", "127.0.0.1");
  NameServer first({"one.example"}, "127.0.0.1", 53);
  NameServer second({"two.example"}, "127.0.0.2", 53);
  Server web([](const Request&) { return Reply{200, {{"Content-Type", "text/plain"}}, "served"}; });
  const std::string port = std::to_string(web.port());
  Net net(real_lookup());

  auto one = net.page("http://one.example:" + port + "/", "", "*/*", "");
  ASSERT_TRUE(one) << one.error().error;
  use("second", "127.0.0.2");
  auto two = net.page("http://two.example:" + port + "/", "", "*/*", "");
  ASSERT_TRUE(two) << two.error().error;
  EXPECT_EQ(two->text, "served");
  // The namespace goes with the process; the files go now.
  while (::umount2("/etc/resolv.conf", MNT_DETACH) == 0) {
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace library::net
