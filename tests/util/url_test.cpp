// The URL parser against the URL Standard's own test data, plus hosts, origins and forms.
#include "util/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "util/json.h"

namespace {

using util::url::parse;

// Inputs of the test data that this parser does not match, each with its reason.
// Keep this empty unless a rule cannot be built on the libraries we have.
const std::map<std::string, std::string>& skipped_inputs() {
  // The key is the input alone, so a listed input is skipped with whatever base it occurs.
  static const std::map<std::string, std::string> table = {};
  return table;
}

// The test data holds lone UTF-16 surrogates ("\uD800"), which a JSON parser rejects; the
// platform turns them into U+FFFD before a URL ever sees them, so do the same to the text.
util::Json load_test_data() {
  // A file that cannot be opened gives an empty text here, which is not valid JSON, so the trouble
  // shows up at the parse.
  std::ifstream in(std::string(SORVI_SOURCE_DIR) + "/tests/fixtures/urltestdata.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return util::Json::parse(util::without_lone_surrogates(ss.str()));
}

// Runs each entry through parse() and compares every part of the result with the expected one. A
// mismatch is recorded and the loop goes on, so one run lists all of them; only a base that does
// not parse ends the test.
TEST(UrlTestData, EveryEntryMatches) {
  const util::Json data = load_test_data();
  ASSERT_TRUE(data.is_array());
  int checked = 0, skipped = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;  // comments
    const std::string input = entry["input"];
    if (skipped_inputs().count(input)) {
      ++skipped;
      continue;
    }
    ++checked;
    // Declared outside the if because parse() below gets a pointer to it; without a base the
    // pointer is null.
    std::optional<util::url::Url> base;
    if (entry.contains("base") && !entry["base"].is_null()) {
      auto b = parse(entry["base"].get<std::string>());
      ASSERT_TRUE(b) << "base does not parse: " << entry["base"];
      base = *b;
    }
    auto result = parse(input, base ? &*base : nullptr);
    // dump() quotes and escapes the input, so tabs, line breaks and other control characters stay
    // readable in a failure message.
    const std::string where = "input " + util::Json(input).dump() + " base " + entry.value("base", util::Json()).dump();
    // Entries that must fail have no parts to compare, hence the continue even when the
    // expectation does not hold.
    if (entry.value("failure", false)) {
      EXPECT_FALSE(result) << where << " parsed as " << (result ? result->href() : "");
      continue;
    }
    if (!result) {
      ADD_FAILURE() << where << " failed: " << result.error();
      continue;
    }
    const auto& u = *result;
    EXPECT_EQ(u.href(), entry["href"].get<std::string>()) << where;
    EXPECT_EQ(u.protocol(), entry["protocol"].get<std::string>()) << where;
    EXPECT_EQ(u.username, entry["username"].get<std::string>()) << where;
    EXPECT_EQ(u.password, entry["password"].get<std::string>()) << where;
    EXPECT_EQ(u.host_port(), entry["host"].get<std::string>()) << where;
    EXPECT_EQ(u.hostname(), entry["hostname"].get<std::string>()) << where;
    EXPECT_EQ(u.port_text(), entry["port"].get<std::string>()) << where;
    EXPECT_EQ(u.pathname(), entry["pathname"].get<std::string>()) << where;
    EXPECT_EQ(u.search(), entry["search"].get<std::string>()) << where;
    EXPECT_EQ(u.hash(), entry["hash"].get<std::string>()) << where;
    // Not every entry states an origin, and reading a missing key from a const value is not
    // allowed.
    if (entry.contains("origin")) {
      EXPECT_EQ(u.origin().serialize(), entry["origin"].get<std::string>()) << where;
    }
  }
  // A floor on the count: with hardly any entries in the data the loop above would pass without
  // having tested much.
  EXPECT_GT(checked, 500);
  EXPECT_EQ(skipped, static_cast<int>(skipped_inputs().size())) << "a skipped input is no longer in the data";
}

TEST(Url, ParsesAgainstStringBase) {
  // The base path ends in a slash, so its folder is /a/b/; ".." takes away b and leaves /a/ for c.
  auto u = parse("../c?x=1#f", "https://example.com/a/b/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://example.com/a/c?x=1#f");
  EXPECT_EQ(u->href(true), "https://example.com/a/c?x=1");
  // A base that does not parse fails the whole call, and so does a relative reference without a
  // base.
  EXPECT_FALSE(parse("x", "not a url"));
  EXPECT_FALSE(parse("relative/only"));
}

TEST(Url, HostKindsAndSerialisation) {
  struct Case {
    const char* input;
    util::url::HostKind kind;
    const char* hostname;
  };
  // In 0x7f.1 the last part fills the three remaining bytes, giving 127.0.0.1. In IPv6 the longest
  // run of zeros is shortened, and of equally long runs the first: 0:0:1:0:0:1:0:0 becomes
  // ::1:0:0:1:0:0.
  const Case cases[] = {
      {"http://0x7f.1/", util::url::HostKind::ipv4, "127.0.0.1"},
      {"http://4294967295/", util::url::HostKind::ipv4, "255.255.255.255"},
      {"http://[1:0:0:2:0:0:0:3]/", util::url::HostKind::ipv6, "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", util::url::HostKind::ipv6, "[::ffff:c0a8:1]"},
      {"http://[0:0:1:0:0:1:0:0]/", util::url::HostKind::ipv6, "[::1:0:0:1:0:0]"},
      {"http://EXAMPLE.com./", util::url::HostKind::domain, "example.com."},
      {"http://b\xC3\xBC" "cher.de/", util::url::HostKind::domain, "xn--bcher-kva.de"},
      {"foo://Opaque%41/", util::url::HostKind::opaque, "Opaque%41"},
      {"file:///x", util::url::HostKind::empty, ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    // The file URL must pass this too: its empty host is a host of kind empty, not an absent one.
    ASSERT_TRUE(u->host) << c.input;
    EXPECT_EQ(u->host->kind, c.kind) << c.input;
    EXPECT_EQ(u->hostname(), c.hostname) << c.input;
  }
  // 4294967296 is 2^32, one more than an IPv4 address can hold, and 09 is refused because its
  // leading zero makes it octal.
  for (const char* bad : {"http://4294967296/", "http://1.2.3.4.5/", "http://[::1::]/", "http://a b/", "http://09/",
                          "http://xn--a/"})
    EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Url, BadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string input;
    const char* href;  // nullptr: failure
  };
  // One U+FFFD (%EF%BF%BD) stands for \xFF and one for the cut-off \xC3, but the encoded surrogate
  // \xED\xA0\x80 gives three, one per byte. The input with a zero byte needs its length of 12, as
  // a plain C string would end there.
  const Case cases[] = {
      {"http://h/\xFF?\xC3#\xED\xA0\x80", "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {std::string("http://h/a\0b", 12), "http://h/a%00b"},
      {"http://%FF.com/", nullptr},         // decodes to U+FFFD, not a valid domain
      {"http://\xE2\x88\x9A.com/", "http://xn--19g.com/"},  // symbols IDNA2008 lacks
      {"http://\xF0\x9F\x87\xAB\xF0\x9F\x87\xAE.I\xE2\x9D\xA4/", "http://xn--j77hga.xn--i-7iq/"},
      {"http://a\xE2\x80\x8C" "b.com/", nullptr},  // ZWNJ outside its allowed context
      {"http://-\xC3\xBC.com/", "http://xn----eha.com/"},  // no hyphen rules for URLs
      {"http://\xC3\xBC" "b--c.com/", "http://xn--b--c-zra.com/"},
      {"http://\xC3\xBC\"x\xE2\x98\x83.com/", "http://xn--\"x-wka2309a.com/"},  // ASCII punctuation is valid
      {"http://\xC3\xBC%3C.com/", nullptr},  // but forbidden code points are not
      {"sc://\xC3\xBC/", "sc://%C3%BC/"},   // opaque hosts are only percent-encoded
  };
  // Labels longer than DNS allows are fine in URLs, international ones too.
  const std::string long_label = "\xC3\xBC" + std::string(70, 'a') + "-";
  auto long_host = parse("http://" + long_label + ".com/");
  ASSERT_TRUE(long_host) << long_host.error();
  // Punycode copies the ASCII characters first, then a "-" as delimiter, then the code for the
  // rest. The two hyphens are therefore the label's own last one and the delimiter.
  EXPECT_EQ(long_host->hostname(), "xn--" + std::string(70, 'a') + "--dkh.com");
  EXPECT_FALSE(parse("http://" + std::string(40, '\xE2') + "/")) << "ill-formed and long";
  const std::string uncuttable = "\xC3\xBC" + std::string(70, '-');
  auto hyphens = parse("http://" + uncuttable + "/");
  ASSERT_TRUE(hyphens) << hyphens.error();
  // The same rule with nothing but hyphens to copy: 70 from the label and one delimiter make 71.
  EXPECT_EQ(hyphens->hostname(), "xn--" + std::string(71, '-') + "tgh");
  for (const auto& c : cases) {
    auto u = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(u) << c.input;
    } else {
      ASSERT_TRUE(u) << c.input << ": " << u.error();
      EXPECT_EQ(u->href(), c.href);
    }
  }
}

TEST(Url, OriginsAndPorts) {
  auto a = parse("https://Example.com:443/x");
  auto b = parse("https://example.com/y?z");
  auto c = parse("https://example.com:8443/");
  ASSERT_TRUE(a && b && c);
  // 443 is the default for https, so it is dropped from the URL and port_or_default() supplies it
  // again. That is why a and b share an origin although only one of them names the port.
  EXPECT_FALSE(a->port);
  EXPECT_EQ(a->port_or_default(), 443);
  EXPECT_TRUE(a->origin().same_origin(b->origin()));
  EXPECT_FALSE(a->origin().same_origin(c->origin()));
  EXPECT_EQ(c->origin().serialize(), "https://example.com:8443");
  // A blob URL takes its origin from the URL in its path, here the one of c.
  auto blob = parse("blob:https://example.com:8443/uuid");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->origin().same_origin(c->origin()));
  auto file = parse("file:///etc/hosts");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->origin().serialize(), "null");
  EXPECT_FALSE(file->origin().same_origin(file->origin())) << "opaque origins are never the same";
  // 65535 is the largest port, so this is one too many.
  EXPECT_FALSE(parse("http://h:65536/"));
}

