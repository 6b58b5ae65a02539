#pragma once
// The release check's pure parts: the update endpoint, its placeholders, the update manifest and
// its field rules, the rule for a newer release and the choice of the platform entry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/updates.h"
#include "util/json.h"
#include "util/result.h"
#include "util/semver.h"
#include "util/url.h"

namespace updates::release {

inline constexpr std::string_view manifest_path = "/releases/linux.json";
inline constexpr std::string_view insecure_endpoint_text =
    "The configured updater endpoint must use a secure protocol like `https`.";
// The most a release manifest may hold; a real one is a few kilobytes.
inline constexpr std::uint64_t manifest_limit = 1u << 20;
inline constexpr std::string_view no_manifest_text = "Could not fetch a valid release JSON from the remote";

// This build's platform names and the installer kind it records ("" for none).
struct Platform {
  std::string os;
  std::string arch;
  std::string kind;
};
Platform this_platform(std::string installer_kind);

// The manifest's address: manifest_path resolved against the base address; https only.
util::Result<util::url::Url> endpoint(const util::url::Url& home);

// The endpoint text with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} (also in
// their percent-encoded form) replaced.
std::string replace_placeholders(std::string text, const util::SemVer& running, const Platform& platform);

struct Entry {
  std::string url;
  std::string signature;
};

struct Manifest {
  util::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, Entry>> platforms;  // absent or null: none
  std::optional<std::string> url;
  std::optional<std::string> signature;
  util::Json raw;
};

// Reads the JSON value as an update manifest; every key is read, whether it will be used or not.
util::Result<Manifest> read_manifest(const util::Json& json);

// Whether `date` is an RFC 3339 date and time; the error says what is wrong.
util::Result<void> check_rfc3339(std::string_view date);

// Strictly greater by precedence, and then by build metadata (none ranks below some).
bool newer(const util::SemVer& offered, const util::SemVer& running);

// The platform keys tried, in order.
std::vector<std::string> platform_keys(const Platform& platform);

// The release the manifest offers to `running`, if it is newer.
util::Result<std::optional<Release>> choose(const Manifest& manifest, const util::SemVer& running,
                                            const Platform& platform);

// The endpoint's answer: a status and the whole body.
struct Answer {
  long status = 0;
  std::string body;
};

// What an answer means: no release (204 or not newer), a release, or the check's error.
util::Result<std::optional<Release>> evaluate(const Answer& answer, const util::SemVer& running,
                                              const Platform& platform);

}  // namespace updates::release
