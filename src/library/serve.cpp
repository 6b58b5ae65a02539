/*
 * Answers a request for a media file with the whole file or one span of it, read into memory. The
 * path is first checked and turned into a file name, then the file is opened, and its size decides
 * how a range header is read. A path, file or read that fails gives a bare 404, while a range that
 * cannot be met gives 416 with the size. The allowed origin is added at the very end, whatever the
 * status.
 */
#include "library/serve.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "library/file_reader.h"
#include "library/files.h"
#include "library/library.h"
#include "library/store.h"
#include "util/text.h"

namespace library {

namespace {

namespace fs = std::filesystem;

// Applies when a media file is opened as a document, such as an SVG: it can load nothing and run
// no script, but its inline styles still work.
constexpr std::string_view CSP = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// An optional "+" and one or more decimal digits, within 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True for printable ASCII, blanks and tabs, so a line break can never get into a header value.
// Empty text passes, which is why allowed_origin tests for it separately.
bool counts(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t';
  });
}

// Leaves out slashes, backslashes and "%", so a name stays a single path component and needs no
// decoding.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The media file named by a request path "/{id}/{name}", or nullopt for any other shape.
std::optional<fs::path> file_of(std::string_view path, const fs::path& root) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto id = path.substr(0, slash);
  auto name = path.substr(slash + 1);
  // The leading dot rules out "." and "..", and a second slash fails name_char. An empty name
  // passes here and names the folder itself, which serve then turns away as not a regular file.
  if (!std::all_of(name.begin(), name.end(), name_char) || (!name.empty() && name.front() == '.'))
    return std::nullopt;
  // The id becomes a folder name, so it has to pass the store's test before it is joined to the
  // root.
  if (!store::is_id(id)) return std::nullopt;
  return root / "media" / std::string(id) / std::string(name);
}

MediaAnswer not_found() { return MediaAnswer{404, {}, {}}; }

// Exactly `count` bytes from `offset`, or nullopt: a body never falls short of what its status and
// content-range promise, even when the file shrinks while it is read.
std::optional<std::string> read_exactly(const FileReader& file, std::uint64_t offset, std::uint64_t count) {
  auto bytes = file.read_at(offset, count);
  if (!bytes || bytes->size() != count) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// The first match wins. The pointer refers into headers and lasts only as long as that list is
// left unchanged.
const std::string* MediaAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (util::text::equal_ignoring_case(key, name)) return &value;
  return nullptr;
}

// Both ends of the result are inclusive. For a size of 1000, "bytes=200-299" gives 200 to 299,
// "bytes=-100" gives 900 to 999, and "bytes=1000-" gives nullopt because it starts past the last
// byte.
std::optional<ByteRange> parse_range(std::string_view text, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (text.size() < unit.size() || text.substr(0, unit.size()) != unit) return std::nullopt;
  // Only the first range of a list is kept: "bytes=0-9,20-29" is read as 0 to 9.
  auto range = text.substr(unit.size());
  // The header has passed the visible-ASCII check, so blanks and tabs are the only white space left.
  range = util::text::trim(range.substr(0, range.find(',')));
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = read_u64(range.substr(0, dash));
  auto last = read_u64(range.substr(dash + 1));

  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  if (first) {
    start = *first;
    end = last;
  } else if (last) {
    // A suffix longer than the file means the whole file; subtracting it would wrap around. A
    // suffix of 0 puts start at size, which the stop test below refuses.
    start = *last > size ? 0 : size - *last;
  } else {
    return std::nullopt;
  }
  // Must come before size - 1, which would wrap for an empty file.
  if (size == 0) return std::nullopt;
  std::uint64_t stop = (!end || *end >= size) ? size - 1 : *end;
  if (stop < start) return std::nullopt;
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // Caps the span at RANGE_LIMIT bytes, with the comparison made first so that the sum cannot
  // overflow. A client that asked for more learns the shorter end from content-range.
  std::uint64_t most = start > top - (RANGE_LIMIT - 1) ? top : start + (RANGE_LIMIT - 1);
  return ByteRange{start, std::min(stop, most)};
}

std::optional<std::string> allowed_origin(const util::url::Url& home) {
  auto text = home.origin().serialize();
  bool valid = !text.empty() && counts(text) && text.front() != ' ' && text.front() != '\t' &&
               text.back() != ' ' && text.back() != '\t';
  if (!valid) return std::nullopt;
  return text;
}

MediaAnswer serve(const MediaRequest& request, const std::optional<fs::path>& root,
                  const std::optional<std::string>& origin) {
  // Wrapped in a lambda so that every early return still passes the origin step below.
  auto answer = [&]() -> MediaAnswer {
    const std::string* range = nullptr;
    for (const auto& [key, value] : request.headers) {
      if (util::text::equal_ignoring_case(key, "range")) {
        // Only the first range header is looked at. If its value is not plain ASCII it is ignored,
        // and the whole file is sent with 200.
        if (counts(value)) range = &value;
        break;
      }
    }
    if (!root) return not_found();

    std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    path = path.substr(0, path.find('?'));
    auto path_of_file = file_of(path, *root);
    if (!path_of_file) return not_found();

    // A folder opens like a file on some systems: only regular files are media.
    auto file = FileReader::open(*path_of_file);
    if (!file || !file->regular()) return not_found();
    // Read once, so that the span, the byte count and content-range all agree on one size.
    auto size = file->size();

    MediaAnswer out;
    auto type = files::type_of(path_of_file->filename().string());
    out.headers = {
        {"content-type", type ? std::string(*type) : std::string("application/octet-stream")},
        {"accept-ranges", "bytes"},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", std::string(CSP)},
    };

    if (!range) {
      auto bytes = read_exactly(*file, 0, size);
      if (!bytes) return not_found();
      out.status = 200;
      out.body = std::move(*bytes);
      return out;
    }
    auto span = parse_range(*range, size);
    if (!span) {
      out.status = 416;
      out.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
      return out;
    }
    // The end is inclusive, hence the 1: 200 to 299 is 100 bytes. parse_range never returns an end
    // before its start, so the count cannot wrap.
    auto bytes = read_exactly(*file, span->start, span->end - span->start + 1);
    if (!bytes) return not_found();
    out.status = 206;
    out.headers.emplace_back("content-range", "bytes " + std::to_string(span->start) + "-" +
                                                  std::to_string(span->end) + "/" + std::to_string(size));
    out.body = std::move(*bytes);
    return out;
  }();
  // Errors carry it too, so a page at that origin can read the status of a 404 or 416.
  if (origin) answer.headers.emplace_back("access-control-allow-origin", *origin);
  return answer;
}

// Without a library folder the request still gets an answer, the 404 from the overload above.
MediaAnswer serve(const MediaRequest& request, const util::url::Url& home) {
  auto folder = root();
  return serve(request, folder ? std::optional<fs::path>(*folder) : std::nullopt, allowed_origin(home));
}

}  // namespace library
