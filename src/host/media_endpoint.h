#pragma once
// The loopback endpoint for the media scheme, on hosts whose webview's media element cannot play
// from a custom scheme: the same handler, also served over HTTPS on 127.0.0.1.
#include <optional>
#include <string>

#include "host/host.h"

namespace host {

// Starts the endpoint for `handler`, has the webview accept its certificate and keeps it alive in
// the host's state registry. Its address base (no trailing "/"), or none where the host needs none
// (or it could not start).
std::optional<std::string> start_media_endpoint(Host& host, SchemeHandler handler);

}  // namespace host
