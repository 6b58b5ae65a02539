// WHATWG URL parser: the basic URL parser state machine, serialisation, origins and
// application/x-www-form-urlencoded. Hosts are parsed in url_host.cpp, domains mapped to ASCII in
// url_idna.cpp.
//
// The parser works on UTF-8 bytes. Every non-ASCII byte is treated alike by the state machine
// (it is either percent-encoded or handed to the host parser), so walking bytes instead of code
// points gives the same result as long as the input is valid UTF-8, which preprocessing ensures.
#include "util/url.h"

#include <algorithm>
#include <cstdlib>

#include "util/encoding.h"
#include "util/text.h"
#include "util/url_parts.h"

namespace util::url {

using namespace detail;

namespace {

using util::text::lower;

// Tells whether a byte must be escaped. Control and non-ASCII bytes are settled before the switch,
// so the cases list printable characters only.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set (and non-ASCII)
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return any(" \"<>`");
    case EncodeSet::query:
      return any(" \"#<>");
    case EncodeSet::special_query:
      return any(" \"#<>'");
    case EncodeSet::path:
      return any(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::component:
      // Here and in the form set '%' is escaped too, so text that happens to contain "%41"
      // survives a round trip. The URL part sets above leave '%' alone, which keeps escapes
      // already in a URL from being encoded twice.
      return any(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form:
      return any(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return false;
}

// Escapes a byte by its two nibbles: 0xE9 becomes "%E9". The test for a form space comes first,
// because the space is also in the form set and would otherwise come out as "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set == EncodeSet::form && c == ' ') {
    out.push_back('+');
  } else if (in_encode_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// ---- path helpers -----------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// Accepts only the colon form, which the path state stores after turning "C|" into "C:".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The two characters must fill a whole segment: "C|" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// The length check turns the prefix test into a full match, so "%2e" and "%2E" count as a dot but
// "%2ea" does not.
bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && util::text::starts_with_ignoring_case(s, "%2e")); }
bool is_double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes the last segment, for ".." or for the base's last name before a relative path is added.
// A lone drive letter of a file URL stays, so ".." cannot climb above "C:", and an empty path is
// left as it is.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

std::string preprocess(std::string_view input) {
  auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Tabs and line breaks go wherever they stand, so "ht\ntp:" reads as "http:". Inner spaces stay
  // for the later states to encode.
  std::string out;
  out.reserve(input.size());
  for (char ch : input)
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  // The repair runs last, so it judges the bytes as they stand once the removed characters no
  // longer separate them.
  return util::utf8_lossy(out);
}

// The steps of parse. A state that does not use up the current character moves p back by one, so
// that the next state reads it again.
enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

}  // namespace

// ---- public helpers ---------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  // Covers "file" too, which is special but has no port.
  return std::nullopt;
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) append_encoded(out, static_cast<unsigned char>(ch), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, or the '%' is copied and reading goes on with the next
    // character: "%4" stays and "%%41" gives "%A". Output is not decoded again, so "%2541" gives
    // "%41".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

FormList form_parse(std::string_view text) {
  FormList out;
  for (auto sequence : split(text, '&')) {
    // Skips the gaps in "a=1&&b=2" and makes empty input an empty list.
    if (sequence.empty()) continue;
    std::string_view name = sequence, value;
    // Only the first '=' splits: "a=b=c" has the value "b=c", and "a" alone has an empty value.
    // Repeated names are kept in order.
    const auto eq = sequence.find('=');
    if (eq != std::string_view::npos) {
      name = sequence.substr(0, eq);
      value = sequence.substr(eq + 1);
    }
    auto decode = [](std::string_view s) {
      std::string plus(s);
      // Must come before the percent-decoding, so that an escaped plus stays a plus: "a+b%2Bc"
      // becomes "a b+c".
      std::replace(plus.begin(), plus.end(), '+', ' ');
      // The repair follows the decoding, because an escape such as "%FF" can produce bytes that
      // are not UTF-8.
      return util::utf8_lossy(percent_decode(plus));
    };
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::string form_serialize(const FormList& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as a test for the first pair because every pair writes at least "=", even when its
    // name and value are empty.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(util::utf8_lossy(name), EncodeSet::form);
    out.push_back('=');
    out += percent_encode(util::utf8_lossy(value), EncodeSet::form);
  }
  return out;
}

// ---- Origin, Url ----------------------------------------------------------------------

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host.serialize();
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Origin::same_origin(const Origin& other) const {
  if (opaque || other.opaque) return false;
  // An absent port stands for the default one, and parse drops a default port, so https with
  // ":443" and https without a port match.
  return scheme == other.scheme && host == other.host && port == other.port;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host ? host->serialize() : std::string(); }

std::string Url::host_port() const {
  if (!host) return "";
  if (!port) return host->serialize();
  return host->serialize() + ":" + std::to_string(*port);
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
  if (has_opaque_path) return path.empty() ? std::string() : path[0];
  // Each segment brings its own slash: no segments give "", one empty segment gives "/".
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// An empty query reads like an absent one here, while href still writes the bare "?". The same
// holds for hash and "#".
std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : std::string(); }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : std::string(); }

std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  }
  // "/." keeps a path that starts with an empty segment from reading as a host.
  if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) out += "?" + *query;
  if (!exclude_fragment && fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

Origin Url::origin() const {
  Origin o;
  // A blob URL takes the origin of the URL in its path, and only if that one is http or https. A
  // nested blob therefore stays opaque, and the recursion is one level deep.
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return o;
  }
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
    o.opaque = false;
    o.scheme = scheme;
    o.host = host.value_or(Host{});
    o.port = port;
  }
  return o;  // file: and every other scheme: opaque
}

