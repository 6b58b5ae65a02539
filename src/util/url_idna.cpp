// IDNA for URL hosts: Punycode (RFC 3492) and the glue around libidn2 that gives UTS #46 processing
// with the URL Standard's settings.
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/text.h"
#include "util/url_parts.h"

namespace util::url::detail {
namespace {

using util::text::lower;

// Punycode's parameters and its bias adaptation (RFC 3492, sections 5 and 6.1).
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / numpoints;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

// Punycode (RFC 3492) decoding, used to check "xn--" labels.
bool punycode_decode(std::string_view input, std::u32string& output) {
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

}  // namespace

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

}  // namespace util::url::detail
