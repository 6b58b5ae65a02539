#include "host/linux/media_server.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/encoding.h"
#include "util/thread.h"
#include "util/text.h"

namespace host {

namespace {

constexpr std::size_t HEAD_LIMIT = 64 * 1024;
constexpr std::size_t BODY_LIMIT = 1 << 20;  // request bodies are read and dropped
constexpr int IDLE_SECONDS = 30;
// Any local program can connect, so what a connection may hold is bounded: the handshake and each
// request head must be done within this time, however slowly the bytes come.
constexpr auto HEAD_TIME = std::chrono::seconds(10);
// Connections wait at the door, on one thread and without one of their own, until their first
// TLS record (the client's hello) has arrived whole; a client that says nothing, or trickles its
// bytes, never gets further. When this many wait, a new one pushes out the oldest.
constexpr std::size_t MAX_AT_DOOR = 256;
// Connections past the door that have not yet asked for anything under the run's prefix. When
// there are this many, a new one pushes out the oldest, so that a flood of connections cannot keep
// the page's out.
constexpr std::size_t MAX_STRANGERS = 64;
// Every open connection, the page's included; beyond it new ones are closed at once. (Each holds a
// thread, and while it shakes hands a second descriptor.)
constexpr std::size_t MAX_OPEN = 128;

}  // namespace

struct MediaServer::Shared {
  Handler handler;
  std::string prefix;
  std::uint16_t port = 0;
  GTlsCertificate* certificate = nullptr;  // with its key; owned

  // The open connections, by the order they came in. An entry is removed by its own thread before
  // it closes the socket, so a socket shut down under the lock is never another connection's.
  struct Open {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;  // while `waiting`
    bool waiting = true;   // in the handshake or reading a request head
    bool page = false;     // has asked for something under the prefix
    bool ended = false;    // shut down by the server; its thread is finishing
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Open> open;
  std::uint64_t next = 0;
  bool stopping = false;

  ~Shared() {
    if (certificate) g_object_unref(certificate);
  }

  // Called with the lock held.
  void end(Open& c) {
    if (c.ended) return;
    c.ended = true;
    ::shutdown(c.fd, SHUT_RDWR);  // the connection's thread wakes from its read and finishes
  }

  // A new connection's entry, or nothing when it is to be closed at once.
  std::optional<std::uint64_t> admit(int fd, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex);
    if (open.size() >= MAX_OPEN) return std::nullopt;
    std::size_t strangers = 0;
    Open* oldest = nullptr;
    for (auto& [order, c] : open) {
      if (c.page || c.ended) continue;
      if (!oldest) oldest = &c;
      ++strangers;
    }
    if (strangers >= MAX_STRANGERS && oldest) end(*oldest);
    auto order = next++;
    open[order] = Open{fd, deadline, true, false, false};
    changed.notify_all();
    return order;
  }

  void leave(std::uint64_t order) {
    std::lock_guard lock(mutex);
    open.erase(order);
  }

  // The connection starts waiting for a request head (or stops waiting, with `page` once it has
  // asked under the prefix).
  void waiting(std::uint64_t order, bool on, bool page = false) {
    std::lock_guard lock(mutex);
    auto it = open.find(order);
    if (it == open.end()) return;
    it->second.waiting = on;
    if (page) it->second.page = true;
    if (on) {
      it->second.deadline = std::chrono::steady_clock::now() + HEAD_TIME;
      changed.notify_all();
    }
  }

  // Ends connections whose handshake or head has taken too long, until the server stops.
  void watch() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> soonest;
      for (auto& [order, c] : open) {
        if (!c.waiting || c.ended) continue;
        if (c.deadline <= now) {
          end(c);
        } else if (!soonest || c.deadline < *soonest) {
          soonest = c.deadline;
        }
      }
      if (soonest) {
        changed.wait_until(lock, *soonest);
      } else {
        changed.wait(lock);
      }
    }
  }
};

