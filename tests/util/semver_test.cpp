/*
 * Checks how version texts are parsed, printed and ordered. Most tests go through v(), which
 * parses a text and records a failure if it is refused; texts that must be refused go to
 * SemVer::parse directly. Ordering is tested on the parsed values, and build metadata is shown to
 * count for identical() but not for == or compare().
 */
#include "util/semver.h"

#include <gtest/gtest.h>

using util::SemVer;

namespace {
// EXPECT_TRUE does not stop the test, so a refused text yields a default SemVer here instead of
// dereferencing a result that holds an error.
SemVer v(std::string_view text) {
  auto r = SemVer::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : SemVer{};
}
}  // namespace

TEST(SemVer, ParsesTheParts) {
  auto a = v("0.1.11");
  EXPECT_EQ(a.major, 0u);
  EXPECT_EQ(a.minor, 1u);
  EXPECT_EQ(a.patch, 11u);
  EXPECT_TRUE(a.pre_release.empty());
  EXPECT_TRUE(a.build.empty());

  auto b = v("1.0.0-alpha.1+exp.sha.5114f85");
  EXPECT_EQ(b.pre_release, (std::vector<std::string>{"alpha", "1"}));
  EXPECT_EQ(b.build, (std::vector<std::string>{"exp", "sha", "5114f85"}));

  auto c = v("1.0.0+20130313144700");
  EXPECT_TRUE(c.pre_release.empty());
  EXPECT_EQ(c.build, (std::vector<std::string>{"20130313144700"}));

  // Only the first hyphen starts the pre-release; the later ones belong to the identifiers, which
  // makes "--" a valid one.
  auto d = v("1.0.0-x-y-z.--");
  EXPECT_EQ(d.pre_release, (std::vector<std::string>{"x-y-z", "--"}));

  // 2^64 - 1 still fits; 2^64 is among the refused texts below.
  auto big = v("18446744073709551615.0.0");
  EXPECT_EQ(big.major, 18446744073709551615u);
}

TEST(SemVer, PrintsWhatItParsed) {
  for (const char* text : {"0.1.11", "1.2.3-rc.1", "1.2.3+build.007", "10.20.30-alpha.0.x+meta-data",
                           "1.0.0-0A.is.legal"})
    EXPECT_EQ(v(text).to_string(), text);
}

TEST(SemVer, RefusesWhatTheGrammarDoesNotAllow) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "V1.2.3", " 1.2.3", "1.2.3 ", "01.2.3",
                           "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-.a", "1.2.3-a.",
                           "1.2.3+a..b", "1.2.3-01", "1.2.3-a.00", "1.2.3-a_b", "1.2.3+a b", "1.2.3-é",
                           "-1.2.3", "1.-2.3", "1.2.-3", "a.b.c", "1..3", "1.2.3-+", "1.2.3++a",
                           "18446744073709551616.0.0", "1.2.3-alpha+beta+gamma"})
    EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
}

TEST(SemVer, BuildIdentifiersMayHaveLeadingZeros) {
  EXPECT_TRUE(SemVer::parse("1.2.3+001"));
  EXPECT_TRUE(SemVer::parse("1.2.3-a+0.00"));
  EXPECT_TRUE(SemVer::parse("1.2.3-0a"));  // alphanumeric, not numeric
}

TEST(SemVer, PrecedenceChain) {
  const char* chain[] = {"0.9.99",         "1.0.0-0",       "1.0.0-1",      "1.0.0-2",    "1.0.0-10",
                         "1.0.0-alpha",    "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11",  "1.0.0-rc.1",    "1.0.0",        "1.0.1",      "1.1.0",
                         "1.10.0",         "2.0.0",         "10.0.0"};
  // The 18 versions stand in rising order, so comparing all 324 pairs tests < and == both ways
  // round and against themselves.
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      auto a = v(chain[i]), b = v(chain[j]);
      EXPECT_EQ(a < b, i < j) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(a == b, i == j) << chain[i] << " vs " << chain[j];
    }
}

TEST(SemVer, NumericIdentifiersCompareByValueAtAnyLength) {
  // Neither number fits in 64 bits, and comparing them as text would put the one that starts with
  // 1 first.
  EXPECT_LT(v("1.0.0-99999999999999999999999"), v("1.0.0-100000000000000000000000"));
  EXPECT_LT(v("1.0.0-100000000000000000000000"), v("1.0.0-a"));
  EXPECT_LT(v("1.0.0-Z"), v("1.0.0-a"));  // ASCII order
}

TEST(SemVer, BuildMetadataIsIgnoredForPrecedence) {
  auto a = v("1.0.0+a"), b = v("1.0.0+b"), c = v("1.0.0");
  EXPECT_EQ(util::compare(a, b), std::weak_ordering::equivalent);
  EXPECT_TRUE(a == c);
  EXPECT_FALSE(a.identical(b));
  EXPECT_TRUE(a.identical(v("1.0.0+a")));
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
}
