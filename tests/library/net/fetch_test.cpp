// Fetches against loopback HTTP servers. 127.0.0.1 stands for the public web through a guard that
// the test hands in; every other address (127.0.0.2 among them) counts as private.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "library/net/net.h"
#include "net_server.h"

namespace library::net {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::Request;
using test::Server;

// The one address that the guards built by loopback() admit. Most tests start their servers here,
// so it appears in the expected error texts as the host that did not answer.
const Ip PUBLIC = Ip::v4(127, 0, 0, 1);
// Still a loopback address, so a test can run a real server on it and count the connections that
// reach it. A refusal is then proved by a count of zero, not just by an error text.
const Ip PRIVATE = Ip::v4(127, 0, 0, 2);

// Builds the guard that most tests start from. The table of names is copied into the look-up, so
// the caller's map may go away. Tests that need other behaviour replace `lookup` or `admits` on
// the returned value before they build a Net from it.
Guard loopback(std::map<std::string, std::vector<Ip>> names = {}) {
  Guard guard;
  guard.lookup = answering([names](const std::string& host) -> util::Result<std::vector<Ip>> {
    auto it = names.find(host);
    // A name that is not in the table is a failed look-up, not an empty list. The fetch then ends
    // with 502 "No answer from ...", which tests can tell apart from the 422 of a refused address.
    if (it == names.end()) return util::fail("Name or service not known");
    return it->second;
  });
  // The second argument is ignored. Equality with one address means that ::1 is refused as well,
  // unless a test swaps this function, as PinsIpv6Answers does.
  guard.admits = [](const Ip& ip, bool) { return ip == PUBLIC; };
  return guard;
}

// The answer to a refused link, the same for a scheme, a local name, a literal address or a name
// that resolves to a refused address. Tests compare the whole error, status and text.
store::Error blocked() { return store::Error{422, std::string(BLOCKED_TEXT)}; }

// The length is given because the bytes hold zeros: built from the bare literal, the string would
// end at the first of them, after 8 bytes. The 29 bytes are just the start of an image, yet enough
// for the type to be sniffed and for a width of 16 to be read in the test that finishes an upload.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
// The explicit length keeps the zeros here too; without it the string would hold 4 bytes instead
// of 20.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);

// Two servers on one port number at two addresses; the port is chosen again when the second
// address has it taken already.
struct Twins {
  // Once the constructor has returned, both pointers are set; if no shared port was found it
  // throws instead. Tests may therefore dereference them without a check.
  std::unique_ptr<Server> first, second;
  // The handlers are passed on as copies, not moved, since a further attempt needs them again.
  Twins(Server::Handler a, const char* at_a, Server::Handler b, const char* at_b) {
    for (int attempt = 0; attempt < 50 && !second; ++attempt) {
      // The new server is built before the assignment destroys the old one. The port that just
      // failed is normally still taken at that moment, so another one is picked.
      first = std::make_unique<Server>(a, at_a);
      try {
        // If this throws because the port is taken at the second address, `second` stays null and
        // the loop goes round again.
        second = std::make_unique<Server>(b, at_b, first->port());
      } catch (const std::exception&) {
      }
    }
    if (!second) throw std::runtime_error("no port free at both addresses");
  }
};

// Gives each test a fresh library in its own temporary folder. download() runs a download into
// that library through starter(), which notes the id and path of the upload it began, so a test
// can look at the file afterwards even when the answer names no upload. Page tests use the fixture
// just for its set-up and ignore the library.
class NetFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    m_root = fs::temp_directory_path() / ("sorvi-net-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left behind; the checks for an
    // empty tmp folder rely on a clean start.
    fs::remove_all(m_root);
    auto opened = store::Library::open(m_root, "http://media.invalid/");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty m_library.
    ASSERT_TRUE(opened) << opened.error().error;
    m_library.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The library is destroyed before its folder is removed, so it does not lose its files while
    // it is still open.
    m_library.reset();
    fs::remove_all(m_root);
  }

  // Starts an upload in a real library folder, as the command does with the library's lock held.
  StartUpload starter() {
    // The function holds `this`, so it must not be called after the fixture is gone.
    return [this]() -> util::Result<Started, store::Error> {
      auto started = start_upload(*m_library);
      // The id and path are noted on success only, and each new upload overwrites them. They stay
      // set when the download later fails and its file is deleted, which is what lets tests check
      // that the file is gone.
      if (started) std::tie(m_last_id, m_last) = *started;
      return started;
    };
  }

  // Uses the form of library_download without a callback, which returns the answer itself, so the
  // file can be inspected as soon as this returns. An empty `kind` asks for no particular kind of
  // media.
  util::Result<util::Json, store::Error> download(const Net& net, std::vector<Part> parts, std::string kind = "") {
    return library_download(net, starter(), parts, "", kind);
  }

  // Uploads in progress, and accepted ones not yet finished, lie in the library's tmp folder.
  // fs::is_empty throws if the folder does not exist, so a missing folder fails the test instead
  // of passing as empty.
  bool tmp_is_empty() const { return fs::is_empty(m_root / "tmp"); }

  fs::path m_root;
  // Optional because a library comes from open(), which can fail, and because TearDown has to
  // destroy it before the fixture itself ends.
  std::optional<store::Library> m_library;
  // File of the upload started last, whether or not it still exists; an empty path until the first
  // one starts.
  fs::path m_last;
  std::string m_last_id;
};

