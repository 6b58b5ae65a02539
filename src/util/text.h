#pragma once
// ASCII text rules for protocol text (header names, schemes, hosts, key names): case folds only
// A-Z, whatever the process's locale, and blanks are the ones the caller names.
#include <string>
#include <string_view>

namespace util::text {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

constexpr std::string_view trim_start(std::string_view text, std::string_view blanks = " \t") {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

constexpr std::string_view trim_end(std::string_view text, std::string_view blanks = " \t") {
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

constexpr std::string_view trim(std::string_view text, std::string_view blanks = " \t") {
  return trim_end(trim_start(text, blanks), blanks);
}

}  // namespace util::text
