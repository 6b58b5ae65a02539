#pragma once
// Base64 (standard and base64url), SHA-256, random bytes and UUID v4 text, all on libsodium;
// and lossy UTF-8 text from bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Bytes = std::vector<std::uint8_t>;

enum class Base64 {
  standard,         // A-Z a-z 0-9 + /, "=" padding
  standard_nopad,   // standard alphabet, no padding
  url,              // A-Z a-z 0-9 - _, "=" padding
  url_nopad,        // base64url without padding (RFC 4648 section 5, as used for PKCE)
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::standard);
std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);

// Standard Base64 with padding for bytes that are not secret (pictures, file contents): table
// look-ups, many times faster than the constant-time encoder above. `out` has room for
// base64_size(bytes.size()) characters.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
void base64_encode_public(std::string_view bytes, char* out);

// Strict decoding: the exact alphabet, canonical padding where the variant has it, no white space,
// and the unused bits of the last character zero. Anything else gives nullopt.
std::optional<Bytes> base64_decode(std::string_view text, Base64 variant = Base64::standard);

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
std::string hex(std::span<const std::uint8_t> bytes);

// Cryptographic random bytes from the operating system.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// A fresh UUID version 4 in lowercase text (36 characters, 8-4-4-4-12).
std::string uuid_v4();

// The bytes as UTF-8 text: each maximal ill-formed subpart (a bad lead byte, or the longest start
// of a sequence that breaks off) becomes one U+FFFD, as a UTF-8 decoder reads it. Valid text stays.
std::string utf8_lossy(std::string_view bytes);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace util
