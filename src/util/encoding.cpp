/*
 * Turns bytes into text and back, and supplies hashes and random values. Secret-capable Base64
 * encoding, SHA-256 and randomness go through libsodium, and those paths first pass ensure_sodium;
 * decoding, hex, the table encoder and the UTF-8 checks are plain code that needs no set-up.
 * uuid_v4 chains random_fill and hex, while is_utf8 and utf8_lossy both step through their input
 * with sequence_at, so they agree on what is well formed. The only state is the one-time
 * initialisation flag and constant tables.
 */
#include "util/encoding.h"

#include <cstring>

#include <sodium.h>

#include <cstdlib>
#include <cstdio>

namespace util {
namespace {

// The function-local static makes the first caller initialise the library while concurrent callers
// wait. sodium_init returns 1 when it has already run, so only a negative result is a failure, and
// that ends the process because no caller could go on without it.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::standard_nopad: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::url: return sodium_base64_VARIANT_URLSAFE;
    case Base64::url_nopad: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

bool padded(Base64 v) { return v == Base64::standard || v == Base64::url; }

// The alphabets differ only in the characters for 62 and 63. "=" has no value here, so padding in
// the wrong place is refused like any foreign character.
int value_of(char c, Base64 v) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  bool url = v == Base64::url || v == Base64::url_nopad;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
  ensure_sodium();
  int v = sodium_variant(variant);
  // The computed length counts a terminating NUL, so it is at least 1 even for empty input and the
  // resize below cannot wrap around.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes, Base64 variant) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), variant);
}

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for every 12 bits.
struct Pairs {
  std::array<char, 2 * 4096> chars{};
  constexpr Pairs() {
    for (int i = 0; i < 4096; ++i) {
      // The upper six bits of the index choose the first character and the lower six the second:
      // index 0x4D6 is 19 and 22, giving "TW".
      chars[2 * i] = ALPHABET[i >> 6];
      chars[2 * i + 1] = ALPHABET[i & 63];
    }
  }
};
constexpr Pairs PAIRS;

}  // namespace

void base64_encode_public(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  const char* pairs = PAIRS.chars.data();
  for (; n >= 3; n -= 3, in += 3, out += 4) {
    // Three bytes make 24 bits, which are two table indices. "Man" is 0x4D616E: 0x4D6 gives "TW"
    // and 0x16E gives "Fu".
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (n == 0) return;
  // One or two bytes remain, and the missing ones count as zero bits. A lone "M" (0x4D) becomes
  // 0x4D0000, whose first two sextets are 19 and 16, so the output is "TQ==". No NUL is written.
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = ALPHABET[v >> 18];
  out[1] = ALPHABET[(v >> 12) & 63];
  out[2] = n == 2 ? ALPHABET[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::optional<Bytes> base64_decode(std::string_view text, Base64 variant) {
  // Checked here rather than by libsodium so that every rule is explicit: alphabet, length,
  // padding and zero trailing bits.
  std::size_t n = text.size();
  std::size_t pad = 0;
  if (padded(variant)) {
    // Padded text comes in whole groups of four. At most two "=" are then counted as padding; a
    // third stays among the characters and fails in value_of.
    if (n % 4 != 0) return std::nullopt;
    while (pad < 2 && n > pad && text[n - 1 - pad] == '=') ++pad;
  } else if (n % 4 == 1) {
    // A single character left over carries six bits, too few for a byte.
    return std::nullopt;
  }
  std::size_t chars = n - pad;
  Bytes out;
  out.reserve(chars * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    int val = value_of(text[i], variant);
    if (val < 0) return std::nullopt;
    // Old bits are never cleared: they shift out at the top of the unsigned accumulator, and only
    // the lowest `bits` are still pending. For "TQ==" it reaches 0x4D0 with 12 bits, emits 0x4D
    // and keeps four zero bits; "TR==" would leave 0001 and be refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(val);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Sha256 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_fill(b);
  // The top four bits of byte 6 hold the version, 4, and the top two of byte 8 the variant, binary
  // 10. So 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF; the other 122 bits stay
  // random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

namespace {

// The sequence that starts at bytes[i]: a whole character, or the maximal ill-formed subpart (a bad
// lead byte, or the longest start of a sequence that breaks off).
struct Sequence {
  std::size_t length;
  bool valid;
};

// Needs i < bytes.size(). The length returned is at least 1, even for a bad byte, which is what
// lets the callers' loops finish.
Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) return {1, true};
  std::size_t length = 0;
  // The second byte's range shuts out overlongs, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (length == 0) return {1, false};
  std::size_t k = i + 1;
  for (; k < i + length; ++k) {
    if (k >= bytes.size()) break;
    const auto d = static_cast<unsigned char>(bytes[k]);
    if (d < lo || d > hi) break;
    // The narrowed range applies to the second byte alone; later ones may be any continuation
    // byte.
    lo = 0x80;
    hi = 0xBF;
  }
  // The byte that broke the sequence is not counted. E2 82 followed by "A" gives length 2,
  // invalid, and "A" is read next on its own.
  return {k - i, k == i + length};
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = sequence_at(bytes, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: a single bad byte grows to three, so the text may still reallocate.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // One U+FFFD for each ill-formed subpart; the byte that broke it begins the next one.
    const Sequence s = sequence_at(bytes, i);
    if (s.valid)
      out.append(bytes.substr(i, s.length));
    else
      out += replacement;
    i += s.length;
  }
  return out;
}

}  // namespace util