// ---- redirects ---------------------------------------------------------------------------

TEST_F(NetFetch, FollowsFiveRedirectsAndRefusesTheSixth) {
  // /r/N redirects to /r/N-1; /r/0 is the page.
  Server server([](const Request& r) {
    // Drops the three characters "/r/", so "/r/5" gives 5. A target shorter than that would make
    // substr throw.
    int n = std::atoi(r.target.substr(3).c_str());
    if (n == 0) return Reply{200, {{"Content-Type", "text/html"}}, "arrived"};
    return Reply{302, {{"Location", "/r/" + std::to_string(n - 1)}}, ""};
  });
  Net net(loopback());
  // Asks for /r/5, /r/4 and so on down to /r/0: five redirects and the page, six requests in all.
  // The answer's url is the last address, not the one first asked for.
  auto five = library_page(net, server.base() + "/r/5", "", "*/*", "");
  ASSERT_TRUE(five) << five.error().error;
  EXPECT_EQ((*five)["text"], "arrived");
  EXPECT_EQ((*five)["url"], server.base() + "/r/0");
  EXPECT_EQ((*five)["status"], 200);
  EXPECT_EQ(server.requests().size(), 6u);

  // Asks for /r/6 down to /r/1, six more requests, and the answer from /r/1 is the sixth redirect.
  // Running out of redirects is reported as no answer, not as a blocked link.
  auto six = library_page(net, server.base() + "/r/6", "", "*/*", "");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), (store::Error{502, "No answer from 127.0.0.1"}));
  EXPECT_EQ(server.requests().size(), 12u);  // the sixth redirect's target is never asked
}

TEST_F(NetFetch, RedirectTargetsAreChecked) {
  Server other([](const Request&) { return Reply{200, {}, "private"}; }, "127.0.0.2");
  const std::string port = std::to_string(other.port());
  Server server([&](const Request& r) {
    // Built anew on every call. The operator[] below adds an empty string for a path that is not
    // listed, so such a path gets an empty Location.
    std::map<std::string, std::string> to = {
        {"/private", "http://127.0.0.2:" + port + "/"},
        {"/lan", "http://192.168.0.1/"},
        {"/name", "http://nas.local/"},
        {"/ftp", "ftp://example.com/file"},
        {"/rebound", "http://media.example:" + port + "/"},
        {"/relative", "../ok?x=1"},
    };
    // Compared by prefix because the target includes the query: the relative redirect arrives as
    // "/ok?x=1".
    if (r.target.starts_with("/ok")) return Reply{200, {{"Content-Type", "text/plain"}}, "ok"};
    return Reply{301, {{"Location", to[r.target]}}, ""};
  });
  // The name itself is an ordinary public one; "/rebound" is refused because of the address it
  // resolves to.
  Net net(loopback({{"media.example", {PRIVATE}}}));
  // Each path meets a different reason for refusal: a literal loopback address, a literal address
  // of a local network, a local name, a scheme other than http and https, and a name with a
  // private answer.
  for (const char* path : {"/private", "/lan", "/name", "/ftp", "/rebound"}) {
    auto answer = library_page(net, server.base() + path, "", "*/*", "");
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), blocked()) << path;
  }
  // "/private" and "/rebound" both point at this server's real port, so a redirect followed by
  // mistake would have been counted here.
  EXPECT_EQ(other.connections(), 0);

  auto relative = library_page(net, server.base() + "/a/relative", "", "*/*", "");
  ASSERT_FALSE(relative);  // "/a/relative" is not a listed path: the handler sends an empty Location
  auto ok = library_page(net, server.base() + "/relative", "", "*/*", "");
  ASSERT_TRUE(ok) << ok.error().error;
  // The ".." has nothing to climb from "/relative", which already lies at the root, so "../ok?x=1"
  // becomes "/ok?x=1".
  EXPECT_EQ((*ok)["url"], server.base() + "/ok?x=1");
}

TEST_F(NetFetch, EveryHopIsResolvedThroughTheGuard) {
  // The name answers publicly first and privately afterwards: the redirect back to it is refused,
  // and the first connection went to the public answer only.
  Server server([](const Request& r) {
    if (r.target == "/again") return Reply{200, {}, "again"};
    return Reply{302, {{"Location", "/again"}}, ""};
  });
  // Declared before the Net, so that it outlives the client whose guard refers to it. It is atomic
  // because the look-up need not run on the test's thread.
  std::atomic<int> lookups{0};
  Guard guard = loopback();
  guard.lookup = answering([&](const std::string&) -> util::Result<std::vector<Ip>> {
    return ++lookups == 1 ? std::vector<Ip>{PUBLIC} : std::vector<Ip>{PRIVATE};
  });
  Net net(guard);
  auto answer = library_page(net, "http://flip.example:" + std::to_string(server.port()) + "/", "", "*/*", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), blocked());
  // One look-up for each hop, although both hops name the same host: the first answer is not
  // reused for the second.
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- the resolver and the socket check ------------------------------------------------------

