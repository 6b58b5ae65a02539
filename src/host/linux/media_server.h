#pragma once
// A loopback HTTPS endpoint for a custom scheme. WebKitGTK's media element only plays from http(s)
// addresses, so the media scheme is also served here: bound to 127.0.0.1 on a free port, and only
// under a random path prefix made fresh for each run, so that no other page or program can guess
// its addresses. It speaks TLS with a key and self-signed certificate made at start and held only in
// memory, so that pages of an https origin may fetch from it once the webview is told to accept that
// one certificate. Every request is answered by the scheme's handler on the connection's own thread.
// Connections are bounded in number and in how long they may take to say what they want, so
// that no other local program can exhaust the process's threads or descriptors through it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/host.h"
#include "util/result.h"

typedef struct _GTlsCertificate GTlsCertificate;

namespace host {

class MediaServer {
 public:
  // The handler gets the request with the prefix removed from its address
  // ("https://127.0.0.1:PORT/rest?query") and answers through the responder.
  using Handler = std::function<void(SchemeRequest, Responder)>;

  static util::Result<std::unique_ptr<MediaServer>> start(Handler handler);
  ~MediaServer();  // stops accepting; requests in flight finish on their own threads
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const { return m_port; }
  const std::string& prefix() const { return m_prefix; }
  // "https://127.0.0.1:PORT/PREFIX", without a trailing "/".
  std::string base() const;
  // The run's certificate (PEM, without its key): what the webview is to accept for 127.0.0.1.
  const std::string& certificate_pem() const { return m_certificate_pem; }

  struct Shared;

 private:
  MediaServer(int fd, std::uint16_t port, std::string prefix, Handler handler, GTlsCertificate* certificate);
  void accept_loop();

  int m_fd = -1;
  int m_stop = -1;  // an event that wakes the acceptor to stop
  std::atomic<bool> m_stopping{false};
  std::uint16_t m_port = 0;
  std::string m_prefix;
  std::string m_certificate_pem;
  std::shared_ptr<Shared> m_shared;
  std::thread m_acceptor;
  std::thread m_watcher;  // ends handshakes and request heads that take too long
};

}  // namespace host