TEST(UrlForm, ParseTable) {
  using util::url::FormList;
  struct Case {
    const char* text;
    FormList pairs;
  };
  // Empty pieces between "&" vanish, while a lone "=" is a pair of two empty strings. Only the
  // first "=" splits a pair, and "%zz" or "%4" stays as it is because it is no complete escape.
  const Case cases[] = {
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B", {{"a", "+"}}},
      {"&&a&&", {{"a", ""}}},
      {"=", {{"", ""}}},
      {"a==b", {{"a", "=b"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"x=%C3%A9", {{"x", "\xC3\xA9"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(util::url::form_parse(c.text), c.pairs) << c.text;
}

TEST(UrlForm, SerializeTable) {
  using util::url::FormList;
  struct Case {
    FormList pairs;
    const char* text;
  };
  // A space becomes "+", so a real plus must become %2B to survive. Of the punctuation here "*",
  // "-", "." and "_" stay as they are, while "~" is encoded.
  const Case cases[] = {
      {{{"a b", "c+d"}}, "a+b=c%2Bd"},
      {{{"", ""}}, "="},
      {{{"k", "&=%"}, {"k", "~!*'()"}}, "k=%26%3D%25&k=%7E%21*%27%28%29"},
      {{{"\xC3\xA9", "-._"}}, "%C3%A9=-._"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::url::form_serialize(c.pairs), c.text) << c.text;
  // These pairs hold the characters that have a meaning in the format itself, and an empty value,
  // so a missing escape would change the list on its way back.
  const FormList round = {{"q", "a b+c&d=e%"}, {"\xE2\x9C\x93", ""}};
  EXPECT_EQ(util::url::form_parse(util::url::form_serialize(round)), round);
}

TEST(UrlPercent, EncodeSetsAndDecode) {
  using util::url::EncodeSet;
  using util::url::percent_encode;
  // Each set is tried on characters that tell it from its neighbours: the apostrophe, for example,
  // is encoded in special_query but not in query.
  EXPECT_EQ(percent_encode("a b\"#<>?`{}", EncodeSet::path), "a%20b%22%23%3C%3E%3F%60%7B%7D");
  EXPECT_EQ(percent_encode("a b'#", EncodeSet::query), "a%20b'%23");
  EXPECT_EQ(percent_encode("a b'#", EncodeSet::special_query), "a%20b%27%23");
  EXPECT_EQ(percent_encode("u:p@h", EncodeSet::userinfo), "u%3Ap%40h");
  EXPECT_EQ(percent_encode("a&b=c/d", EncodeSet::component), "a%26b%3Dc%2Fd");
  EXPECT_EQ(percent_encode("\x01\x7F\xC3\xA9", EncodeSet::c0_control), "%01%7F%C3%A9");
  // Only "%" with two hex digits is decoded: %41 gives A, and the rest is copied unchanged.
  EXPECT_EQ(util::url::percent_decode("%41%zz%4%"), "A%zz%4%");
  EXPECT_EQ(util::url::percent_decode("%c3%A9"), "\xC3\xA9");
}

}  // namespace
