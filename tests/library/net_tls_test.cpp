// Certificates are verified: a loopback HTTPS server with a self-signed certificate gets no request.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "library/net.h"
#include "net_server.h"

namespace library::net {
namespace {

// A self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Built in the order X.509 needs: key, fields, extension, and the signature last. The struct
  // owns both pointers until its destructor frees them.
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the dates give a client no reason to refuse it;
    // the missing trust is what the tests are about.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The subject's own name becomes the issuer, which makes the certificate self-signed, so the
    // name must be filled in before this call.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores a copy, so the local extension is freed right after; -1 appends it.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers all the fields above; a change made after this line would make it
    // invalid.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A one-thread HTTPS server: connections are served one after another, and the counters tell a
// test how far its client got. They are atomic because the server's thread writes them while the
// test reads them.
class TlsServer {
 public:
  // stall_ms: how long each connection waits before its handshake.
  explicit TlsServer(int stall_ms = 0) : m_stall_ms(stall_ms) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(m_ctx, m_cert.cert);
    SSL_CTX_use_PrivateKey(m_ctx, m_cert.key);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind takes a free one, and getsockname reads back which it was.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(m_listener, 8);
    socklen_t length = sizeof in;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&in), &length);
    m_port = ntohs(in.sin_port);
    // Started last, since run() uses the context and the listening socket set up above.
    m_thread = std::thread([this] { run(); });
  }
  ~TlsServer() {
    // The flag ends the loop and the join waits for it; the socket and the context may go only
    // after that, as the thread uses both.
    m_stopping = true;
    m_thread.join();
    ::close(m_listener);
    SSL_CTX_free(m_ctx);
  }
  std::uint16_t port() const { return m_port; }
  int handshakes() const { return m_handshakes; }
  int requests() const { return m_requests; }

 private:
  void run() {
    while (!m_stopping) {
      pollfd p{m_listener, POLLIN, 0};
      // Waking after 50 ms without a client lets the loop look at m_stopping again, so the
      // destructor's join does not hang.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // By now the kernel has completed the TCP connection, so this delay falls wholly on the TLS
      // handshake.
      if (m_stall_ms) std::this_thread::sleep_for(std::chrono::milliseconds(m_stall_ms));
      // A client that falls silent holds the thread, and with it the destructor, for about two
      // seconds per read.
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, fd);
      // A client that refuses the certificate breaks off the handshake, so neither counter moves
      // and nothing is read.
      if (SSL_accept(ssl) == 1) {
        ++m_handshakes;
        char buffer[1024];
        if (SSL_read(ssl, buffer, sizeof buffer) > 0) {
          ++m_requests;
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
          // The size less one leaves out the literal's closing NUL; the body is then the six bytes
          // that Content-Length promises.
          SSL_write(ssl, reply, sizeof reply - 1);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  int m_stall_ms = 0;
  SelfSigned m_cert;
  SSL_CTX* m_ctx = nullptr;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_handshakes{0};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

TEST(NetTls, UntrustedCertificateIsRefused) {
  TlsServer server;
  Guard guard;
  guard.lookup = [](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("no names"); };
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  Net net(guard);
  auto answer = net.get("https://127.0.0.1:" + std::to_string(server.port()) + "/", "", "*/*", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (store::Error{502, "No answer from 127.0.0.1"}));
  // The refusal must come before the request is sent; an error after the server had read it would
  // not be enough.
  EXPECT_EQ(server.requests(), 0);
}

TEST(NetTls, ReadTimeoutStartsOnceTheConnectionIsUp) {
  // The handshake waits longer than the read timeout but well within the connect timeout: the
  // fetch gets as far as the certificate instead of timing out.
  TlsServer server(2000);
  Guard guard;
  guard.lookup = [](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("no names"); };
  guard.admits = [](const Ip& ip, bool) { return ip == Ip::v4(127, 0, 0, 1); };
  // In seconds, 15 to connect and 1 to read: the 2000 ms stall lies between the two. Were the read
  // limit running during the handshake, the fetch would end as a timeout.
  Net net(guard, Timeouts{15, 1});
  auto url = util::url::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(url);
  // `fetch` hands back curl's own error text, where `get` in the test above gives a general 502,
  // so this call can tell a refused certificate from a timeout.
  auto answer = net.fetch(*url, "", "*/*", "", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace library::net
