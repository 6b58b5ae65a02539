// The URL parser against Node's URL class on a few thousand generated inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/url.h"

namespace {

// Pieces the generator mixes. Hosts stay ASCII (also after percent-decoding): Node's IDNA
// follows UTS #46 through its own tables while ours goes through libidn2, and the two
// legitimately differ on Unicode validity (IDNA2008 vs UTS #46), so Unicode domains are
// checked against the standard's test data instead. Unicode still appears in paths, queries,
// fragments and opaque paths, where no IDNA is involved.
const std::vector<std::string> kSchemes = {"http", "https", "HTTP", "ftp", "ws", "wss", "file", "FILE", "foo",
                                           "sc", "data", "about", "blob", "mailto", "javascript", "a+b-c.d"};
const std::vector<std::string> kAfterScheme = {":", "://", ":/", ":\\\\", ":///", ":/\\", "://\\", ":////"};
const std::vector<std::string> kUserinfo = {"", "", "", "user@", "user:pass@", "u:p:q@", "@", "a%40b@", "us er@",
                                            ":@", "u@v@", "\xC3\xA9:\xE2\x9C\x93@"};
const std::vector<std::string> kHosts = {
    "example.com", "EXAMPLE.COM", "a.b.c", "example.com.", "127.0.0.1", "127.1", "0x7f.0.0.1", "0177.0.0.1",
    "2130706433", "1.2.3.4.", "1.2.3.256", "999999999999", "0x", "0x100000000", "1.0x", "09", "08.1",
    "[::1]", "[1:2::3]", "[::ffff:1.2.3.4]", "[0:0:0:0:0:0:0:0]", "[1:0:0:2:0:0:0:3]", "[1:0:0:0:1:0:0:0]",
    "[::1", "[g::]", "[1::2::3]", "[::1.2.3]", "[ABCD::EF01]", "ex%41mple.com", "exa mple", "a..b", "localhost",
    "LOCALHOST", "%30x7f.1", "x%2Fy", "a^b", "a|b", "a<b", "h%00", "xn--bcher-kva.de", "a-.b-", "", "foo.09",
    "1.2.3.09", "%2e", "host!$&'()*+,;=", "0..0"};
const std::vector<std::string> kPorts = {"", "", "", ":80", ":443", ":21", ":0", ":65535", ":65536", ":8x", ":",
                                         ":0080", ":99999999999"};
const std::vector<std::string> kPaths = {
    "", "/", "/a", "/a/b/", "/./", "/../", "/a/..", "/a/.", "/%2e/", "/%2E%2e/", "/.%2E/x", "\\", "\\a\\b",
    "/a b", "/\xC3\xBC", "/C:", "/c|/", "/C|", "//", "/%zz", "/{x}", "/^", "/`", "/\"<>", "/a\tb", "/a\nb",
    "/\xF0\x9F\x92\xA9", "/%41", "/..../", "/;p=1", "C:/x", "/a/../../..", "/ /"};
const std::vector<std::string> kQueries = {"", "", "?", "?a=b", "?a b'\"", "?\xC3\xBC", "?<>`", "?%zz&x", "??"};
const std::vector<std::string> kFragments = {"", "", "#", "#f", "#a b`", "#\xC3\xBC", "##", "#<\">"};
const std::vector<std::string> kRelative = {
    "", "..", "../x", "./y", "?q", "#h", "/abs", "//other.host/p", "\\\\x\\y", "c:/x", "C|\\y", "file:x",
    "http:x", "http:/x", "sc:x", "/..", "a/./b/../c", "%2e%2E", "//", "///", "\\", ":", "x:", "#", "?",
    "//[::1]:8080", "//h/../..", "/C:/../..", "  x  ", "\t\n/t"};
const std::vector<std::string> kBases = {"http://example.com/a/b?c#d", "file:///C:/dir/file", "file://host/a/b",
                                         "sc://host/path/x", "about:blank", "https://u:p@h:8080/x/y/",
                                         "data:text/plain,x", "foo:/a/b", "foo:///c"};

// Bases with an opaque path; relative references against them fail (unless they are only a
// fragment).
bool is_opaque_base(const std::string& base) { return base == "about:blank" || base == "data:text/plain,x"; }

struct Rng {
  // Fixed seed; SORVI_URL_ORACLE_SEED picks another one when exploring.
  std::mt19937 engine{seed()};
  static unsigned seed() {
    const char* text = std::getenv("SORVI_URL_ORACLE_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20260101u;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
};

// Inputs on which Node's URL departs from the standard (and from its test data), kept out of
// the comparison:
// - a path segment that starts with "." and another character (".x/b/..") makes it stop
//   resolving dot segments altogether;
// - a segment that starts with a drive letter and goes on ("C:x", "u:p@h") counts for it as a
//   drive letter, which ".." then cannot remove; the standard takes only "C:" itself.
bool node_mishandles(std::string_view input) {
  auto segment_start = [&](std::size_t i) {  // ":" too, for "file:C:x"
    return i == 0 || input[i - 1] == '/' || input[i - 1] == '\\' || input[i - 1] == ':';
  };
  auto ends_segment = [&](std::size_t i) {
    return i >= input.size() || std::string_view("/\\?#").find(input[i]) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!segment_start(i)) continue;
    if (input[i] == '.' && !ends_segment(i + 1) && input[i + 1] != '.') return true;
    const bool letter = (input[i] >= 'a' && input[i] <= 'z') || (input[i] >= 'A' && input[i] <= 'Z');
    if (letter && i + 1 < input.size() && (input[i + 1] == ':' || input[i + 1] == '|') && !ends_segment(i + 2))
      return true;
  }
  return false;
}

struct Case {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Case> generate(std::size_t count) {
  Rng rng;
  std::vector<Case> cases;
  while (cases.size() < count) {
    Case c;
    if (rng.below(3) == 0) {
      std::string rel = rng.pick(kRelative);
      if (rng.below(2)) rel += rng.pick(kPaths);
      if (rng.below(3) == 0) rel += rng.pick(kQueries) + rng.pick(kFragments);
      c.input = rel;
      c.base = rng.pick(kBases);
    } else {
      std::string s = rng.pick(kSchemes) + rng.pick(kAfterScheme);
      if (rng.below(5) != 0) s += rng.pick(kUserinfo) + rng.pick(kHosts) + rng.pick(kPorts);
      s += rng.pick(kPaths) + rng.pick(kQueries) + rng.pick(kFragments);
      if (rng.below(8) == 0) s = " \t" + s + "\n ";
      c.input = s;
      if (rng.below(4) == 0) c.base = rng.pick(kBases);
    }
    // Now and then one stray character more, to reach the state machine's odd corners.
    if (rng.below(4) == 0) {
      static const std::string kStray = " %\\./@:#?[]|^\t";
      auto at = rng.below(c.input.size() + 1);
      while (at < c.input.size() && (static_cast<unsigned char>(c.input[at]) & 0xC0) == 0x80) ++at;  // keep UTF-8 whole
      const char stray = kStray[rng.below(kStray.size())];
      c.input.insert(at, 1, stray);
    }
    // Node's URL accepts a relative reference with a fragment against an opaque-path base
    // ("x#y" against "about:blank"), where the standard and its test data say failure.
    if (node_mishandles(c.input)) continue;
    const auto first = c.input.find_first_not_of(" \t\n");
    if (c.base && is_opaque_base(*c.base) && c.input.find('#') != std::string::npos &&
        (first == std::string::npos || c.input[first] != '#'))
      continue;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[65536];
  std::size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  pclose(pipe);
  return out;
}

TEST(UrlOracle, MatchesNodeOnGeneratedInputs) {
  if (run("command -v node").empty()) GTEST_SKIP() << "node is not installed, so there is no oracle to compare with";
  const auto cases = generate(4000);
  const auto dir = std::filesystem::temp_directory_path() / ("sorvi-url-oracle-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "inputs.jsonl";
  {
    std::ofstream out(file);
    for (const auto& c : cases)
      out << util::Json{{"input", c.input}, {"base", c.base ? util::Json(*c.base) : util::Json()}}.dump() << "\n";
  }
  const std::string script = std::string(SORVI_SOURCE_DIR) + "/tests/util/url_oracle.mjs";
  const std::string output = run("node '" + script + "' '" + file.string() + "'");
  std::filesystem::remove_all(dir);

  std::vector<util::Json> expected;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) expected.push_back(util::Json::parse(output.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(expected.size(), cases.size()) << "the oracle printed an unexpected number of lines";

  // Node's URL drops the empty segment that a final ".." leaves in a non-special path
  // ("foo://h/.." gives "foo://h"); the standard appends it, as it does for special URLs.
  auto node_drops_last_empty_segment = [](const util::url::Url& ours, const util::Json& node) {
    if (ours.is_special() || ours.path != std::vector<std::string>{""}) return false;
    auto without = ours;
    without.path.clear();
    return node["href"] == without.href();
  };

  int mismatches = 0, known = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = c.base ? util::url::parse(c.input, *c.base) : util::url::parse(c.input);
    const auto& want = expected[i];
    const std::string where = util::Json(c.input).dump() + " against " + (c.base ? *c.base : "no base");
    if (!got && got.error() == "punycode label holds only ASCII") {
      continue;  // a newer IDNA rule than Node's: "xn--abc-" decodes to ASCII and fails
    } else if (want.value("failure", false)) {
      if (got) {
        ADD_FAILURE() << where << ": node fails, we give " << got->href();
        ++mismatches;
      }
    } else if (!got) {
      ADD_FAILURE() << where << ": node gives " << want["href"].get<std::string>() << ", we fail: " << got.error();
      ++mismatches;
    } else if (node_drops_last_empty_segment(*got, want)) {
      ++known;
    } else if (got->href() != want["href"] || got->origin().serialize() != want["origin"]) {
      ADD_FAILURE() << where << ": node gives " << want["href"] << " " << want["origin"] << ", we give "
                    << got->href() << " " << got->origin().serialize();
      ++mismatches;
    }
    if (mismatches > 40) break;
  }
  EXPECT_LT(known, 200) << "too many inputs hit Node's known deviation to say much";
}

}  // namespace
