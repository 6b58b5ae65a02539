// WHATWG URL parser: the basic URL parser state machine, host parsing (domains, IPv4, IPv6,
// opaque hosts), serialisation, origins and application/x-www-form-urlencoded.
//
// The parser works on UTF-8 bytes. Every non-ASCII byte is treated alike by the state machine
// (it is either percent-encoded or handed to the host parser), so walking bytes instead of code
// points gives the same result as long as the input is valid UTF-8, which preprocessing ensures.
#include "util/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "util/encoding.h"
#include "util/text.h"

namespace util::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using util::text::lower;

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
      return any(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form:
      return any(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return false;
}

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

// ---- hosts ------------------------------------------------------------------------------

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
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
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
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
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
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int { return at < input.size() ? static_cast<unsigned char>(input[at]) : kEof; };
  const auto bad = [] { return fail("invalid IPv6 address"); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c(p) != kEof) {
    if (piece_index == 8) return bad();
    if (c(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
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
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return bad();
    } else if (c(p) != kEof) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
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
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// Punycode (RFC 3492) decoding, used to check "xn--" labels.
bool punycode_decode(std::string_view input, std::u32string& output) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::uint32_t n = 128, i = 0, bias = 72;
  output.clear();
  const auto last_dash = input.rfind('-');
  std::size_t pos = 0;
  if (last_dash != std::string_view::npos) {
    for (std::size_t k = 0; k < last_dash; ++k) {
      if (static_cast<unsigned char>(input[k]) >= 0x80) return false;
      output.push_back(static_cast<unsigned char>(input[k]));
    }
    pos = last_dash + 1;
  }
  auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  while (pos < input.size()) {
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= input.size()) return false;
      const char ch = input[pos++];
      std::uint32_t digit;
      if (ch >= '0' && ch <= '9') {
        digit = static_cast<std::uint32_t>(ch - '0') + 26;
      } else if (ch >= 'a' && ch <= 'z') {
        digit = static_cast<std::uint32_t>(ch - 'a');
      } else if (ch >= 'A' && ch <= 'Z') {
        digit = static_cast<std::uint32_t>(ch - 'A');
      } else {
        return false;
      }
      if (digit > (0xFFFFFFFFu - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (base - t)) return false;
      w *= base - t;
    }
    const auto count = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - oldi, count, oldi == 0);
    if (i / count > 0x10FFFF - n) return false;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    output.insert(output.begin() + i, n);
    ++i;
  }
  return true;
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool punycode_encode(const std::u32string& input, std::string& output) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  output.clear();
  for (char32_t cp : input)
    if (cp < 0x80) output.push_back(static_cast<char>(cp));
  const auto basic = static_cast<std::uint32_t>(output.size());
  std::uint32_t h = basic;
  if (basic > 0) output.push_back('-');
  std::uint32_t n = 128, delta = 0, bias = 72;
  while (h < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t cp : input)
      if (cp >= n && cp < m) m = cp;
    if ((m - n) > (0xFFFFFFFFu - delta) / (h + 1)) return false;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t cp : input) {
      if (cp < n && ++delta == 0) return false;
      if (cp == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          output.push_back(digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        output.push_back(digit(q));
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

std::u32string decode_utf8(std::string_view s) {  // s is valid UTF-8
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Symbols that UTS #46 accepts as they are but IDNA2008 (and so libidn2) rejects: arrows,
// mathematical operators, technical symbols, box drawing, geometric shapes, miscellaneous symbols
// and dingbats, game pieces, regional indicators (flags) and emoji. Mapped code points (repeated
// integrals, angle brackets, enclosed alphanumerics, "::=") and unassigned ones are left out.
bool is_uts46_only_symbol(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x2190, 0x222B},   {0x222E, 0x222E},   {0x2231, 0x225F},   {0x2261, 0x226D},   {0x2270, 0x2328},
      {0x232B, 0x2426},   {0x2440, 0x244A},   {0x24EB, 0x2A0B},   {0x2A0D, 0x2A73},   {0x2A77, 0x2ADB},
      {0x2ADD, 0x2B73},   {0x2B76, 0x2B95},   {0x2B97, 0x2BFF},   {0x1F000, 0x1F02B}, {0x1F030, 0x1F093},
      {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F1E6, 0x1F1FF},
      {0x1F300, 0x1F6D7}, {0x1F6DC, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F776}, {0x1F77B, 0x1F7D9},
      {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859},
      {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
      {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB},
      {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

int idn2_to_ascii(const std::string& label, std::string& out) {
  char* result = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&result), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_OK) {
    std::unique_ptr<char, decltype(&idn2_free)> owned(result, &idn2_free);
    out = result;
  }
  return rc;
}

std::optional<std::string> unicode_label_to_ascii(const std::string& label);

// libidn2 also limits labels to 63 octets, which URLs do not. Map a long label in pieces, cut
// where the next code point cannot combine with the one before it, and encode it whole again.
std::optional<std::string> without_length_limit(const std::string& label) {
  auto can_cut_before = [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(label[i]);
    if (b < 0x80) return is_alnum(b);
    if ((b & 0xC0) == 0x80) return false;
    const auto next = label.substr(i, 3);
    const bool combining =  // U+0300-036F
        b == 0xCC || (b == 0xCD && i + 1 < label.size() && static_cast<unsigned char>(label[i + 1]) < 0xB0);
    return !combining && next != "\xE2\x80\x8C" && next != "\xE2\x80\x8D";  // nor ZWNJ, ZWJ
  };
  std::u32string whole;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i <= label.size(); ++i) {
    const bool end = i == label.size();
    if (end || (count >= 12 && can_cut_before(i))) {
      if (start == 0 && end) return std::nullopt;  // nowhere to cut
      auto piece = unicode_label_to_ascii(label.substr(start, i - start));
      if (!piece) return std::nullopt;
      if (piece->starts_with("xn--")) {
        std::u32string cps;
        if (!punycode_decode(std::string_view(*piece).substr(4), cps)) return std::nullopt;
        whole += cps;
      } else {
        for (char ch : *piece) whole.push_back(static_cast<unsigned char>(ch));
      }
      start = i;
      count = 0;
    }
    if (!end && (static_cast<unsigned char>(label[i]) & 0xC0) != 0x80) ++count;
  }
  std::string encoded;
  if (!punycode_encode(whole, encoded)) return std::nullopt;
  return "xn--" + encoded;
}

// libidn2 checks labels by IDNA2008, which refuses what URLs allow: hyphens anywhere ("-a",
// "ab--c"), ASCII punctuation (UseSTD3ASCIIRules is off), and the symbols above. Hide each of
// them behind a letter that maps to itself, let libidn2 map and check the rest, then put them
// back in order into the A-label. (Forbidden characters are refused after this, on the result.)
std::optional<std::string> with_stand_ins(const std::string& label) {
  constexpr char32_t kStandIn = 0xE6;  // U+00E6, which maps to itself
  std::u32string originals;
  std::u32string hidden;
  for (char32_t cp : decode_utf8(label)) {
    if (cp == kStandIn || cp == 0xC6) return std::nullopt;  // the stand-in itself, or what maps to it
    if ((cp < 0x80 && !is_alnum(static_cast<int>(cp))) || is_uts46_only_symbol(cp)) {
      originals.push_back(cp);
      hidden.push_back(kStandIn);
    } else {
      hidden.push_back(cp);
    }
  }
  if (originals.empty()) return std::nullopt;
  const std::string hidden_utf8 = encode_utf8(hidden);
  std::string ascii;
  const int rc = idn2_to_ascii(hidden_utf8, ascii);
  if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT) {
    auto whole = without_length_limit(hidden_utf8);
    if (!whole) return std::nullopt;
    ascii = *whole;
  } else if (rc != IDN2_OK) {
    return std::nullopt;
  }
  std::u32string cps;
  if (!ascii.starts_with("xn--") || !punycode_decode(std::string_view(ascii).substr(4), cps)) return std::nullopt;
  std::size_t next = 0;
  for (char32_t& cp : cps) {
    if (cp != kStandIn) continue;
    if (next == originals.size()) return std::nullopt;  // normalisation moved a stand-in
    cp = originals[next++];
  }
  if (next != originals.size()) return std::nullopt;
  if (std::all_of(cps.begin(), cps.end(), [](char32_t cp) { return cp < 0x80; })) return encode_utf8(cps);
  std::string encoded;
  if (!punycode_encode(cps, encoded)) return std::nullopt;
  return "xn--" + encoded;
}

// UTS #46 processing of one non-ASCII label through libidn2 (non-transitional).
std::optional<std::string> unicode_label_to_ascii(const std::string& label) {
  std::string ascii;
  const int rc = idn2_to_ascii(label, ascii);
  if (rc == IDN2_OK) return ascii;
  if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT) return without_length_limit(label);
  return with_stand_ins(label);
}

// Domain to ASCII with CheckHyphens=false, VerifyDnsLength=false, UseSTD3ASCIIRules=false.
// ASCII labels need only lowercasing; "xn--" labels must decode; other labels go to libidn2.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // The full stops that UTS #46 maps to ".": U+3002, U+FF0E, U+FF61.
  std::string text;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto rest = domain.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      text.push_back('.');
      i += 2;
    } else {
      text.push_back(domain[i]);
    }
  }
  std::string result;
  bool first = true;
  for (auto label : split(text, '.')) {
    if (!first) result.push_back('.');
    first = false;
    const bool ascii = std::all_of(label.begin(), label.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) {
      std::string l = lower(label);
      if (l.starts_with("xn--")) {
        std::u32string decoded;
        if (!punycode_decode(std::string_view(l).substr(4), decoded) || decoded.empty())
          return fail("invalid punycode label");
        if (std::all_of(decoded.begin(), decoded.end(), [](char32_t cp) { return cp < 0x80; }))
          return fail("punycode label holds only ASCII");
        // The decoded label must itself be valid and map to the same A-label.
        auto again = unicode_label_to_ascii(encode_utf8(decoded));
        if (!again || *again != l) return fail("invalid punycode label");
      }
      result += l;
      continue;
    }
    auto mapped = unicode_label_to_ascii(std::string(label));
    if (!mapped) return fail("invalid international domain name");
    result += *mapped;
  }
  if (result.empty()) return fail("empty host");
  return result;
}