TEST_F(NetFetch, ConnectsOnlyToThePublicAnswers) {
  // The decoy shares the port number, so a connection to the private answer would succeed and be
  // counted. Without a listener there, such an attempt would fail unnoticed and the client could
  // move on to the public address.
  Twins twins([](const Request&) { return Reply{200, {{"Content-Type", "text/plain"}}, "public"}; }, "127.0.0.1",
              [](const Request&) { return Reply{200, {}, "private"}; }, "127.0.0.2");
  Server& server = *twins.first;
  Server& decoy = *twins.second;
  // The public answer stands between two private ones, so taking simply the first or the last
  // would fail. The table is matched exactly: the dotted name needs its own entry, while the name
  // in capitals has none and is found only if the host is lowercased before the look-up.
  Net net(loopback({{"mixed.example", {PRIVATE, PUBLIC, PRIVATE}},
                    {"private.example", {PRIVATE}},
                    {"media.example", {PUBLIC}},
                    {"media.example.", {PUBLIC}}}));
  const std::string port = ":" + std::to_string(server.port());

  // Repeated because a client that picked among the answers by chance could get the public one
  // once.
  for (int i = 0; i < 3; ++i) {
    auto mixed = library_page(net, "http://mixed.example" + port + "/", "", "*/*", "");
    ASSERT_TRUE(mixed) << mixed.error().error;
    EXPECT_EQ((*mixed)["text"], "public");
  }
  // The Host header keeps the name and port of the link, not the address that was dialled.
  EXPECT_EQ(server.requests().back().at("host"), "mixed.example" + port);

  auto only_private = library_page(net, "http://private.example" + port + "/", "", "*/*", "");
  ASSERT_FALSE(only_private);
  EXPECT_EQ(only_private.error(), blocked());

  // A look-up that fails is a 502 naming the host, whereas a look-up with private answers alone is
  // the 422 above.
  auto failed = library_page(net, "http://unknown.example" + port + "/", "", "*/*", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (store::Error{502, "No answer from unknown.example"}));

  // A trailing dot and capitals name the same host.
  auto upper = library_page(net, "http://MEDIA.example" + port + "/", "", "*/*", "");
  ASSERT_TRUE(upper) << upper.error().error;
  auto dotted = library_page(net, "http://media.example." + port + "/", "", "*/*", "");
  ASSERT_TRUE(dotted) << dotted.error().error;
  EXPECT_EQ(decoy.connections(), 0);
}

TEST_F(NetFetch, PinsIpv6Answers) {
  // Here ::1 stands for the public web and 127.0.0.1 for a private address.
  Twins twins([](const Request&) { return Reply{200, {}, "six"}; }, "::1",
              [](const Request&) { return Reply{200, {}, "four"}; }, "127.0.0.1");
  Server& server = *twins.first;
  Server& decoy = *twins.second;
  const Ip six = *Ip::parse("::1");
  // The IPv4 answer is listed first and has the decoy behind it, so it must be dropped by the
  // guard and not merely passed over by preference.
  Guard guard = loopback({{"six.example", {PUBLIC, six}}});
  guard.admits = [six](const Ip& ip, bool) { return ip == six; };
  Net net(guard);
  const std::string port = std::to_string(server.port());
  auto named = library_page(net, "http://six.example:" + port + "/", "", "*/*", "");
  ASSERT_TRUE(named) << named.error().error;
  EXPECT_EQ((*named)["text"], "six");
  // An address in brackets needs no look-up; the table has no entry for it, so asking for one
  // would fail the fetch.
  auto literal = library_page(net, "http://[::1]:" + port + "/", "", "*/*", "");
  ASSERT_TRUE(literal) << literal.error().error;
  EXPECT_EQ(decoy.connections(), 0);
}

TEST_F(NetFetch, TheSocketsPeerIsCheckedAgainWhenItOpens) {
  Server server([](const Request&) { return Reply{200, {}, "reached"}; });
  // The address test says yes when the address is checked, and no by the time the socket opens.
  std::atomic<int> asked{0};
  Guard guard = loopback();
  // Other addresses do not advance the count, since && stops before the increment. The first
  // question about PUBLIC gets yes, and every later one gets no.
  guard.admits = [&](const Ip& ip, bool) { return ip == PUBLIC && ++asked == 1; };
  Net net(guard);
  auto answer = library_page(net, server.base() + "/", "", "*/*", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), blocked());
  // At least two, not exactly two: the test requires the second check but leaves room for further
  // ones.
  EXPECT_GE(asked.load(), 2);
  // The refusal comes before the connection is made, so the server does not even see one that
  // opens and closes.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(NetFetch, TheHttpLibraryGetsTheParsersAddress) {
  // A backslash is a path separator to the URL standard, but other parsers read "\@" as the end of
  // the user info and would go to the host after it.
  Twins twins([](const Request&) { return Reply{200, {}, "parsed"}; }, "127.0.0.1",
              [](const Request&) { return Reply{200, {}, "other"}; }, "127.0.0.2");
  Server& server = *twins.first;
  Server& decoy = *twins.second;
  const std::string port = std::to_string(server.port());
  Net net(loopback());
  auto answer = library_page(net, "http://127.0.0.1:" + port + "\\@127.0.0.2:" + port + "/x", "", "*/*", "");
  ASSERT_TRUE(answer) << answer.error().error;
  EXPECT_EQ((*answer)["text"], "parsed");
  EXPECT_EQ(server.requests().at(0).target, "/@127.0.0.2:" + port + "/x");
  EXPECT_EQ(decoy.connections(), 0);
}

