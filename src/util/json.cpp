/*
 * Copies JSON text in one pass, looking only at backslash escapes and rewriting surrogate escapes
 * that have no partner.
 */
#include "util/json.h"

namespace util {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at `at` (which holds the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

}  // namespace

std::string without_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // A backslash that ends the text has nothing to escape and is copied alone.
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out += text[at++];
      continue;
    }
    int unit = escaped_unit(text, at);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      int next = escaped_unit(text, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(at, 12));
        at += 12;
        continue;
      }
    }
    if (high || low) {
      out += "\\uFFFD";
      at += 6;
      continue;
    }
    out.append(text.substr(at, 2));  // any other escape, "\\" included, as it stands
    at += 2;
  }
  return out;
}

}  // namespace util
