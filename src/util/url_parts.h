#pragma once
// What the URL parser's parts share: the standard's code point classes, and the host parser and
// its domain-to-ASCII step, each in a file of its own.
#include <string>
#include <string_view>
#include <vector>

#include "util/url.h"

namespace util::url::detail {

constexpr int kEof = -1;

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The host parser: IPv6 in brackets, an opaque host, or a domain (which may turn out IPv4).
Result<Host> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII (UTS #46 through libidn2, with the URL Standard's settings).
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace util::url::detail