TEST_F(NetFetch, ProxyVariablesAreIgnored) {
  Server trap([](const Request&) { return Reply{200, {}, "proxied"}; });
  Server server([](const Request&) { return Reply{200, {}, "direct"}; });
  const std::string proxy = trap.base();
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // All spellings are set, since programs differ in which they read. The no_proxy variables are
  // cleared next: an exemption for the test's host would let the test pass without proving
  // anything.
  for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Built after the variables are set, so it would pick them up whether they are read on creation
  // or on each fetch.
  Net net(loopback({{"media.example", {PUBLIC}}}));
  auto direct = library_page(net, server.base() + "/", "", "*/*", "");
  auto named = library_page(net, "http://media.example:" + std::to_string(server.port()) + "/", "", "*/*", "");
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the variables to the tests that follow in this process.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(direct) << direct.error().error;
  ASSERT_TRUE(named) << named.error().error;
  EXPECT_EQ((*direct)["text"], "direct");
  EXPECT_EQ((*named)["text"], "direct");
  EXPECT_EQ(trap.connections(), 0);
}

// ---- addresses and request headers ------------------------------------------------------------

TEST_F(NetFetch, RefusesBadAndPrivateLinksBeforeAnyRequest) {
  // The table of names is empty, so looking up any name would end in a 502. The expected 422 for
  // nas.local and localhost therefore shows that they are refused by name, before a look-up.
  Net net(loopback());
  struct Case {
    const char* address;
    store::Error error;
  } cases[] = {
      {"/relative/path", {422, "This is not a valid link"}},
      {"not a link", {422, "This is not a valid link"}},
      {"http://", {422, "This is not a valid link"}},
      {"ftp://example.com/a.png", blocked()},
      {"file:///etc/passwd", blocked()},
      {"http://nas.local/a.png", blocked()},
      {"http://127.0.0.2/a.png", blocked()},
      {"http://localhost/", blocked()},
  };
  for (const auto& c : cases) {
    // Calls get() directly, the common step below pages and downloads, so the refusals do not
    // depend on either.
    auto answer = net.get(c.address, "", "*/*", "");
    ASSERT_FALSE(answer) << c.address;
    EXPECT_EQ(answer.error(), c.error) << c.address;
  }
}

TEST_F(NetFetch, RefererUserAgentAndAcceptRules) {
  Server server([](const Request&) { return Reply{200, {}, ""}; });
  Net net(loopback());
  // A referer with a byte outside ASCII or the control byte 0x7F is left out. An agent with such a
  // character is replaced by the browser's, as is an empty one. A tab is allowed in both.
  // "Bad\x01" is split from "agent" because the escape would otherwise take the "a" as a further
  // hex digit.
  struct Case {
    std::string referer, accept, agent;
    // No value means that the header must be missing altogether, which differs from being sent
    // empty.
    std::optional<std::string> sent_referer;
    std::string sent_agent;
    std::string sent_accept;  // as the server reads it, blanks around it dropped
  } cases[] = {
      {"https://site.example/post", "text/html", "", "https://site.example/post", std::string(BROWSER_UA), "text/html"},
      {"", "*/*", "Custom/1.0", std::nullopt, "Custom/1.0", "*/*"},
      {"https://site.example/\xC3\xA9", "", "Agent\twith tab", std::nullopt, "Agent\twith tab", ""},
      {"https://a.example/\x7F", "*/*", "Bad\x01" "agent", std::nullopt, std::string(BROWSER_UA), "*/*"},
      {"tab\tok", "*/*", "caf\xC3\xA9/1", "tab\tok", std::string(BROWSER_UA), "*/*"},
      {"", " ", "", std::nullopt, std::string(BROWSER_UA), ""},
      {"", " \t ", "", std::nullopt, std::string(BROWSER_UA), ""},
  };
  for (const auto& c : cases) {
    auto answer = net.get(server.base() + "/", c.referer, c.accept, c.agent);
    ASSERT_TRUE(answer) << answer.error().error;
    // A copy of the latest request. The fetch has returned by now and no other is running, so it
    // is the one this case sent.
    const Request r = server.requests().back();
    EXPECT_EQ(r.has("referer"), c.sent_referer.has_value()) << c.referer;
    if (c.sent_referer) {
      EXPECT_EQ(r.at("referer"), *c.sent_referer);
    }
    EXPECT_EQ(r.at("user-agent"), c.sent_agent);
    // Accept always goes, also when empty.
    EXPECT_TRUE(r.has("accept")) << "accept '" << c.accept << "'";
    EXPECT_EQ(r.at("accept"), c.sent_accept);
    EXPECT_FALSE(r.has("range"));
  }
  // A line break in Accept would start a header of its own. The fetch fails instead of sending a
  // trimmed or split value.
  auto bad_accept = net.get(server.base() + "/", "", "text/html\r\nX-Injected: 1", "");
  ASSERT_FALSE(bad_accept);
  EXPECT_EQ(bad_accept.error(), (store::Error{502, "No answer from 127.0.0.1"}));
  EXPECT_FALSE(server.requests().back().has("x-injected"));
}

TEST_F(NetFetch, RangeHeader) {
  // The second number is a count, while the header names the last byte inclusively: 100 + 50 - 1 =
  // 149. A count of 0 is treated as 1, since the header has no way to write an empty range.
  EXPECT_EQ(range_header({100, 50}), "bytes=100-149");
  EXPECT_EQ(range_header({100, 0}), "bytes=100-100");
  EXPECT_EQ(range_header({0, 1}), "bytes=0-0");
  // Adding the count would wrap past the largest 64-bit value, so the end stops at that value.
  EXPECT_EQ(range_header({UINT64_MAX - 1, 5}), "bytes=18446744073709551614-18446744073709551615");

  Server server([](const Request&) { return Reply{206, {{"Content-Type", "image/png"}}, "x"}; });
  Net net(loopback());
  ASSERT_TRUE(net.get(server.base() + "/", "", "*/*", "", Range{100, 50}));
  EXPECT_EQ(server.requests().back().at("range"), "bytes=100-149");
  ASSERT_TRUE(net.get(server.base() + "/", "", "*/*", "", Range{100, 0}));
  EXPECT_EQ(server.requests().back().at("range"), "bytes=100-100");
}

