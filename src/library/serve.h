#pragma once
// The media scheme: answers a request for one media file of the library, whole or one byte range.
// A pure function of the request, the library folder and the web application's base address; it
// takes no lock, never opens the database and never writes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/url.h"

namespace library {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string method;  // not looked at: every method is answered alike
  std::string path;    // the request's path, with or without its query ("/" when it has none)
  Headers headers;     // names compared without regard to case
};

struct MediaAnswer {
  std::uint16_t status = 404;
  Headers headers;  // lower-case names, in the order they are written
  std::string body;  // the bytes of the answer

  const std::string* header(std::string_view name) const;
};

// The largest body of one ranged answer.
inline constexpr std::uint64_t RANGE_LIMIT = 4'194'304;

// A byte range of a file of `size` bytes, as served: both ends included.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Reads a "range" header's text against a file's size: the first range of the list, with its end
// clamped to the file and to RANGE_LIMIT bytes; nullopt means the answer is 416.
std::optional<ByteRange> parse_range(std::string_view text, std::uint64_t size);

// The value of "access-control-allow-origin": the origin of the web application's base address,
// or nullopt when that text is not a valid header value.
std::optional<std::string> allowed_origin(const util::url::Url& home);

// Answers one request from the library folder `root` (nullopt: there is no library folder).
MediaAnswer serve(const MediaRequest& request, const std::optional<std::filesystem::path>& root,
                  const std::optional<std::string>& origin);

// Answers one request from the library folder of `library::root`, allowing the origin of `home`.
MediaAnswer serve(const MediaRequest& request, const util::url::Url& home);

}  // namespace library
