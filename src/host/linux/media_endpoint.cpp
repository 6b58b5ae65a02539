// WebKitGTK's media element plays only from http(s) addresses, so the media scheme is also served
// on a loopback endpoint, and the records address their media there. The endpoint speaks TLS, so
// that an https page may fetch from it; the webview accepts its one certificate.
#include <cstdio>

#include "host/linux/media_server.h"
#include "host/media_endpoint.h"

namespace host {

std::optional<std::string> start_media_endpoint(Host& host, SchemeHandler handler) {
  auto server = MediaServer::start([&host, handler = std::move(handler)](SchemeRequest request,
                                                                        Responder responder) {
    handler(host, std::move(request), std::move(responder));
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return std::nullopt;
  }
  auto base = (*server)->base();
  host.allow_certificate("127.0.0.1", (*server)->certificate_pem());
  host.manage(std::shared_ptr<MediaServer>(std::move(*server)));
  return base;
}

}  // namespace host