namespace {

using util::text::equal_ignoring_case;

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (equal_ignoring_case(util::text::trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return status < 400 ? "OK" : "Error";
  }
}

bool send_all(GIOStream* io, std::string_view bytes) {
  return g_output_stream_write_all(g_io_stream_get_output_stream(io), bytes.data(), bytes.size(), nullptr, nullptr,
                                   nullptr);
}

// Writes one answer. Framing headers are the server's own; the handler's are passed on as given.
bool write_answer(GIOStream* fd, const SchemeResponse& response, bool head_only, bool keep) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (equal_ignoring_case(name, "content-length") || equal_ignoring_case(name, "connection") || equal_ignoring_case(name, "transfer-encoding"))
      continue;
    head += name + ": " + value + "\r\n";
  }
  head += "content-length: " + std::to_string(response.body.size()) + "\r\n";
  head += keep ? "connection: keep-alive\r\n\r\n" : "connection: close\r\n\r\n";
  if (!send_all(fd, head)) return false;
  return head_only || send_all(fd, response.body);
}

// Whether `target` lies under `want`, looking at every byte of the prefix whatever the target, so
// the time taken tells nothing about how much of a guess was right.
bool under(std::string_view target, std::string_view want) {
  if (target.size() < want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(target[i] ^ want[i]);
  return diff == 0;
}

bool plain(GIOStream* fd, int status) { return write_answer(fd, SchemeResponse{status, {}, {}}, false, false); }

struct Connection {
  GIOStream* io;
  std::string buffer;

  // Reads until `buffer` holds at least `n` bytes; false when the peer closed or timed out.
  bool fill(std::size_t n) {
    char chunk[16 * 1024];
    while (buffer.size() < n) {
      auto got = g_input_stream_read(g_io_stream_get_input_stream(io), chunk, sizeof chunk, nullptr, nullptr);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
};

void serve_requests(GIOStream* fd, MediaServer::Shared& shared, std::uint64_t order);

// One connection: the TLS handshake with the run's certificate, then its requests.
void serve_connection(int raw, std::uint64_t order, std::shared_ptr<MediaServer::Shared> shared) {
  int one = 1;
  ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  GSocket* socket = g_socket_new_from_fd(raw, nullptr);
  if (!socket) {
    shared->leave(order);
    ::close(raw);
    return;
  }
  g_socket_set_timeout(socket, IDLE_SECONDS);
  GSocketConnection* plain_connection = g_socket_connection_factory_create_connection(socket);
  GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(plain_connection), shared->certificate, nullptr);
  if (tls) {
    if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr)) serve_requests(tls, *shared, order);
    g_io_stream_close(tls, nullptr, nullptr);
    g_object_unref(tls);
  }
  shared->leave(order);  // before the socket closes: its number may be reused at once
  g_io_stream_close(G_IO_STREAM(plain_connection), nullptr, nullptr);
  g_object_unref(plain_connection);
  g_object_unref(socket);
}

