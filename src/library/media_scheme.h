#pragma once
// The media scheme on the host: each request is answered by library::serve on a thread of its own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "library/serve.h"
#include "util/url.h"

namespace library {

// The path and query of a request address, as sent: everything from the first "/" after
// "scheme://authority", without a fragment; "" when there is none.
std::string request_path(std::string_view url);

MediaRequest media_request(host::SchemeRequest request);
host::SchemeResponse media_response(MediaAnswer answer);

// The web application's base address at the time of a request, for the allowed origin.
using HomeOf = std::function<std::optional<util::url::Url>(host::Host&)>;

// The handler to register for the media scheme.
host::SchemeHandler media_scheme(HomeOf home);

inline constexpr std::string_view MEDIA_SCHEME = "sorvi-media";

// Registers the media scheme with the host and, where the webview's media element cannot play from
// a custom scheme, serves it on a loopback endpoint as well. Answers the media address base for the
// library's records (no trailing "/").
std::string register_media(host::Host& host, HomeOf home);

}  // namespace library
