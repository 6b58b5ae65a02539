// URL hosts: IPv4 and IPv6 addresses (parsing and serialising), opaque hosts, and the host parser
// that ties them to domain-to-ASCII.
#include <algorithm>

#include "util/encoding.h"
#include "util/url_parts.h"

namespace util::url {
namespace detail {
namespace {

// A percent sign is not in this set, so an opaque host may carry escapes such as "%20"; the domain
// set below adds it. Callers cast to unsigned char first, so bytes from 0x80 up reach the default
// case instead of turning negative.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // parse_host has already percent-decoded a domain once, so a '%' still there is literal text:
  // "%2541" becomes "%41" and is refused.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number parser. Values saturate above 2^32 so that overlong inputs still fail later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only a bare "0x" or "0X" is used up by its prefix, and it counts as zero. A lone "0" is too
  // short for either prefix and is read as decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && is_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next step below 2^45, so the 64-bit value cannot wrap.
    // 2^40 is above every limit in parse_ipv4, so a clamped part is still refused there.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  // split returns at least one part, so back() is valid even for empty input. One trailing dot is
  // ignored, as in "1.2.3.4.".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even where the number parser refuses them: "foo.09" has a bad octal
  // part, yet must go to parse_ipv4 and fail there rather than pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return is_digit(ch); })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  // The last part fills all the bytes that the earlier ones leave. With three parts the limit is
  // 2^16, so "1.2.3" gives 1<<24 + 2<<16 + 3, which is 1.2.0.3.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the piece that follows "::", or -1 while none has been seen; a second "::" is refused
  // by this.
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int { return at < input.size() ? static_cast<unsigned char>(input[at]) : kEof; };
  const auto bad = [] { return fail("invalid IPv6 address"); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    // A leading "::" leaves piece 0 at zero and goes on at piece 1.
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c(p) != kEof) {
    if (piece_index == 8) return bad();
    // The colon that ends a piece is consumed further down, so a colon here is the second of a
    // "::".
    if (c(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A fifth hex digit is left unread and fails in the last branch below.
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad();
      // The digits were read as hex, so step back and read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The dotted form fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(c(p))) return bad();
        while (is_digit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon may not end the address; in "1::" the next character is another colon,
      // which the loop's start handles.
      if (c(p) == kEof) return bad();
    } else if (c(p) != kEof) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Move the pieces read after "::" to the end, last one first, which leaves zeros in the gap.
    // For "1::2" the 2 sits at index 2 with compress 2 and piece_index 3, so one swap takes it to
    // index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run already wrote its own colon, so one more makes "::". A run at
      // index 0 has no such piece and writes both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    // The body runs at least once, so a zero piece outside the compressed run prints as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

Result<Host> parse_opaque_host(std::string_view input) {
  // The input is checked as written, without percent-decoding, and an empty one passes.
  for (char ch : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) return fail("forbidden code point in host");
  Host host;
  host.kind = HostKind::opaque;
  host.domain = percent_encode(input, EncodeSet::c0_control);
  return host;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  Host host;
  // Brackets are tested before is_opaque, so IPv6 addresses are read the same way for both kinds
  // of host.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    host.kind = HostKind::ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  // Decoding comes first so that escaped characters are mapped and checked like plain ones:
  // "ex%61mple.com" is example.com.
  const std::string domain = util::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(ascii.error());
  // The check runs on the result because decoding or mapping can produce a forbidden character,
  // such as the slash from "%2F".
  for (char ch : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return fail("forbidden code point in host");
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return fail(ipv4.error());
    host.kind = HostKind::ipv4;
    host.ipv4 = *ipv4;
    return host;
  }
  host.kind = HostKind::domain;
  host.domain = std::move(*ascii);
  return host;
}

}  // namespace detail

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case HostKind::ipv6:
      // parse_host strips the brackets before parsing, so they are put back here.
      return "[" + detail::serialize_ipv6(ipv6) + "]";
    case HostKind::domain:
    case HostKind::opaque:
      return domain;
    case HostKind::empty:
      return "";
  }
  return "";
}

}  // namespace util::url
