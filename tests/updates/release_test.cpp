/*
 * Checks the decision whether a newer release exists, without a network. The first tests cover the
 * parts: the manifest address, its placeholders, the version order, the date format and the field
 * rules. The ReleaseCheck tests then pass an HTTP status and body through evaluate(), which ends
 * in an error, in no release, or in a release for the given platform. The small helpers build the
 * manifests as JSON text and fix the running version at 0.1.11.
 */
#include "updates/release.h"

#include <gtest/gtest.h>

namespace updates::release {
namespace {

util::SemVer v(std::string_view text) { return *util::SemVer::parse(text); }

const Platform appimage{"linux", "x86_64", "appimage"};
// An empty third field stands for a build that records no installer kind.
const Platform no_kind{"linux", "x86_64", ""};

TEST(UpdateEndpoint, ResolvesTheManifestPathAgainstTheBaseAddress) {
  auto at = [](std::string_view home) { return endpoint(*util::url::parse(home)); };
  EXPECT_EQ(at("https://sorvi.app/")->href(), "https://sorvi.app/releases/linux.json");
  // The manifest path starts at the root, so the page, query and fragment of the home address are
  // dropped while host and port stay.
  EXPECT_EQ(at("https://sorvi.app:8443/app/page?x=1#y")->href(), "https://sorvi.app:8443/releases/linux.json");
  // Plain http is refused even for the loopback address.
  auto insecure = at("http://127.0.0.1:9/");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST(UpdateEndpoint, Placeholders) {
  const auto running = v("0.1.11+build.7");
  // The plus sign shows the escaping: it arrives in the address as %2B.
  EXPECT_EQ(replace_placeholders("https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}", running, appimage),
            "https://h/linux/x86_64/appimage/0.1.11%2Bbuild.7");
  // Braces that are already percent-encoded are recognised as well, and a missing installer kind
  // is written as "unknown".
  EXPECT_EQ(replace_placeholders("https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D-%7B%7Bbundle_type%7D%7D-"
                                 "%7B%7Bcurrent_version%7D%7D",
                                 running, no_kind),
            "https://h/linux-x86_64-unknown-0.1.11%2Bbuild.7");
  EXPECT_EQ(replace_placeholders("https://sorvi.app/releases/linux.json", running, appimage),
            "https://sorvi.app/releases/linux.json");
}

TEST(UpdateVersion, StrictlyNewerWithBuildMetadataCounting) {
  // SemVer itself ignores build metadata when ranking; here it decides between otherwise equal
  // versions, so 0.1.11+2 is newer than 0.1.11. Pre-releases rank as usual: 0.1.11-beta.1 is older
  // than 0.1.11, and 0.1.12-beta.1 is newer.
  struct Case {
    const char* offered;
    bool is_newer;
  } cases[] = {
      {"0.1.12", true},         {"0.1.11", false},       {"0.1.10", false},        {"0.1.11+2", true},
      {"0.1.11-beta.1", false}, {"0.1.12-beta.1", true}, {"1.0.0", true},          {"0.0.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(v(c.offered), v("0.1.11")), c.is_newer) << c.offered;
  EXPECT_FALSE(newer(v("0.1.11+2"), v("0.1.11+2")));
  // As text, "10" would sort before "9".
  EXPECT_TRUE(newer(v("0.1.11+10"), v("0.1.11+9")));  // numeric identifiers numerically
  EXPECT_FALSE(newer(v("0.1.11+1"), v("0.1.11+a")));  // numeric below alphanumeric
  // Leading zeros, which build identifiers may have, do not make a number larger.
  EXPECT_TRUE(newer(v("0.1.11+3"), v("0.1.11+02")));
  // Checking the reverse direction as well catches an order that calls both versions newer than
  // the other.
  EXPECT_FALSE(newer(v("0.1.11+02"), v("0.1.11+3")));
  EXPECT_TRUE(newer(v("0.1.11+02"), v("0.1.11+2")));  // same value: the longer text ranks higher
  EXPECT_FALSE(newer(v("0.1.11+2"), v("0.1.11+02")));
}

TEST(UpdateVersion, Rfc3339Dates) {
  // The accepted forms include a leap day, a lower-case t or a space as separator, and second 60.
  // The refused ones include 29 February of a common year, hour 24, a missing offset and a decimal
  // point with no digits after it.
  for (const char* ok : {"2024-02-29T12:00:00Z", "2025-01-01T00:00:00.123+02:00", "2025-01-01t10:20:30-05:30",
                         "2025-12-31 23:59:60Z"})
    EXPECT_TRUE(check_rfc3339(ok)) << ok;
  for (const char* bad : {"tomorrow", "2025-01-01", "2025-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2025-01-01T24:00:00Z", "2025-01-01T00:00:00", "2025-01-01T00:00:00Zx", "2025-01-01T00:00:00.Z"})
    EXPECT_FALSE(check_rfc3339(bad)) << bad;
}

// The manifest's field rules: every error text of the release check, and what reads.
TEST(UpdateManifest, FieldRules) {
  const std::string sig = "\"signature\":\"c2ln\"";
  const std::string url = "\"url\":\"https://dl.sorvi.app/a.AppImage\"";
  // Some cases pin which rule applies first or how far checking reaches. The "pub_date first"
  // manifest also lacks a version and a url, yet the date is what gets reported. A top-level url
  // is checked even when a platform entry would be used, and an incomplete windows entry fails the
  // whole manifest on Linux. Null in an optional field reads like an absent one.
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // "" reads; else a part of the error text
  } cases[] = {
      {"top-level url and signature", "{\"version\":\"0.2.0\"," + url + "," + sig + "}", ""},
      {"name for version", "{\"name\":\"v0.2.0\"," + url + "," + sig + "}", ""},
      {"nulls", "{\"version\":\"0.2.0\",\"notes\":null,\"pub_date\":null,\"platforms\":null," + url + "," + sig + "}",
       ""},
      {"platforms", "{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{" + url + "," + sig + ",\"x\":1}}}", ""},
      {"not an object", "[1]", "invalid type"},
      {"pub_date first", "{\"pub_date\":\"soon\"}", "invalid value for `pub_date`: "},
      {"pub_date wrong type", "{\"version\":\"0.2.0\",\"pub_date\":5," + url + "," + sig + "}", "pub_date"},
      {"url missing", "{\"version\":\"0.2.0\"," + sig + "}", "the `url` field was not set on the updater response"},
      {"signature missing", "{\"version\":\"0.1.0\"," + url + "}",
       "the `signature` field was not set on the updater response"},
      {"version missing", "{" + url + "," + sig + "}", "missing field `version`"},
      {"version not semver", "{\"version\":\"1.2\"," + url + "," + sig + "}", "invalid value for `version`"},
      {"version wrong type", "{\"version\":3," + url + "," + sig + "}", "invalid type for `version`"},
      {"notes wrong type", "{\"version\":\"0.2.0\",\"notes\":[]," + url + "," + sig + "}", "invalid type for `notes`"},
      {"url not a URL though unused",
       "{\"version\":\"0.2.0\",\"url\":\"not a url\",\"platforms\":{\"linux-x86_64\":{" + url + "," + sig + "}}}",
       "invalid value for `url`"},
      {"other platform lacks signature",
       "{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{" + url + "," + sig + "},\"windows-x86_64\":{" + url +
           "}}}",
       "missing field `signature` in `platforms.windows-x86_64`"},
      {"platform entry not an object", "{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":\"x\"}}",
       "platforms.linux-x86_64"},
      {"platforms wrong type", "{\"version\":\"0.2.0\",\"platforms\":[]}", "invalid type for `platforms`"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(util::Json::parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.name << ": " << m.error();
    }
  }
  // The name field serves in place of version, and more than one leading v is dropped.
  auto m = read_manifest(util::Json::parse("{\"name\":\"vv0.2.0\"," + url + "," + sig + "}"));
  EXPECT_EQ(m->version.to_string(), "0.2.0");
}

// The result has three outcomes: an error, a success holding nullopt when there is nothing to
// install, and a success holding a release.
util::Result<std::optional<Release>> answer(long status, std::string body, const Platform& p = appimage) {
  return evaluate({status, std::move(body)}, v("0.1.11"), p);
}

// Leaves out the top-level url and signature, so a release can get them only from its platform
// entry.
std::string with_platforms(std::string_view version, std::string_view entries) {
  return "{\"version\":\"" + std::string(version) + "\",\"pub_date\":\"2025-01-01T00:00:00Z\",\"notes\":\"n\","
         "\"platforms\":{" + std::string(entries) + "}}";
}

// The signature text repeats the key, which lets a test see which entry was picked.
std::string entry(std::string_view key, std::string_view url) {
  return "\"" + std::string(key) + "\":{\"url\":\"" + std::string(url) + "\",\"signature\":\"sig-" +
         std::string(key) + "\"}";
}

TEST(ReleaseCheck, Answers) {
  // Status 204 means no update; its empty body is not parsed, as that would be an error.
  EXPECT_EQ(answer(204, "").value(), std::nullopt);
  // The body is valid JSON, so these errors come from the status. 199 lies just below the success
  // range, and a redirect that arrives here is a failure too.
  for (long status : {404L, 500L, 301L, 199L}) {
    auto r = answer(status, "{}");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
  }
  auto html = answer(200, "<html>hello</html>");
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().find("error decoding response body"), std::string::npos);
  // Not newer: no release, and no platform needed.
  EXPECT_EQ(answer(200, with_platforms("0.1.11", entry("windows-x86_64", "https://x/a"))).value(), std::nullopt);
  // An empty platforms object would be an error for a newer version. That it passes here shows
  // that the versions are compared before a platform is looked up.
  EXPECT_EQ(answer(200, with_platforms("0.1.10", "")).value(), std::nullopt);
}

TEST(ReleaseCheck, ThePlatformEntryAndItsFallback) {
  auto both = answer(200, with_platforms("v0.1.12", entry("linux-x86_64-appimage", "https://x/kind") + "," +
                                                        entry("linux-x86_64", "https://x/plain")));
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->url, "https://x/kind");
  EXPECT_EQ((*both)->signature, "sig-linux-x86_64-appimage");
  EXPECT_EQ((*both)->version.to_string(), "0.1.12");
  EXPECT_EQ((*both)->current_version, "0.1.11");
  EXPECT_EQ((*both)->pub_date, "2025-01-01T00:00:00Z");
  EXPECT_EQ((*both)->notes, "n");
  // The manifest is kept as it was sent, so the leading v survives here although the parsed
  // version has lost it.
  EXPECT_EQ((*both)->manifest["version"], "v0.1.12");

  // Without an entry for the installer kind, the plain system and architecture key is used.
  auto plain = answer(200, with_platforms("0.1.12", entry("linux-x86_64", "https://x/plain")));
  EXPECT_EQ((*plain)->url, "https://x/plain");

  // A build that records no installer kind tries the plain key only.
  EXPECT_EQ(platform_keys(no_kind), std::vector<std::string>{"linux-x86_64"});
  // The entry for AppImages is not offered to a build of unknown kind, even though it is the only
  // one there.
  auto unkinded = answer(200, with_platforms("0.1.12", entry("linux-x86_64-appimage", "https://x/kind")), no_kind);
  ASSERT_FALSE(unkinded);
  EXPECT_EQ(unkinded.error(),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");

  // The error lists the keys in the order they were tried, the more specific one first.
  auto missing = answer(200, with_platforms("0.1.12", entry("windows-x86_64", "https://x/w")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");

  // Without a platforms object the top-level url and signature are used. The version is newer than
  // 0.1.11 by its build metadata alone.
  auto top = answer(200, "{\"version\":\"0.1.11+2\",\"url\":\"https://x/top\",\"signature\":\"s\"}");
  EXPECT_EQ((*top)->url, "https://x/top");
  EXPECT_EQ((*top)->version.to_string(), "0.1.11+2");
}

}  // namespace
}  // namespace updates::release
