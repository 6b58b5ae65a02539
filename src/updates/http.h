#pragma once
// The updater's HTTP client on libcurl: certificates and host names verified, the body streamed
// to a callback piece by piece.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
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
  // The most bytes a success's body may hold, and what the body is ("the release manifest"), for
  // the error: a larger announced length refuses the answer before any of its body is taken, and
  // a body that grows past it stops the transfer.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::string what = "the answer";
  // Where a success's body goes as it arrives; an error text stops the transfer with that error.
  // Without it the body is collected in Response::body.
  std::function<util::Result<void>(std::span<const char> piece)> sink;
};

struct Response {
  long status = 0;
  std::string body;  // a success's body, unless it went to the sink; empty for any other status
};

// One GET. Fails with the client's message when there is no answer (no connection, TLS, broken
// transfer), or when a success's body is larger than the limit or the sink refuses it; any status
// is an answer. The body of a status outside 200 to 299 is not read.
util::Result<Response> get(const Request& request);

// The limit in the error's words: "1 MiB", "1 GiB", else a count of bytes.
std::string size_text(std::uint64_t bytes);

}  // namespace updates::http