// ---- pages ----------------------------------------------------------------------------------

TEST_F(NetFetch, PageAnswersStatusTypeAndText) {
  Server server([](const Request& r) {
    if (r.target == "/missing") return Reply{404, {{"Content-Type", "Text/HTML; charset=UTF-8"}}, "<p>gone</p>"};
    if (r.target == "/video") return Reply{200, {{"Content-Type", "video/mp4"}}, "", 1 << 20};
    return Reply{200, {}, "bad \xFF byte \xE2\x82 cut \xF0\x9F\x98\x80 ok"};
  });
  Net net(loopback());
  // A page with status 404 is an answer, not an error: the caller gets the status and the text.
  // The type comes back in lower case and without its charset.
  auto missing = library_page(net, server.base() + "/missing", "", "text/html", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (util::Json{{"mime", "text/html"}, {"status", 404}, {"text", "<p>gone</p>"},
                                  {"url", server.base() + "/missing"}}));
  // A video answer keeps its status and type but carries no text. The untyped answer below has an
  // empty type and is still read as text.
  auto video = library_page(net, server.base() + "/video", "", "*/*", "");
  ASSERT_TRUE(video);
  EXPECT_EQ((*video)["text"], "");
  EXPECT_EQ((*video)["mime"], "video/mp4");
  EXPECT_EQ((*video)["status"], 200);
  auto text = library_page(net, server.base() + "/text", "", "*/*", "");
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["mime"], "");
  // The lone 0xFF and the unfinished two-byte start each become one replacement character, while
  // the complete four-byte character passes unchanged.
  EXPECT_EQ((*text)["text"], "bad \xEF\xBF\xBD byte \xEF\xBF\xBD cut \xF0\x9F\x98\x80 ok");
}

TEST_F(NetFetch, PageIsCutAtFourMebibytes) {
  // 5 MB whose two-byte character straddles the 4 MiB bound.
  std::string body(PAGE_LIMIT - 1, 'a');
  body += "\xC3\xA9";
  body += std::string(5'000'000 - body.size(), 'b');
  Server server([&](const Request& r) {
    if (r.target == "/exact") return Reply{200, {}, std::string(PAGE_LIMIT, 'c')};
    return Reply{200, {{"Content-Type", "text/plain"}}, body};
  });
  Net net(loopback());
  auto big = library_page(net, server.base() + "/big", "", "*/*", "");
  ASSERT_TRUE(big);
  const std::string text = (*big)["text"];
  // The half character left at the end becomes a replacement character of three bytes. The bound
  // applies to the bytes read, so the returned text may be slightly longer than PAGE_LIMIT, here
  // by 2.
  EXPECT_EQ(text.size(), PAGE_LIMIT - 1 + 3);
  EXPECT_EQ(text.substr(PAGE_LIMIT - 1), "\xEF\xBF\xBD");
  // A body of exactly the limit comes back whole, with nothing cut or replaced.
  auto exact = library_page(net, server.base() + "/exact", "", "*/*", "");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["text"].get<std::string>().size(), PAGE_LIMIT);
}

