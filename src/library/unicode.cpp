/*
 * Works on UTF-8 text through ICU and keeps no state between calls. Trimming and counting step
 * through the text with one shared decoder, moving on by the length it reports, so both agree on
 * where a character starts. Lower-casing skips the decoder: plain ASCII takes a shortcut, and
 * other text goes through UTF-16 and back.
 */
#include "library/unicode.h"
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace library::unicode {

// Needs i < text.size(), because U8_NEXT reads the first byte unchecked. It moves `at` past the
// sequence and leaves c negative when that is malformed, so cp stays empty while length still
// advances.
Decoded decode(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto n = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, at, n, c);
  Decoded d;
  d.length = static_cast<std::size_t>(at) - i;
  if (c >= 0) d.cp = static_cast<char32_t>(c);
  return d;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view text) {
  // ASCII needs no tables; most texts here are ASCII.
  bool ascii = true;
  for (unsigned char ch : text) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return util::text::lower(text);
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t u16_len = 0;
  // UTF-16 never needs more units than UTF-8 has bytes, so this fits without a sizing call.
  std::vector<UChar> u16(text.size() + 1);
  u_strFromUTF8WithSub(u16.data(), static_cast<std::int32_t>(u16.size()), &u16_len, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  std::vector<UChar> lower(static_cast<std::size_t>(u16_len) * 3 + 1);
  err = U_ZERO_ERROR;
  auto lower_len = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), u16.data(), u16_len, "", &err);
  if (U_FAILURE(err)) return std::string(text);
  // One UTF-16 unit becomes at most three UTF-8 bytes.
  std::string out(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
  std::int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_len, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// The result points into `text`, which must outlive it. Malformed bytes count as content: they
// stop the leading scan and extend `end`. For " a b " start is 1 and end is 4, giving "a b".
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode(text, start);
    if (!d.cp || !is_white_space(*d.cp)) break;
    start += d.length;
  }
  // Walk forward remembering the end of the last non-space character.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    auto d = decode(text, i);
    i += d.length;
    if (!d.cp || !is_white_space(*d.cp)) end = i;
  }
  return text.substr(start, end - start);
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode(text, i).length;
  return n;
}

}  // namespace library::unicode