Result<Host> parse_opaque_host(std::string_view input) {
  for (char ch : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) return fail("forbidden code point in host");
  Host host;
  host.kind = HostKind::opaque;
  host.domain = percent_encode(input, EncodeSet::c0_control);
  return host;
}

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    host.kind = HostKind::ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = util::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(ascii.error());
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

// ---- path helpers -----------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && util::text::starts_with_ignoring_case(s, "%2e")); }
bool is_double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

std::string preprocess(std::string_view input) {
  auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char ch : input)
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  return util::utf8_lossy(out);
}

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
    if (sequence.empty()) continue;
    std::string_view name = sequence, value;
    const auto eq = sequence.find('=');
    if (eq != std::string_view::npos) {
      name = sequence.substr(0, eq);
      value = sequence.substr(eq + 1);
    }
    auto decode = [](std::string_view s) {
      std::string plus(s);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      return util::utf8_lossy(percent_decode(plus));
    };
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::string form_serialize(const FormList& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(util::utf8_lossy(name), EncodeSet::form);
    out.push_back('=');
    out += percent_encode(util::utf8_lossy(value), EncodeSet::form);
  }
  return out;
}

// ---- Host, Origin, Url ------------------------------------------------------------------

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case HostKind::ipv6:
      return "[" + serialize_ipv6(ipv6) + "]";
    case HostKind::domain:
    case HostKind::opaque:
      return domain;
    case HostKind::empty:
      return "";
  }
  return "";
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host.serialize();
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Origin::same_origin(const Origin& other) const {
  if (opaque || other.opaque) return false;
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
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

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
  const auto n = static_cast<long>(input.size());
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  auto at = [&](long i) -> int { return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof; };
  auto remaining = [&](long p) -> std::string_view {
    return p + 1 < n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  auto from = [&](long p) -> std::string_view {
    return p < n ? std::string_view(input).substr(static_cast<std::size_t>(std::max(p, 0L))) : std::string_view();
  };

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
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining(p).starts_with("/")) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            url.path = {""};
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base || (base->has_opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.has_opaque_path = true;
          url.query = base->query;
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
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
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
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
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
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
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
          --p;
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
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char ch : buffer) {
              value = value * 10 + static_cast<unsigned long>(ch - '0');
              if (value > 65535) return fail("port out of range");
            }
            const auto port = static_cast<std::uint16_t>(value);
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
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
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
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

Result<Url> parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return fail("invalid base URL: " + parsed_base.error());
  return parse(input, &*parsed_base);
}

}  // namespace util::url
