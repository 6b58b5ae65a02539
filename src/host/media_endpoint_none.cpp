// Hosts whose webview plays media from the custom scheme itself need no loopback endpoint.
#include "host/media_endpoint.h"

namespace host {

std::optional<std::string> start_media_endpoint(Host&, SchemeHandler) { return std::nullopt; }

}  // namespace host