void serve_requests(GIOStream* fd, MediaServer::Shared& shared_ref, std::uint64_t order) {
  MediaServer::Shared* shared = &shared_ref;
  const std::string want = "/" + shared->prefix + "/";
  Connection c{fd, {}};
  for (bool first = true;; first = false) {
    if (!first) shared->waiting(order, true);  // the first head's time began with the handshake
    std::size_t end;
    while ((end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
      if (c.buffer.size() >= HEAD_LIMIT) {
        plain(fd, 431);
        return;
      }
      if (!c.fill(c.buffer.size() + 1)) {
        return;
      }
    }
    if (end + 4 > HEAD_LIMIT) {
      plain(fd, 431);
      return;
    }
    std::string head = c.buffer.substr(0, end);
    c.buffer.erase(0, end + 4);

    // The request line and the header fields.
    std::string_view rest(head);
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
      plain(fd, 400);
      return;
    }
    SchemeRequest request;
    request.method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    bool keep = version == "HTTP/1.1";
    std::size_t body_length = 0;
    bool chunked = false;
    bool bad = false;
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      auto field = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        bad = true;
        break;
      }
      auto name = field.substr(0, colon);
      auto value = util::text::trim(field.substr(colon + 1));
      if (equal_ignoring_case(name, "content-length")) {
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), body_length);
        if (ec != std::errc() || p != value.data() + value.size()) bad = true;
      } else if (equal_ignoring_case(name, "transfer-encoding")) {
        chunked = true;
      } else if (equal_ignoring_case(name, "connection")) {
        if (has_token(value, "close")) keep = false;
        if (has_token(value, "keep-alive")) keep = true;
      }
      request.headers.emplace_back(std::string(name), std::string(value));
    }
    if (bad || version.substr(0, 5) != "HTTP/") {
      plain(fd, 400);
      return;
    }
    if (chunked) {
      plain(fd, 501);
      return;
    }
    if (body_length > BODY_LIMIT) {
      plain(fd, 413);
      return;
    }
    if (!c.fill(body_length)) {
      return;
    }
    c.buffer.erase(0, body_length);

    bool head_only = request.method == "HEAD";
    SchemeResponse response{404, {}, {}};
    const bool page = under(target, want);
    shared->waiting(order, false, page);
    if (page) {
      request.url = "https://127.0.0.1:" + std::to_string(shared->port) + target.substr(want.size() - 1);
      auto answer = std::make_shared<std::promise<SchemeResponse>>();
      auto future = answer->get_future();
      shared->handler(std::move(request), Responder([answer](SchemeResponse r) { answer->set_value(std::move(r)); }));
      response = future.get();
    }
    if (!write_answer(fd, response, head_only, keep) || !keep) break;
  }
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid for a few days around now.
// Returned as PEM text (certificate, then key), never written anywhere.
util::Result<std::string> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string pem;
  bool ok = key && cert;
  if (ok) {
    auto serial = util::random_bytes(16);
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) && X509_set_version(cert, 2) &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -86400) && X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400) &&
         X509_set_pubkey(cert, key);
    BN_free(bn);
  }
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                    -1, 0) &&
         X509_set_issuer_name(cert, name);
  }
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext && X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  if (ok) {
    BIO* bio = BIO_new(BIO_s_mem());
    ok = bio && PEM_write_bio_X509(bio, cert) && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (ok) {
      char* data = nullptr;
      long length = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<std::size_t>(length));
      OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return util::fail("the media endpoint could not make its certificate");
  return pem;
}

}  // namespace

MediaServer::MediaServer(int fd, std::uint16_t port, std::string prefix, Handler handler, GTlsCertificate* certificate)
    : m_fd(fd), m_port(port), m_prefix(std::move(prefix)), m_shared(std::make_shared<Shared>()) {
  m_shared->certificate = certificate;
  gchar* pem = nullptr;
  g_object_get(certificate, "certificate-pem", &pem, nullptr);
  m_certificate_pem = pem ? pem : "";
  g_free(pem);
  m_shared->handler = std::move(handler);
  m_shared->prefix = m_prefix;
  m_shared->port = m_port;
  m_watcher = std::thread([shared = m_shared] { shared->watch(); });
  m_stop = ::eventfd(0, EFD_CLOEXEC);
  m_acceptor = std::thread([this] { accept_loop(); });
}

util::Result<std::unique_ptr<MediaServer>> MediaServer::start(Handler handler) {
  auto failed = [](std::string_view what) {
    return util::fail("the media endpoint could not " + std::string(what) + ": " +
                      std::error_code(errno, std::generic_category()).message());
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accepted from a poll loop
  if (fd < 0) return failed("open a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    auto error = failed("listen on the loopback interface");
    ::close(fd);
    return error;
  }
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    ::close(fd);
    return util::fail("the media endpoint has no TLS: GLib's TLS module (glib-networking) is not installed");
  }
  auto pem = make_certificate();
  if (!pem) {
    ::close(fd);
    return util::fail(pem.error());
  }
  GError* err = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem->c_str(), static_cast<gssize>(pem->size()), &err);
  // The key lives on only inside the certificate object.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!certificate) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    ::close(fd);
    return util::fail("the media endpoint could not load its certificate: " + why);
  }
  // 24 random bytes: 32 characters of base64url.
  auto prefix = util::base64_encode(util::random_bytes(24), util::Base64::url_nopad);
  auto server = std::unique_ptr<MediaServer>(
      new MediaServer(fd, ntohs(address.sin_port), std::move(prefix), std::move(handler), certificate));
  return server;
}

