// Platforms whose webview plays media from the custom scheme itself need no loopback endpoint.
#include "library/media_scheme.h"

namespace library {

std::optional<std::string> start_media_endpoint(host::Host&, host::SchemeHandler) { return std::nullopt; }

}  // namespace library