TEST_F(NetFetch, PageThatBreaksOff) {
  Server server([](const Request&) {
    Reply reply{200, {{"Content-Type", "text/html"}}, std::string(100'000, 'x')};
    // Half of the body has arrived when the connection ends. That half is not returned as a
    // shorter page; the fetch fails.
    reply.cut_after = 50'000;
    return reply;
  });
  Net net(loopback());
  auto answer = library_page(net, server.base() + "/", "", "*/*", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (store::Error{502, "The page stopped loading"}));
}

TEST_F(NetFetch, ReadTimeout) {
  Server server([](const Request& r) {
    Reply reply{200, {}, "late"};
    // Stalls either before the headers or, in the other branch, before the body. Both stalls
    // outlast the read timeout of the client below.
    if (r.target == "/headers") reply.stall_headers_ms = 2500;
    else reply.stall_ms = 2500;
    return reply;
  });
  Net net(loopback(), Timeouts{15, 1});
  auto body = library_page(net, server.base() + "/body", "", "*/*", "");
  ASSERT_FALSE(body);
  // Once the headers are in, a timeout counts as a page that stopped; before them, as in the next
  // case, it counts as no answer from the host.
  EXPECT_EQ(body.error(), (store::Error{502, "The page stopped loading"}));
  auto headers = library_page(net, server.base() + "/headers", "", "*/*", "");
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error(), (store::Error{502, "No answer from 127.0.0.1"}));
}

TEST_F(NetFetch, AClientThatStopsEndsItsFetches) {
  // The server holds the request until the client is gone.
  std::promise<void> gone;
  // Shared because handlers get copied, and a plain future cannot be.
  std::shared_future<void> gone_f = gone.get_future().share();
  Server server([gone_f](const Request&) {
    gone_f.wait();
    return Reply{200, {}, "late"};
  });
  std::promise<util::Result<util::Json, store::Error>> answer;
  // Taken before the fetch starts; together with the promise it lives outside the block, since the
  // callback fires while the client is being destroyed.
  auto answered = answer.get_future();
  {
    Net net(loopback());
    // With a callback the call returns at once. The loop after it waits until the server has the
    // request, so that the client stops in the middle of a fetch and not before it.
    library_page(net, server.base() + "/", "", "*/*", "",
                 [&answer](util::Result<util::Json, store::Error> r) { answer.set_value(std::move(r)); });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Lets the handler return. It comes after the client is gone, so the server's reply cannot be
  // what ended the fetch, and before the server is destroyed, whose handler would otherwise still
  // be waiting.
  gone.set_value();
  // A wait of zero: the client's destructor must have delivered the answer before it returned, not
  // some time later.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = answered.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (store::Error{502, "No answer from 127.0.0.1"}));
}

// ---- types ----------------------------------------------------------------------------------

TEST(NetTypeOf, FromTheContentTypeHeader) {
  // The type is what stands before the first ";", trimmed and in lower case. Of two headers the
  // first decides, and a byte outside ASCII or a control character makes the whole type empty
  // instead of being dropped from it.
  struct Case {
    Headers headers;
    std::string type;
  } cases[] = {
      {{{"content-type", "Text/HTML; charset=UTF-8"}}, "text/html"},
      {{{"content-type", "Image/JPEG; q=1"}}, "image/jpeg"},
      {{{"content-type", " \tvideo/MP4 \t"}}, "video/mp4"},
      {{{"content-type", "image/png"}, {"content-type", "text/html"}}, "image/png"},
      {{{"content-type", ";charset=x"}}, ""},
      {{{"content-type", "image/p\xC3\xA9ng"}}, ""},
      {{{"content-type", "image/png\x01"}}, ""},
      {{{"content-length", "5"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(type_of(c.headers), c.type);
}

TEST(NetUtf8, InvalidSequencesAreReplaced) {
  // The replacement character U+FFFD in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // A valid start that is cut short gives one replacement, as "\xF0\x9F\x98" does. When the second
  // byte can never follow the first, each byte is replaced by itself, so "\xE0\x80\xAF" gives
  // three. "\xE2\x82" is split from "a" because the escape would otherwise run on into the letter.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", R},
      {"\xC3", R},
      {"\xC0\xAF", R + R},                    // overlong
      {"\xE0\x80\xAF", R + R + R},
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF0\x9F\x98", R},                    // cut four-byte character
      {"\xF0\x9F\x98x", R + "x"},
      {"\xE2\x82" "a", R + "a"},
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// ---- downloads ------------------------------------------------------------------------------

TEST_F(NetFetch, StatusRules) {
  Server server([](const Request& r) {
    if (r.target == "/206") return Reply{206, {{"Content-Type", "image/png"}}, PNG};
    if (r.target == "/404") return Reply{404, {{"Content-Type", "image/png"}}, PNG};
    if (r.target == "/302") return Reply{302, {}, ""};
    return Reply{200, {{"Content-Type", "image/png"}}, PNG};
  });
  Net net(loopback());
  const std::string base = server.base();
  // A part asked for with a range must be answered with 206, because a 200 would carry the whole
  // file into the middle of the joined one. Without a range both 200 and 206 will do. A 302
  // without a Location cannot be followed and counts as a failed status.
  struct Case {
    std::vector<Part> parts;
    std::optional<store::Error> error;
  } cases[] = {
      {{{base + "/200", Range{0, 10}}}, store::Error{422, "Media download failed (200)"}},
      {{{base + "/404", std::nullopt}}, store::Error{422, "Media download failed (404)"}},
      {{{base + "/302", std::nullopt}}, store::Error{422, "Media download failed (302)"}},
      {{{base + "/200", std::nullopt}, {base + "/404", std::nullopt}}, store::Error{422, "Media download failed (404)"}},
      {{{base + "/206", std::nullopt}}, std::nullopt},
      {{{base + "/206", Range{0, 29}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = download(net, c.parts);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
      // Holds also where the first part was fine and the second failed: the file already begun is
      // removed with the whole download.
      EXPECT_TRUE(tmp_is_empty());
    } else {
      ASSERT_TRUE(answer) << answer.error().error;
      EXPECT_EQ((*answer)["mime"], "image/png");
      EXPECT_EQ(fs::file_size(m_last), PNG.size());
    }
  }
}

TEST_F(NetFetch, PartsAreJoinedInOrder) {
  Server server([](const Request& r) {
    if (r.target == "/a") return Reply{200, {}, PNG.substr(0, 10)};
    if (r.target == "/b") return Reply{206, {{"Content-Type", "video/mp4"}}, PNG.substr(10)};
    return Reply{200, {{"Content-Type", "video/mp4"}}, "\0\0\0\x18" "ftypmp42"};
  });
  Net net(loopback());
  // Part one holds bytes 0 to 9 and part two the remaining 19 of 29. The only type named is
  // video/mp4, from the second part, but the joined bytes begin like a PNG and win.
  auto joined = download(net, {{server.base() + "/a", std::nullopt}, {server.base() + "/b", Range{10, 19}}});
  ASSERT_TRUE(joined) << joined.error().error;
  std::ifstream in(m_last, std::ios::binary);
  ASSERT_TRUE(in) << "the accepted upload's file stays";
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, PNG);
  // The first answer that names a type decides, unless the bytes say otherwise.
  EXPECT_EQ(*joined, (util::Json{{"mime", "image/png"}, {"upload", m_last_id}}));
}

TEST_F(NetFetch, PartsFromOneServerShareAConnection) {
  // The last argument lets the server keep a connection open between answers, without which no
  // connection could be shared.
  Server server([](const Request& r) {
    if (r.target == "/a") return Reply{206, {{"Content-Type", "image/png"}}, PNG.substr(0, 10)};
    return Reply{206, {}, PNG.substr(10)};
  }, "127.0.0.1", 0, true);
  std::atomic<bool> rebound{false};
  Guard guard = loopback();
  guard.lookup = answering([&](const std::string&) -> util::Result<std::vector<Ip>> {
    return std::vector<Ip>{rebound ? PRIVATE : PUBLIC};
  });
  Net net(guard);
  const std::string base = "http://media.example:" + std::to_string(server.port());
  // The second part is listed twice, and parts are neither merged nor skipped: the file gets 10 +
  // 19 + 19 = 48 bytes.
  auto joined = download(net, {{base + "/a", Range{0, 10}}, {base + "/b", Range{10, 19}}, {base + "/b", Range{10, 19}}});
  ASSERT_TRUE(joined) << joined.error().error;
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(fs::file_size(m_last), PNG.size() + PNG.size() - 10);
  // A kept connection serves a later fetch of the name only after the name is resolved again.
  rebound = true;
  // The client may still hold an open connection to this name. It must not be used on the strength
  // of the earlier look-up, and the unchanged request count below confirms that nothing was sent
  // on it.
  auto refused = library_page(net, base + "/a", "", "*/*", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), blocked());
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(NetFetch, EmptyPartsSendNothing) {
  Server server([](const Request&) { return Reply{200, {}, ""}; });
  Net net(loopback());
  auto answer = download(net, {});
  ASSERT_TRUE(answer);
  // An empty list is a success with a null upload, so callers have to check the upload and not
  // just the error.
  EXPECT_EQ(*answer, (util::Json{{"mime", ""}, {"upload", nullptr}}));
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(NetFetch, TypeFromHeadersAndSniffing) {
  Server server([](const Request& r) {
    if (r.target == "/octet.png") return Reply{200, {{"Content-Type", "application/octet-stream"}}, PNG};
    if (r.target == "/upper") return Reply{200, {{"Content-Type", "Image/JPEG; q=1"}}, JPEG};
    if (r.target == "/untyped") return Reply{200, {}, std::string(16, 'z')};
    if (r.target == "/mp4") return Reply{200, {{"Content-Type", "video/mp4"}}, std::string(16, 'z')};
    return Reply{200, {{"Content-Type", "text/html"}}, "<html></html>"};
  });
  Net net(loopback());
  const std::string base = server.base();
  // With no kind given, an image is kept but an HTML page is not. With a kind, the type found must
  // match it: the JPEG is refused as a video. For "/untyped" and "/mp4" the bytes say nothing, so
  // the first header that names a type decides.
  struct Case {
    std::vector<std::string> paths;
    std::string kind;
    std::string mime;
    bool kept;
  } cases[] = {
      {{"/octet.png"}, "", "image/png", true},
      {{"/octet.png"}, "image", "image/png", true},
      {{"/upper"}, "image", "image/jpeg", true},
      {{"/upper"}, "video", "image/jpeg", false},
      {{"/untyped", "/mp4"}, "video", "video/mp4", true},
      {{"/page"}, "", "text/html", false},
  };
  for (const auto& c : cases) {
    std::vector<Part> parts;
    for (const auto& p : c.paths) parts.push_back({base + p, std::nullopt});
    auto answer = download(net, parts, c.kind);
    ASSERT_TRUE(answer) << answer.error().error;
    EXPECT_EQ((*answer)["mime"], c.mime) << c.paths[0];
    // A type that is not wanted is no error: the answer still names the type found, with a null
    // upload in place of an id.
    EXPECT_EQ((*answer)["upload"].is_null(), !c.kept) << c.paths[0];
    // The upload was started in every case, so for a refused type this checks that its file was
    // deleted again.
    EXPECT_EQ(fs::exists(m_last), c.kept) << c.paths[0];
  }
}

TEST_F(NetFetch, DownloadThatBreaksOffLeavesNoFile) {
  Server server([](const Request&) {
    Reply reply{200, {{"Content-Type", "image/png"}}, "", 1 << 20};
    // Far enough into the 1 MiB body that part of the file has been received when the connection
    // ends.
    reply.cut_after = 300'000;
    return reply;
  });
  Net net(loopback());
  auto answer = download(net, {{server.base() + "/", std::nullopt}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (store::Error{502, "The download stopped halfway"}));
  EXPECT_TRUE(tmp_is_empty());

  auto refused = download(net, {{"http://127.0.0.2/", std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), blocked());
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(NetFetch, TwoHundredMebibyteBound) {
  // Generated bytes, streamed; the bound holds for declared and undeclared lengths alike.
  Server server([](const Request& r) {
    Reply reply{200, {{"Content-Type", "video/mp4"}}, ""};
    // Exactly the limit unless the path says otherwise; the lines below override it by the path's
    // ending. The slash in each ending matters: "/promise-half1" does not end with "/half1".
    reply.generated = r.target.ends_with("/over") ? DOWNLOAD_LIMIT + 1 : DOWNLOAD_LIMIT;
    if (r.target.ends_with("/half")) reply.generated = DOWNLOAD_LIMIT / 2;
    if (r.target.ends_with("/half1")) reply.generated = DOWNLOAD_LIMIT / 2 + 1;
    // Declares too much and sends nothing: only the declared length can stop it.
    if (r.target.ends_with("/promise")) {
      reply.generated = DOWNLOAD_LIMIT + 1;
      reply.cut_after = 0;
    }
    if (r.target.ends_with("/promise-half1")) {
      reply.generated = DOWNLOAD_LIMIT / 2 + 1;
      reply.cut_after = 0;
    }
    // A prefix test, so "/undeclared" does not match and its length has to be counted as the bytes
    // arrive.
    reply.declare_length = r.target.starts_with("/declared");
    return reply;
  });
  Net net(loopback());
  const std::string base = server.base();
  // The bound is for all parts together: a half and a half plus one byte are each well below it,
  // but their sum is the limit plus 1. In the last case the bytes received so far plus the
  // declared length of the next part already exceed it.
  struct Case {
    std::vector<std::string> paths;
    bool fits;
  } cases[] = {
      {{"/declared/exact"}, true},
      {{"/undeclared/exact"}, true},
      {{"/declared/over"}, false},
      {{"/undeclared/over"}, false},
      {{"/declared/half", "/undeclared/half1"}, false},
      {{"/declared/promise"}, false},
      {{"/declared/half", "/declared/promise-half1"}, false},
  };
  for (const auto& c : cases) {
    std::vector<Part> parts;
    for (const auto& p : c.paths) parts.push_back({base + p, std::nullopt});
    auto answer = download(net, parts);
    if (c.fits) {
      ASSERT_TRUE(answer) << c.paths[0] << ": " << answer.error().error;
      EXPECT_EQ((*answer)["mime"], "video/mp4");
      if (fs::exists(m_last)) {
        EXPECT_EQ(fs::file_size(m_last), DOWNLOAD_LIMIT);
        // An accepted upload stays in tmp until it is finished. Removing it keeps the check below
        // valid and stops files of this size from piling up.
        fs::remove(m_last);
      }
    } else {
      ASSERT_FALSE(answer) << c.paths[0];
      EXPECT_EQ(answer.error(), (store::Error{422, "Media is larger than 200 MB"})) << c.paths[0];
    }
    EXPECT_TRUE(tmp_is_empty()) << c.paths[0];
  }
}

TEST_F(NetFetch, DownloadedUploadIsFinishedIntoAReference) {
  Server server([](const Request& r) {
    if (r.target == "/shot.png") return Reply{200, {{"Content-Type", "image/png"}}, PNG};
    return Reply{200, {{"Content-Type", "image/jpeg"}}, JPEG};
  });
  Net net(loopback());
  auto kept = download(net, {{server.base() + "/shot.png", std::nullopt}}, "image");
  ASSERT_TRUE(kept) << kept.error().error;
  // The type found by the download goes into the record, as it would when the page hands it back.
  store::Upload upload{"shot.png", (*kept)["mime"], "", "", util::Json{{"sourceUrl", server.base() + "/post"}}, std::nullopt};
  // The id from the download's answer is the link between the two steps: it leads the library to
  // the file waiting in tmp.
  auto ref = m_library->finish_upload((*kept)["upload"].get<std::string>(), upload);
  ASSERT_TRUE(ref) << ref.error().error;
  EXPECT_EQ((*ref)["mediaType"], "image");
  EXPECT_EQ((*ref)["width"], 16);

  // A refused kind leaves nothing to finish.
  auto refused = download(net, {{server.base() + "/photo.jpg", std::nullopt}}, "video");
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)["upload"].is_null());
  // Finishing that id gives 404, the same as for an upload that does not exist.
  auto gone = m_library->finish_upload(m_last_id, upload);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  // The PNG has left tmp too, since finishing its upload took it into the library.
  EXPECT_TRUE(tmp_is_empty());
}

TEST(NetParts, ReadFromThePagesList) {
  // Unknown keys are ignored, and a null range means the same as none: the whole file.
  auto parts = parts_of(util::Json::parse(R"([{"url": "https://a.example/x", "range": [100, 50], "other": 1},
                                               {"url": "https://a.example/y", "range": null},
                                               {"url": "https://a.example/z"}])"));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].range->first, 100u);
  EXPECT_EQ((*parts)[0].range->count, 50u);
  EXPECT_FALSE((*parts)[1].range);
  EXPECT_FALSE((*parts)[2].range);
  // One bad entry refuses the whole list. A url is required and must be a string; a range must be
  // a list of two whole numbers, none negative.
  for (const char* bad : {R"({})", R"([{"range": [1, 2]}])", R"([{"url": 5}])", R"([{"url": "x", "range": [1]}])",
                          R"([{"url": "x", "range": [-1, 2]}])", R"([{"url": "x", "range": [1.5, 2]}])",
                          R"([{"url": "x", "range": "0-1"}])", R"([1])"})
    EXPECT_FALSE(parts_of(util::Json::parse(bad))) << bad;
  // The largest 64-bit value is read without loss, not through a floating-point number, which
  // could not hold it exactly. A count of 0 is accepted here and dealt with when the header is
  // built.
  auto huge = parts_of(util::Json::parse(R"([{"url": "x", "range": [18446744073709551615, 0]}])"));
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)[0].range->first, UINT64_MAX);
}

}  // namespace
}  // namespace library::net
