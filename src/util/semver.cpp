/*
 * Turns version text into a SemVer, ranks two of them and prints them back. Parsing cuts the text
 * from the right: build metadata first, then the pre-release, then the three numbers from what is
 * left. The two parsing helpers also get the whole text, only to quote it in their errors, and the
 * first failure ends the parse. Ranking relies on what parsing has checked, such as numeric
 * identifiers without leading zeros, so a SemVer filled in by hand must keep the same rules.
 */
#include "util/semver.h"

#include <algorithm>
#include <limits>

namespace util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for empty text as well, so the parsing helpers reject empty input before they ask.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what, std::string_view text) {
  if (s.empty()) return fail("invalid version " + quoted(text) + ": empty " + std::string(what));
  if (!all_digits(s))
    return fail("invalid version " + quoted(text) + ": " + std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0')
    return fail("invalid version " + quoted(text) + ": " + std::string(what) + " has a leading zero");
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. The largest value ends in 5: with n =
    // 1844674407370955161 a next digit 5 passes, but for 6 the bound drops to 1844674407370955160
    // and the number is refused.
    if (n > (max - d) / 10)
      return fail("invalid version " + quoted(text) + ": " + std::string(what) + " is too large");
    n = n * 10 + d;
  }
  return n;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre, std::string_view text) {
  const std::string what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  // The body runs at least once, so the empty text after the dash of "1.2.3-" fails as an empty
  // identifier, and so does the end of "rc.".
  while (true) {
    auto dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail("invalid version " + quoted(text) + ": empty " + what + " identifier");
    for (char c : id)
      if (!is_ident_char(c))
        return fail("invalid version " + quoted(text) + ": bad character in " + what + " identifier");
    // "-001" fails here, but "-0", "-0a" and the build metadata "+001" pass.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail("invalid version " + quoted(text) + ": numeric pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers have no leading zeros, so the longer one is larger and equal lengths
// compare as text; this works for numbers of any size.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
  }
  if (an) return std::weak_ordering::less;
  if (bn) return std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& ids) {
  std::string s;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += '.';
    s += ids[i];
  }
  return s;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The plus must be cut off before the dash is looked for, because build metadata may contain
  // dashes: "1.2.3+a-b" has no pre-release. Both searches take the first match, so "1.2.3-rc-1"
  // has the single identifier "rc-1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto b = parse_identifiers(rest.substr(plus + 1), false, text);
    if (!b) return fail(b.error());
    v.build = std::move(*b);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto p = parse_identifiers(rest.substr(dash + 1), true, text);
    if (!p) return fail(p.error());
    v.pre_release = std::move(*p);
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  // Without a first dot there is no second one to look for, and a third dot is refused, so exactly
  // three parts remain.
  auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos)
    return fail("invalid version " + quoted(text) + ": expected MAJOR.MINOR.PATCH");
  auto major = parse_number(rest.substr(0, d1), "major version", text);
  if (!major) return fail(major.error());
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor version", text);
  if (!minor) return fail(minor.error());
  auto patch = parse_number(rest.substr(d2 + 1), "patch version", text);
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Gives back exactly the text that parse accepted, since numbers and identifiers have only one
// spelling.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + join(pre_release);
  if (!build.empty()) s += "+" + join(build);
  return s;
}

// Compares field by field, because operator== goes through compare and would ignore the build
// metadata.
bool SemVer::identical(const SemVer& other) const {
  return major == other.major && minor == other.minor && patch == other.patch &&
         pre_release == other.pre_release && build == other.build;
}

std::weak_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release of the same core.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace util
