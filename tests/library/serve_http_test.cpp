// The media scheme over the loopback endpoint that the media element plays from: real HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/fake/fake_host.h"
#include "host/linux/media_server.h"
#include "library/media_scheme.h"
#include "library_home.h"
#include "media_attack.h"

namespace {

// A status of 0 means that the connection ended before a whole head arrived.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names are compared exactly, so tests ask in the lower case the endpoint sends. The pointer is
  // null for a missing header and otherwise points into this reply, so it must not outlive it.
  const std::string* header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

// A TLS client that trusts exactly the endpoint's own certificate, as the webview is told to.
class Client {
 public:
  // Connects and shakes hands at once. A failed handshake is only recorded, because one test
  // expects it; callers ask connected().
  explicit Client(std::uint16_t port, const std::string& trusted_pem) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    m_ctx = SSL_CTX_new(TLS_client_method());
    // The BIO reads the PEM text in place without copying it, so the text must last until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(trusted_pem.data(), static_cast<int>(trusted_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(cert, nullptr);
    if (cert) {
      // The store takes its own reference, so the local one is released on the next line.
      X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), cert);
      X509_free(cert);
    }
    // Without this a client finishes the handshake whatever certificate it is shown, and the trust
    // set up above would decide nothing.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    // Trust in the certificate does not cover the address; this makes the handshake also require
    // that it names 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), "127.0.0.1");
    m_connected = SSL_connect(m_ssl) == 1;
  }
  ~Client() {
    // The session goes before the context. SSL_set_fd does not hand over the descriptor, so it is
    // closed separately, after both.
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
    ::close(m_fd);
  }
  bool connected() const { return m_connected; }

  // A failed ASSERT leaves this function but not its caller, so `get` goes on to read and, when
  // there was no handshake, returns an empty reply.
  void send_text(const std::string& text) {
    ASSERT_TRUE(m_connected);
    ASSERT_EQ(SSL_write(m_ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  }

  // `extra` is whole header lines, each with its own "\r\n", since the blank line that ends the
  // head follows directly.
  Reply get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    send_text(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return read(method == "HEAD");
  }

  // As `get`, for a connection that may have been closed under it: an empty reply then.
  Reply try_get(const std::string& target, const std::string& extra) {
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    // The write is compared rather than asserted, so a lost connection is a result the caller can
    // act on and not a test failure.
    if (!m_connected || SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
      return {};
    return read();
  }

  // Takes one reply off the connection. Bytes past its end stay in m_buffer for the next call,
  // which lets several requests share a connection.
  Reply read(bool head_only = false) {
    Reply r;
    std::size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    std::string head = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    // "HTTP/1.1 " is nine characters, and the three after it are the status.
    r.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    while (pos != std::string::npos) {
      auto next = head.find("\r\n", pos + 2);
      // `pos` is at the "\r\n" before the line, hence the 2. The last header has no "\r\n" left,
      // as the head was cut there, so it runs to the end.
      auto line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      if (r.headers.back().first == "content-length") length = std::stoul(r.headers.back().second);
      pos = next;
    }
    // A reply to HEAD states the length of a body that never comes; waiting for it would block.
    if (head_only) return r;
    // If the connection ends too early, the reply keeps its status and headers, but its body stays
    // empty rather than cut short.
    while (m_buffer.size() < length)
      if (!fill()) return r;
    r.body = m_buffer.substr(0, length);
    m_buffer.erase(0, length);
    return r;
  }

  // Blocks until a byte or the end arrives. It reads past m_buffer, so it is meant for after a
  // reply has been read whole, and it uses up the byte if there is one.
  bool closed() {
    char c;
    return SSL_read(m_ssl, &c, 1) <= 0;
  }

 private:
  // Adds what one read gives, which may be less than a head or a body, so callers loop. False
  // means that no more will come.
  bool fill() {
    if (!m_connected) return false;
    char chunk[65536];
    int n = SSL_read(m_ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int m_fd = -1;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  bool m_connected = false;
  std::string m_buffer;
};

// Joins the endpoint to the media scheme as a program would: the server passes its requests to
// `handler`, which answers from a library folder holding one file of 5,000,000 bytes.
class MediaEndpoint : public library::testing::TempHome {
 protected:
  // The base goes first, because the file below is written under its folder. The server starts
  // last, since requests need the file and the handler.
  void SetUp() override {
    TempHome::SetUp();
    bytes = library::testing::pattern(5'000'000);
    library::testing::write_file(folder() / "media" / "ref-1" / "media.mp4", bytes);
    // The callback gives the page's address; the tests see its origin, without the final slash, in
    // access-control-allow-origin.
    handler = library::media_scheme([](host::Host&) -> std::optional<util::url::Url> {
      return *util::url::parse("https://sorvi.example/");
    });
    auto started = host::MediaServer::start(
        [this](host::SchemeRequest r, host::Responder a) { handler(app, std::move(r), std::move(a)); });
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    path = "/" + server->prefix() + "/ref-1/media.mp4";
  }
  // The server's callback uses `handler` and `app`, and its requests read the folder, so it must
  // be gone before either is taken down.
  void TearDown() override {
    server.reset();
    TempHome::TearDown();
  }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  host::fake::FakeHost app;
  host::SchemeHandler handler;
  std::unique_ptr<host::MediaServer> server;
  util::Bytes bytes;
  std::string path;
};

TEST_F(MediaEndpoint, ServesUnderItsPrefixOnly) {
  EXPECT_EQ(server->prefix().size(), 32u);
  // These are the letters of URL-safe base64, so the prefix can stand in a path without escaping.
  EXPECT_EQ(server->prefix().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(server->base(), "https://127.0.0.1:" + std::to_string(server->port()) + "/" + server->prefix());

  Client c(server->port(), server->certificate_pem());
  // The query plays no part in finding the file.
  auto whole = c.get(path + "?v=1");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, text());
  EXPECT_EQ(*whole.header("content-type"), "video/mp4");
  EXPECT_EQ(*whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(*whole.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(*whole.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(*whole.header("access-control-allow-origin"), "https://sorvi.example");

  // The same connection carries the next requests.
  auto part = c.get(path, "Range: bytes=4999990-\r\n");
  // An open range runs to the last byte: from 4999990 to 4999999 is ten bytes.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(*part.header("content-range"), "bytes 4999990-4999999/5000000");
  EXPECT_EQ(part.body, text().substr(4'999'990));

  // The header name is in lower case this time and must still count. The range starts past the
  // end, so the reply gives the size alone.
  auto refused = c.get(path, "range: bytes=9000000-\r\n");
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(*refused.header("content-range"), "bytes */5000000");
  EXPECT_EQ(*refused.header("access-control-allow-origin"), "https://sorvi.example");
  EXPECT_TRUE(refused.body.empty());

  // Under the right prefix even a missing file is answered with the page's origin, so the page may
  // see the status. The wrong prefixes below get no such header.
  auto missing = c.get("/" + server->prefix() + "/ref-1/poster.jpg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*missing.header("access-control-allow-origin"), "https://sorvi.example");
  EXPECT_EQ(missing.header("content-type"), nullptr);

  auto head = c.get(path, "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-length"), "5000000");

  // In turn: no prefix, one letter too many, one too few, the prefix with nothing after it, and a
  // whole address in place of a path.
  for (std::string wrong : std::vector<std::string>{"/ref-1/media.mp4", "/" + server->prefix() + "x/ref-1/media.mp4",
                            "/" + server->prefix().substr(1) + "/ref-1/media.mp4", "/" + server->prefix(),
                            "http://127.0.0.1" + path}) {
    auto r = c.get(wrong);
    EXPECT_EQ(r.status, 404) << wrong;
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr) << wrong;
  }
}

// The certificate: for 127.0.0.1, self-signed, made afresh at each start, and handed out without
// its key; a client that trusts another certificate gets no connection.
TEST_F(MediaEndpoint, ItsOwnCertificateEachRun) {
  const std::string& pem = server->certificate_pem();
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  // The certificate is for the address alone, so the host name does not match.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 0);
  // Checked as its own issuer, which is what self-signed means here.
  EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);
  X509_free(cert);

  auto other = host::MediaServer::start([](host::SchemeRequest, host::Responder) {});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*other)->certificate_pem(), pem);
  EXPECT_NE((*other)->prefix(), server->prefix());
  // Each server makes its own certificate, so trust in the second one's must not open a connection
  // to the first.
  Client wrong(server->port(), (*other)->certificate_pem());
  EXPECT_FALSE(wrong.connected());
  Client right(server->port(), pem);
  EXPECT_TRUE(right.connected());
}

// Request heads are refused past 64 KiB, however they arrive.
TEST_F(MediaEndpoint, HeadsAreBoundedAt64KiB) {
  const std::string start = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\n";
  // The limit itself, 65,536 bytes, must pass, and one byte more must be refused.
  for (std::size_t total : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}}) {
    Client c(server->port(), server->certificate_pem());
    // Filled with one header so that the whole head, its blank line included, is `total` bytes.
    const std::size_t filler = total - start.size() - std::string("x-fill: \r\n\r\n").size();
    c.send_text(start + "x-fill: " + std::string(filler, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().status, total <= 64 * 1024 ? 206 : 431) << total;
  }
}

// A connection that says nothing is closed once its time to say something is up.
TEST_F(MediaEndpoint, SilentConnectionsAreClosed) {
  // A bare socket that does not even begin the TLS handshake, so the time limit must hold from the
  // moment of connecting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A fallback so that the test cannot hang: were it to run out, recv would give -1 instead of the
  // 0 that stands for an orderly close.
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the endpoint, not timed out here
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(19));
  ::close(fd);
}

TEST_F(MediaEndpoint, ClosesWhenAsked) {
  Client c(server->port(), server->certificate_pem());
  auto r = c.get(path, "Range: bytes=0-9\r\nConnection: close\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(*r.header("connection"), "close");
  // The reply is delivered whole first, and the end of the connection comes after it.
  EXPECT_TRUE(c.closed());

  Client bad(server->port(), server->certificate_pem());
  bad.send_text("nonsense\r\n\r\n");
  EXPECT_EQ(bad.read().status, 400);
}

// Sixteen connections at once, each asking for a different 100,000 bytes, so a reply sent to the
// wrong client shows in its body. The last starts at 15 x 300,000 = 4,500,000 and still ends
// inside the file.
TEST_F(MediaEndpoint, ParallelRequests) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      Client c(server->port(), server->certificate_pem());
      std::uint64_t start = static_cast<std::uint64_t>(i) * 300'000;
      auto r = c.get(path, "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + 99'999) + "\r\n");
      if (r.status == 206 && r.body == text().substr(start, 100'000)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 16);
}

// Another local user holds 2,000 silent connections and 200 that trickle their bytes, with this
// process at the usual limit of 1,024 descriptors: the page's media still arrive, and the
// endpoint's threads and descriptors stay bounded.
TEST_F(MediaEndpoint, OtherProgramsCannotExhaustIt) {
  using namespace media_attack;
  DescriptorLimit usual;
  ASSERT_TRUE(usual.ok());
  // Counted before the other connections start, so the bounds at the end are on growth and do not
  // depend on what the test program already holds.
  const std::size_t fds_before = descriptors_of("self"), threads_before = threads_of("self");
  Attacker attacker(std::to_string(server->port()), 2000, 200, 14);
  ASSERT_TRUE(attacker.started());

  std::size_t most_fds = 0, most_threads = 0;
  int fetched = 0, failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(16);
  while (std::chrono::steady_clock::now() < until) {
    // A fetch as the media element makes it; a connection pushed out while it shakes hands (by a
    // burst of newer ones) is tried again, as the engine does.
    bool ok = false;
    // Up to ten attempts, with a pause of 100 ms before each but the first; a fetch counts as
    // failed only when all ten do.
    for (int attempt = 0; attempt < 10 && !ok; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Client c(server->port(), server->certificate_pem());
      if (!c.connected()) continue;
      auto r = c.try_get(path, "Range: bytes=1000-1999\r\n");
      // The body is compared too, so a reply cut short is tried again like a refused connection.
      ok = r.status == 206 && r.body == text().substr(1000, 1000);
    }
    ok ? ++fetched : ++failed;
    // Sampled after the fetch, when the test's own client is already closed and its descriptor no
    // longer counts.
    most_fds = std::max(most_fds, descriptors_of("self"));
    most_threads = std::max(most_threads, threads_of("self"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(attacker.wait());
  EXPECT_EQ(failed, 0);
  EXPECT_GT(fetched, 0);  // a loaded machine fetches fewer; none may fail
  EXPECT_LT(most_threads, threads_before + 150) << "threads";
  // At most 256 waiting at the door and 128 past it (two descriptors each while they shake hands):
  // well inside the limit, whatever the attacker holds.
  EXPECT_LT(most_fds, fds_before + 600) << "descriptors";
}

// Scheme, host and fragment go, while the query and the escapes stay as sent. A bare path comes
// back unchanged, and text with neither a host nor a leading slash gives an empty path.
TEST(MediaRequestPath, FromTheAddress) {
  struct Case {
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"sorvi-media://localhost/abc/media.mp4", "/abc/media.mp4"},
      {"sorvi-media://localhost/abc/media.mp4?x=1#f", "/abc/media.mp4?x=1"},
      {"sorvi-media://localhost", ""},
      {"sorvi-media://localhost?x", "?x"},
      {"http://127.0.0.1:9/abc/media%20x.mp4", "/abc/media%20x.mp4"},
      {"/abc/media.mp4", "/abc/media.mp4"},
      {"abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(library::request_path(c.url), c.path) << c.url;
}

}  // namespace
