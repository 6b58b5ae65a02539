#pragma once
// WHATWG URL Standard parser and serialiser, with origins and application/x-www-form-urlencoded.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util::url {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string domain;                 // domain: ASCII (after domain-to-ASCII); opaque: percent-encoded text
  std::uint32_t ipv4 = 0;             // ipv4
  std::array<std::uint16_t, 8> ipv6{};  // ipv6 pieces
  std::string serialize() const;      // "1.2.3.4", "[::1]", "example.com", opaque text, ""
  bool operator==(const Host&) const = default;
};

// Origin: a tuple (scheme, host, port) or opaque. Opaque origins are never equal to anything.
struct Origin {
  bool opaque = true;
  std::string scheme;
  Host host;
  std::optional<std::uint16_t> port;  // absent when the port is the scheme's default
  std::string serialize() const;      // ASCII serialisation; "null" when opaque
  bool same_origin(const Origin& other) const;
};

struct Url {
  std::string scheme;                  // lowercase, without ":"
  std::string username;                // percent-encoded
  std::string password;                // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;   // absent when default for the scheme or not given
  bool has_opaque_path = false;
  std::vector<std::string> path;       // segments (percent-encoded); one element for an opaque path
  std::optional<std::string> query;    // percent-encoded, without "?"
  std::optional<std::string> fragment; // percent-encoded, without "#"

  bool is_special() const;
  bool includes_credentials() const { return !username.empty() || !password.empty(); }

  // The standard's getters.
  std::string href(bool exclude_fragment = false) const;  // the URL serialiser
  std::string protocol() const;  // "https:"
  std::string hostname() const;  // host serialised, "" when none
  std::string host_port() const; // the "host" getter: hostname plus ":port" when a port is set
  std::string port_text() const; // "" or the port number
  std::string pathname() const;  // the path serialiser
  std::string search() const;    // "" or "?query"
  std::string hash() const;      // "" or "#fragment"
  Origin origin() const;
  std::optional<std::uint16_t> port_or_default() const;
};

// Basic URL parser. Fails with a short reason when the input is not a valid URL (relative to base);
// the reason never repeats the input, which may hold credentials. Ill-formed UTF-8 in the input
// is read as U+FFFD. International domain names go through libidn2 (UTS #46, non-transitional).
Result<Url> parse(std::string_view input, const Url* base = nullptr);
Result<Url> parse(std::string_view input, std::string_view base);

std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };
// Percent-encodes the bytes (UTF-8) that are in the set; with EncodeSet::form a space becomes "+".
std::string percent_encode(std::string_view bytes, EncodeSet set);
std::string percent_decode(std::string_view text);  // bytes; invalid escapes stay as they are

using FormList = std::vector<std::pair<std::string, std::string>>;
FormList form_parse(std::string_view text);          // application/x-www-form-urlencoded parser
std::string form_serialize(const FormList& pairs);   // serialiser ("+" for blanks)

}  // namespace util::url