MediaServer::~MediaServer() {
  m_stopping = true;
  std::uint64_t one = 1;
  (void)!::write(m_stop, &one, sizeof one);
  if (m_acceptor.joinable()) m_acceptor.join();
  ::close(m_stop);
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->changed.notify_all();
  }
  if (m_watcher.joinable()) m_watcher.join();
  ::close(m_fd);
}

std::string MediaServer::base() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/" + m_prefix; }

namespace {

// Whether the bytes waiting on `fd` hold a whole first TLS record, or anything that is not TLS
// (left to the handshake to refuse); false while it is still coming, or when the peer has gone
// (`gone` is set then).
bool hello_arrived(int fd, bool& gone) {
  unsigned char peek[5 + 16384];
  ssize_t n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  if (n <= 0) return false;
  if (peek[0] != 0x16) return true;  // not a handshake record
  if (n < 5) return false;
  const std::size_t record = 5 + ((std::size_t{peek[3]} << 8) | peek[4]);
  return static_cast<std::size_t>(n) >= std::min(record, sizeof peek);
}

}  // namespace

void MediaServer::accept_loop() {
  using clock = std::chrono::steady_clock;
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) {
    std::fprintf(stderr, "the media endpoint stopped: %s\n", std::strerror(errno));
    return;
  }
  constexpr std::uint64_t LISTENER = ~std::uint64_t{0}, STOP = LISTENER - 1;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = LISTENER;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, m_fd, &e);
  e.data.u64 = STOP;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, m_stop, &e);

  // At the door, by arrival, so the first is the oldest and the soonest due.
  struct Knock {
    int fd;
    clock::time_point deadline;
  };
  std::map<std::uint64_t, Knock> door;
  std::uint64_t next = 0;
  auto drop = [&](std::map<std::uint64_t, Knock>::iterator it) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    return door.erase(it);
  };
  auto let_in = [&](std::map<std::uint64_t, Knock>::iterator it) {
    const Knock knock = it->second;
    ::epoll_ctl(poller, EPOLL_CTL_DEL, knock.fd, nullptr);
    door.erase(it);
    int flags = ::fcntl(knock.fd, F_GETFL);
    ::fcntl(knock.fd, F_SETFL, flags & ~O_NONBLOCK);
    auto order = m_shared->admit(knock.fd, knock.deadline);
    if (!order) {
      ::close(knock.fd);
      return;
    }
    if (!util::try_detach_thread(serve_connection, knock.fd, *order, m_shared)) {
      // Out of threads for now: this connection goes, the endpoint stays.
      m_shared->leave(*order);
      ::close(knock.fd);
    }
  };

  epoll_event events[64];
  while (!m_stopping) {
    int wait_ms = -1;
    if (!door.empty()) {
      auto due = std::chrono::ceil<std::chrono::milliseconds>(door.begin()->second.deadline - clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, due.count()));
    }
    int n = ::epoll_wait(poller, events, 64, wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const auto key = events[i].data.u64;
      if (key == STOP) continue;
      if (key == LISTENER) {
        for (;;) {
          int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (client < 0) {
            // Out of descriptors: the waiting ones are closed by their deadlines; try again soon.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            break;
          }
          if (door.size() >= MAX_AT_DOOR) drop(door.begin());
          const auto order = next++;
          door[order] = Knock{client, clock::now() + HEAD_TIME};
          epoll_event k{};
          k.events = EPOLLIN | EPOLLRDHUP | EPOLLET;  // told again only when more bytes come
          k.data.u64 = order;
          if (::epoll_ctl(poller, EPOLL_CTL_ADD, client, &k) != 0) drop(door.find(order));
        }
        continue;
      }
      auto it = door.find(key);
      if (it == door.end()) continue;
      bool gone = false;
      if (hello_arrived(it->second.fd, gone)) {
        let_in(it);
      } else if (gone) {
        drop(it);
      }
    }
    const auto now = clock::now();
    while (!door.empty() && door.begin()->second.deadline <= now) drop(door.begin());
  }
  while (!door.empty()) drop(door.begin());
  ::close(poller);
}

}  // namespace host
