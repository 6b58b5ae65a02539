// Certificates are verified: a loopback HTTPS server with a self-signed certificate gets no request.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>

#include "library/net/net.h"
#include "net_server.h"
#include "support/tls_server.h"

namespace library::net {
namespace {

class TlsServer {
 public:
  // stall_ms: how long each connection waits before its handshake.
  explicit TlsServer(int stall_ms = 0)
      : m_listener(m_cert, {.backlog = 8, .read_timeout_s = 2, .stall_ms = stall_ms}, [this](SSL* ssl) { serve(ssl); }) {}
  std::uint16_t port() const { return m_listener.port(); }
  int handshakes() const { return m_handshakes; }
  int requests() const { return m_requests; }

 private:
  void serve(SSL* ssl) {
    ++m_handshakes;
    char buffer[1024];
    if (SSL_read(ssl, buffer, sizeof buffer) > 0) {
      ++m_requests;
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
      SSL_write(ssl, reply, sizeof reply - 1);
    }
  }

  ::test::SelfSigned m_cert{1, false};
  std::atomic<int> m_handshakes{0};
  std::atomic<int> m_requests{0};
  ::test::TlsListener m_listener;  // last: its thread uses everything above
};

TEST(NetTls, UntrustedCertificateIsRefused) {
  TlsServer server;
  Guard guard;
  guard.lookup = answering([](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("no names"); });
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  Net net(guard);
  auto answer = net.get("https://127.0.0.1:" + std::to_string(server.port()) + "/", "", "*/*", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (store::Error{502, "No answer from 127.0.0.1"}));
  EXPECT_EQ(server.requests(), 0);
}

TEST(NetTls, ReadTimeoutStartsOnceTheConnectionIsUp) {
  // The handshake waits longer than the read timeout but well within the connect timeout: the
  // fetch gets as far as the certificate instead of timing out.
  TlsServer server(2000);
  Guard guard;
  guard.lookup = answering([](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("no names"); });
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  Net net(guard, Timeouts{15, 1});
  auto url = util::url::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(url);
  auto answer = net.fetch(*url, "", "*/*", "", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace library::net
