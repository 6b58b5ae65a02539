// The link fetcher's commands through the command handler: fetches that wait on the network hold
// no command worker, and many run at once. 127.0.0.1 stands for the public web through the shared
// client that the test installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../library_app.h"
#include "host/fake/fake_host.h"
#include "library/library.h"
#include "library/net/net.h"
#include "net_server.h"
#include "threads.h"
#include "shell/commands.h"

namespace library::net {
namespace {

using Call = host::fake::Answer;
using test::Reply;
using test::Request;
using test::Server;
using util::Json;

const Ip PUBLIC = Ip::v4(127, 0, 0, 1);

// Held closed until opened; opening is for good.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  void pass() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

// Look-ups that the test answers when it chooses, all with PUBLIC.
class LateNames {
 public:
  Lookup lookup() {
    return [this](const std::string& host, Answer answer) {
      std::lock_guard lock(m_mutex);
      if (m_released) return answer(std::vector<Ip>{PUBLIC});
      m_waiting.emplace_back(host, std::move(answer));
      m_changed.notify_all();
    };
  }
  // Waits until `n` look-ups are waiting for their answer.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_waiting.size() >= n; });
  }
  void release() {
    std::vector<std::pair<std::string, Answer>> waiting;
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
      waiting.swap(m_waiting);
    }
    for (auto& [host, answer] : waiting) answer(std::vector<Ip>{PUBLIC});
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  std::vector<std::pair<std::string, Answer>> m_waiting;
};

class NetCommands : public library::testing::AppHome {
 protected:
  // A client whose guard admits 127.0.0.1 only and asks `lookup` for names; long timeouts, so
  // nothing here ends by time on a loaded machine.
  void install(Lookup lookup) {
    Guard guard;
    guard.lookup = std::move(lookup);
    guard.admits = [](const Ip& ip, bool) { return ip == PUBLIC; };
    set_shared(std::make_shared<const Net>(guard, Timeouts{60, 120}));
  }

  std::future<Call> page(const std::string& url) {
    return app.call("library_page", {{"url", url}, {"referer", ""}, {"accept", "text/html"}}, "https://sorvi.example/");
  }

  // Waits for an answer, running the UI queue; generous, for a loaded machine.
  Call wait(std::future<Call>& answer) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      app.drain();
      if (std::chrono::steady_clock::now() > until) return {false, "no answer"};
    }
    app.drain();
    return answer.get();
  }

  static bool ready(std::future<Call>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

TEST_F(NetCommands, StalledFetchesHoldNoWorker) {
  const std::size_t workers = std::max(2u, std::thread::hardware_concurrency());
  const std::size_t stalled = workers + 2;

  Gate gate;
  Server server([&](const Request&) {
    gate.pass();  // connected and asked, and silent until the test opens the gate
    return Reply{};
  });
  // The server's own reply names the path it was asked for.
  Server named([](const Request& r) { return Reply{200, {{"Content-Type", "text/plain"}}, "page " + r.target}; });
  LateNames names;
  install(names.lookup());
  struct Opener {
    Gate& gate;
    LateNames& names;
    ~Opener() {
      gate.open();
      names.release();
    }
  } opener{gate, names};

  std::vector<std::future<Call>> silent, late;
  for (std::size_t i = 0; i < stalled; ++i) silent.push_back(page(server.base() + "/silent/" + std::to_string(i)));
  const std::string late_base = "http://late.example:" + std::to_string(named.port());
  for (std::size_t i = 0; i < stalled; ++i) late.push_back(page(late_base + "/late/" + std::to_string(i)));

  // Every fetch is under way: the server holds all of the first, the resolver all of the second.
  ASSERT_TRUE(names.wait_for(stalled));
  for (int waited = 0; server.requests().size() < stalled && waited < 60'000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), stalled);

  // Meanwhile other async commands are answered.
  auto info = app.call("library_info", Json::object(), "https://sorvi.example/");
  auto listed = app.call("library_request", {{"method", "GET"}, {"path", "/api/refs"}}, "https://sorvi.example/");
  auto info_answer = wait(info);
  auto listed_answer = wait(listed);
  ASSERT_TRUE(info_answer.ok) << info_answer.value;
  ASSERT_TRUE(listed_answer.ok) << listed_answer.value;
  EXPECT_EQ(listed_answer.value["total"], 0);
  // ... and no fetch has been, since nothing has reached them yet.
  for (auto& f : silent) EXPECT_FALSE(ready(f));
  for (auto& f : late) EXPECT_FALSE(ready(f));

  names.release();
  for (std::size_t i = 0; i < stalled; ++i) {
    auto answer = wait(late[i]);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["text"], "page /late/" + std::to_string(i));
    EXPECT_EQ(answer.value["url"], late_base + "/late/" + std::to_string(i));
  }
  for (auto& f : silent) EXPECT_FALSE(ready(f));
  gate.open();
  for (std::size_t i = 0; i < stalled; ++i) {
    auto answer = wait(silent[i]);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["status"], 200);
    EXPECT_EQ(answer.value["url"], server.base() + "/silent/" + std::to_string(i));
  }
}

TEST_F(NetCommands, TwoHundredFetchesAtOnce) {
  install(answering([](const std::string&) -> Found { return std::vector<Ip>{PUBLIC}; }));
  // Runs the pools and the client's thread once, so that only what the fetches add is counted.
  {
    Server warm([](const Request&) { return Reply{200, {}, "warm"}; });
    auto first = page(warm.base() + "/");
    ASSERT_TRUE(wait(first).ok);
  }
  const std::size_t before = test::threads_now();
  constexpr int SERVERS = 4, EACH = 50;
  {
    std::vector<std::unique_ptr<Server>> servers;
    for (int s = 0; s < SERVERS; ++s) {
      servers.push_back(std::make_unique<Server>([s](const Request& r) {
        return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, "server " + std::to_string(s) + " " + r.target};
      }));
    }
    std::vector<std::future<Call>> answers;
    std::vector<std::string> wanted;
    for (int i = 0; i < EACH; ++i) {
      for (int s = 0; s < SERVERS; ++s) {
        // Half by address, half by name.
        const std::string port = std::to_string(servers[s]->port());
        const std::string base = i % 2 ? "http://127.0.0.1:" + port : "http://site" + std::to_string(s) + ".example:" + port;
        answers.push_back(page(base + "/" + std::to_string(i)));
        wanted.push_back("server " + std::to_string(s) + " /" + std::to_string(i));
      }
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto answer = wait(answers[i]);
      ASSERT_TRUE(answer.ok) << i << ": " << answer.value;
      EXPECT_EQ(answer.value["text"], wanted[i]);
      EXPECT_EQ(answer.value["mime"], "text/html");
    }
    for (const auto& server : servers) EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(EACH));
  }
  // The servers' threads are gone; the fetches left none of their own behind.
  EXPECT_LE(test::threads_now(), before);
}

}  // namespace
}  // namespace library::net
