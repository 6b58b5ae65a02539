#pragma once
// The updater's HTTP client on libcurl: certificates and host names verified, the body streamed
// to a callback piece by piece.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace updates::http {

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  bool https_only = true;  // false: "http" too (the installer download, which its signature guards)
  std::optional<std::filesystem::path> ca_file;  // tests only: certificates trusted instead of the system's
  // Each piece of the body as it arrives, with the announced total length if any.
  std::function<void(std::size_t piece, std::optional<std::uint64_t> total)> on_piece;
};

struct Response {
  long status = 0;
  std::string body;
};

// One GET. Fails with the client's message when there is no answer (no connection, TLS, broken
// transfer); any status is an answer.
util::Result<Response> get(const Request& request);

}  // namespace updates::http