// ---- the basic URL parser ---------------------------------------------------------------

Result<Url> parse(std::string_view raw_input, const Url* base) {
  const std::string input = preprocess(raw_input);
  // Signed, because p can drop to -1 before the loop's step brings it back to 0.
  const auto n = static_cast<long>(input.size());
  Url url;
  State state = State::scheme_start;
  // Holds the part being read. States clear it before moving on, except where a drive letter
  // passes from file_host to path. In the path state it holds text that is already encoded.
  std::string buffer;
  // inside_brackets keeps the colons of "[::1]" from starting a port. password_token_seen outlives
  // a single '@', so only the first colon of the credentials splits them.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Gives kEof outside the input. Bytes are widened as unsigned, so 0xFF reads as 255 and not as
  // -1.
  auto at = [&](long i) -> int { return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof; };
  auto remaining = [&](long p) -> std::string_view {
    return p + 1 < n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  // Includes the character at p, which remaining leaves out; the drive letter tests need it.
  auto from = [&](long p) -> std::string_view {
    return p < n ? std::string_view(input).substr(static_cast<std::size_t>(std::max(p, 0L))) : std::string_view();
  };

  // p goes up to n itself, so that the states see kEof and can finish their part. A --p in a state
  // cancels the step made here, and a ++p skips one more character.
  for (long p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          // Must be tested before the special schemes, since "file" is one of them but has states
          // of its own for drive letters.
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            // With a base of the same scheme, "http:c" is a relative reference: against the path
            // /a/b it gives /a/c. Two slashes are needed to name a new host.
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining(p).starts_with("/")) {
            state = State::path_or_authority;
            // p is on the colon; this and the loop's step pass over the slash, so for "x:/a" the
            // next state sees 'a'.
            ++p;
          } else {
            url.has_opaque_path = true;
            // The single element must exist, because opaque_path appends to path[0].
            url.path = {""};
            state = State::opaque_path;
          }
        } else {
          // There was no scheme after all, as in "a/b:c", so the input is read again from its
          // first character.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so it can only be given a
        // new fragment.
        if (!base || (base->has_opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.has_opaque_path = true;
          url.query = base->query;
          // Gives the optional a value, because the fragment state dereferences it. Moves to query
          // do the same for url.query.
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining(p).starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // base is not null here: no_scheme fails without one, and special_relative_or_authority is
        // chosen only with one.
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          // How much of the base survives depends on the next character. Against /a/b?q, "?r"
          // gives /a/b?r, "#f" gives /a/b?q#f, "c" gives /a/c, and empty input keeps path and
          // query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // After a single slash the base's host, port and credentials stay, but its path and
          // query do not: "/c" against /a/b?q gives /c.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        // Both branches lead to the same state, so the slashes are optional: "http:h" without an
        // http base still has the host "h".
        if (c == '/' && remaining(p).starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials and is put back escaped: "u@v@h"
          // gives the username "u%40v" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Later colons are data: "a:b:c@" gives the password "b%3Ac".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          // The buffer held host and port, not credentials, so p returns to its start for the host
          // state. For "h:1/" p is 3 past the 'h'; minus 4, plus the loop's step, lands on the
          // 'h'.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          // Leaves the delimiter for path_start, which needs it to choose between path, query and
          // fragment.
          --p;
          // Only special schemes insist on a host; for others the empty text goes to parse_host.
          if (url.is_special() && buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          // A colon without digits, as in "h:/", means no port.
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char ch : buffer) {
              value = value * 10 + static_cast<unsigned long>(ch - '0');
              // Checking after each digit keeps value at 655359 or less, so a long run of digits
              // cannot overflow. Leading zeros are harmless: "0080" is 80.
              if (value > 65535) return fail("port out of range");
            }
            const auto port = static_cast<std::uint16_t>(value);
            // Dropping the default port makes "h:80" and "h" the same URL under http.
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case State::file:
        // Needed when coming from no_scheme, where the input had no scheme to store.
        url.scheme = "file";
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter in the input replaces the whole base path: "D|/x" against /C:/a gives
            // /D:/x.
            if (!starts_with_windows_drive_letter(from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            // A single slash keeps the base's host and also its drive, unless the input names one:
            // "/x" against /C:/a gives /C:/x.
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !url.is_special());
            if (!host) return fail(host.error());
            if (host->kind == HostKind::domain && host->domain == "localhost") *host = Host{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        // A special URL goes on to the path state even at the end of input, so it gets at least
        // one empty segment and prints "/". Other schemes may end with no path at all.
        if (url.is_special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.is_special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // Dot segments are resolved as they end. Without a slash after them an empty segment is
          // added to keep the trailing slash: "/a/b/.." gives "/a/", while "/a/../c" gives "/c".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment can be a drive, so a later "C|" stays as written.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          // Escapes only control and non-ASCII bytes, so spaces and quotes stay as written.
          append_encoded(url.path[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         url.is_special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        // No state follows, so a further '#' is kept as part of the fragment.
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // Tested after the switch, so kEof gets handled first. A state that stepped back from the end
    // leaves p at n - 1 and so earns the next state its own turn at kEof.
    if (p >= n) break;
  }
  return url;
}

Result<Url> parse(std::string_view input, std::string_view base) {
  // Parsed without a base of its own, so it must be absolute. A bad base fails the call even if
  // the input would parse alone.
  auto parsed_base = parse(base);
  if (!parsed_base) return fail("invalid base URL: " + parsed_base.error());
  // Passing a pointer to the local is enough, because the result holds copies of the base's parts.
  return parse(input, &*parsed_base);
}

}  // namespace util::url
