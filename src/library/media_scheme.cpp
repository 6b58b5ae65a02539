/*
 * Connects the host's custom scheme to library::serve. register_media builds one handler and gives
 * it to both the scheme and the loopback endpoint, so requests from either take the same path. For
 * each request the handler looks up the origin first, then a detached thread converts the request,
 * serves it and responds.
 */
#include "library/media_scheme.h"

#include "host/media_endpoint.h"
#include "library/library.h"
#include "util/thread.h"

namespace library {

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find('#'));
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url.starts_with('/') ? std::string(url) : std::string();
  auto rest = url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return {};
  return std::string(rest.substr(slash));
}

MediaRequest media_request(host::SchemeRequest request) {
  return MediaRequest{std::move(request.method), request_path(request.url), std::move(request.headers)};
}

host::SchemeResponse media_response(MediaAnswer answer) {
  return host::SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
}

host::SchemeHandler media_scheme(HomeOf home) {
  return [home = std::move(home)](host::Host& app, host::SchemeRequest request, host::Responder responder) {
    // Asked before the thread starts: app is only a reference and is not carried into the detached
    // thread.
    auto origin = home ? home(app) : std::nullopt;
    util::detach_thread(
        [origin = std::move(origin), request = std::move(request), responder = std::move(responder)]() mutable {
          auto folder = root();
          auto answer = serve(media_request(std::move(request)),
                              folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt,
                              origin ? allowed_origin(*origin) : std::nullopt);
          responder.respond(media_response(std::move(answer)));
        });
  };
}

std::string register_media(host::Host& host, HomeOf home) {
  auto handler = media_scheme(std::move(home));
  host.register_scheme(std::string(MEDIA_SCHEME), handler);
  if (auto endpoint = host::start_media_endpoint(host, handler)) return *endpoint;
  auto base = host.scheme_base(MEDIA_SCHEME);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace library
