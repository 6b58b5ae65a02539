#pragma once
// Semantic versions (SemVer 2.0): strict parsing, precedence and printing.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"; empty for a release
  std::vector<std::string> build;        // dot-separated identifiers after "+"; never affects precedence

  // Strict: "1.2.3", "1.2.3-rc.1+build.5". No "v" prefix, no leading zeros in numbers,
  // no white space, no empty identifiers.
  static Result<SemVer> parse(std::string_view text);

  std::string to_string() const;
  bool is_pre_release() const { return !pre_release.empty(); }

  // Two versions that differ only in build metadata are equivalent, not identical.
  bool identical(const SemVer& other) const;
};

// Precedence: major, minor, patch numerically; a pre-release ranks below its release; pre-release
// identifiers compare one by one (numeric ones numerically and below alphanumeric ones, the others
// by ASCII), and a shorter list of equal identifiers ranks lower. Build metadata is ignored.
std::weak_ordering compare(const SemVer& a, const SemVer& b);

inline std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }
// Equal precedence (build metadata ignored), consistent with <=>.
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace util
