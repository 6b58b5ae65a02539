#pragma once
// The few Unicode rules the store needs (on ICU): UTF-8 reading, White_Space, letters and digits,
// full lower-casing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace library::unicode {

// The code point at text[i] and its length in bytes; none for an invalid sequence (then `length` is
// the number of bytes to skip).
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t length = 1;
};
Decoded decode(std::string_view text, std::size_t i);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// A letter or digit: the Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Full Unicode lower-case mapping (a character may become several). Invalid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// Number of code points (invalid sequences count one per skipped run).
std::size_t length(std::string_view text);

}  // namespace library::unicode
