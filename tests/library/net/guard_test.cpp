// The public-address guard: the address rule, the public ranges, the resolver, and the real guard
// against this machine's own addresses.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include "library/net/net.h"
#include "net_server.h"

namespace library::net {
namespace {

// Checks from the outside inwards how a web address is kept away from private machines. Address
// strings go through the URL parser to allowed, and plain IP values go to is_public, which also
// takes whether a name look-up produced them. PublicDns is then tried with canned answers, and the
// last tests use the system guard on this machine's interfaces and a loopback server. This helper
// feeds the IP tables: text that does not parse fails the running test but still yields a default
// Ip, so the remaining rows are still checked.
Ip ip(const char* text) {
  auto parsed = Ip::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Ip{});
}

// An address that the parser rejects counts as refused, so a false result does not tell which of
// the two steps refused it.
bool allowed_text(const std::string& address) {
  auto url = util::url::parse(address);
  if (!url) return false;
  return allowed(*url);
}

struct AddressCase {
  const char* address;
  bool allowed;
};

TEST(NetAllowed, ByTheAddressText) {
  const AddressCase cases[] = {
      // Names: single labels and local endings are refused; only the last label counts.
      {"http://localhost/", false},
      {"http://printer/", false},
      {"http://nas.local/", false},
      {"http://router.lan/", false},
      {"http://host.corp/", false},
      {"http://x.internal/", false},
      {"http://box.localdomain/", false},
      {"http://a.intranet/", false},
      {"http://app.localhost/", false},
      {"http://1.0.0.127.in-addr.arpa/", false},
      {"http://nas.local./", false},
      {"http://nas.local../", false},
      {"http://NAS.LOCAL/", false},
      {"http://Nas.Local./", false},
      {"http://ROUTER.Lan/", false},
      {"http://nas\xE3\x80\x82local/", false},       // ideographic full stop
      {"http://nas.\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C/", false},  // full-width letters
      {"http://nas.loc%61l/", false},
      {"http://localhost./", false},
      {"http://LOCALHOST/", false},
      {"http://intranet.example/", true},
      {"http://local.example.com/", true},
      {"https://example.com/", true},
      {"http://example.com./", true},
      {"http://EXAMPLE.com:8080/x?y#z", true},
      {"http://bücher.example/", true},
      {"http://xn--bcher-kva.example/", true},
      // IPv4 in dotted decimal.
      {"http://127.0.0.1/", false},
      {"http://10.1.2.3/", false},
      {"http://100.100.0.1/", false},
      {"http://169.254.1.1/", false},
      {"http://172.20.0.1/", false},
      {"http://192.168.1.1/", false},
      {"http://224.0.0.1/", false},
      {"http://255.255.255.255/", false},
      {"http://198.18.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://100.128.0.1/", true},
      {"http://172.32.0.1/", true},
      {"http://1.2.3.4/", true},
      // Other IPv4 notations that the parser turns into dotted decimal.
      {"http://2130706433/", false},          // decimal
      {"http://0177.0.0.1/", false},          // octal
      {"http://0x7f.0.0.1/", false},          // hex
      {"http://0x7F000001/", false},
      {"http://127.1/", false},               // short forms
      {"http://127.0.1/", false},
      {"http://0/", false},
      {"http://0xA9.0xFE.1.1/", false},
      {"http://3232235777/", false},          // 192.168.1.1
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", false},  // full-width digits
      {"http://%31%32%37.0.0.1/", false},     // percent escapes
      {"http://127.0.0.1./", false},          // trailing dot
      {"http://127.0.0.1../", false},
      {"http://16843009/", true},             // 1.1.1.1
      {"http://0x01.0x02.0x03.0x04/", true},
      // IPv6.
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"http://[fe80::1]/", false},
      {"http://[fc00::1]/", false},
      {"http://[2001:db8::1]/", false},
      {"http://[3fff::1]/", false},
      {"http://[2001:2::1]/", false},
      {"http://[2002::1]/", false},
      {"http://[::ffff:192.168.0.1]/", false},  // IPv4-mapped
      {"http://[::ffff:7f00:1]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::127.0.0.1]/", false},         // IPv4-compatible
      {"http://[::8.8.8.8]/", false},
      {"http://[64:ff9b::7f00:1]/", false},     // NAT64 of 127.0.0.1
      {"http://[64:ff9b::c0a8:1]/", false},
      {"http://[64:ff9b::102:304]/", true},     // NAT64 of 1.2.3.4
      {"http://[::ffff:1.2.3.4]/", true},
      {"http://[2a00::1]/", true},
      {"http://[2A00:0:0::1]/", true},
      // Schemes.
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/plain,hi", false},
      {"ws://example.com/", false},
      {"javascript:alert(1)", false},
      {"blob:https://example.com/x", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // address names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(allowed_text(c.address), c.allowed) << c.address;
}

TEST(NetAllowed, UserInfoAndBackslashesDoNotHideTheHost) {
  // The parser's view of these is the one that counts: a backslash is a path separator.
  EXPECT_FALSE(allowed_text("http://example.com@127.0.0.1/"));
  // The ":80" here belongs to the user info before the @ and is no port; the host is 10.0.0.1.
  EXPECT_FALSE(allowed_text("http://example.com:80@10.0.0.1/"));
  EXPECT_TRUE(allowed_text("http://127.0.0.1@example.com/"));
  auto url = util::url::parse("http://example.com\\@127.0.0.1/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_TRUE(allowed(*url));
}

struct IpCase {
  const char* ip;
  bool literal;  // public when written in an address
  bool looked_up;  // public when a name look-up gave it
};

TEST(NetIsPublic, Ranges) {
  const IpCase cases[] = {
      {"0.0.0.0", false, false},         {"0.255.255.255", false, false},
      {"1.0.0.0", true, true},           {"8.8.8.8", true, true},
      {"9.255.255.255", true, true},     {"10.0.0.0", false, false},
      {"10.255.255.255", false, false},  {"11.0.0.0", true, true},
      {"100.63.255.255", true, true},    {"100.64.0.0", false, false},
      {"100.127.255.255", false, false}, {"100.128.0.0", true, true},
      {"126.255.255.255", true, true},   {"127.0.0.0", false, false},
      {"127.255.255.255", false, false}, {"128.0.0.0", true, true},
      {"169.253.255.255", true, true},   {"169.254.0.0", false, false},
      {"169.254.255.255", false, false}, {"169.255.0.0", true, true},
      {"172.15.255.255", true, true},    {"172.16.0.0", false, false},
      {"172.31.255.255", false, false},  {"172.32.0.0", true, true},
      {"192.0.0.0", false, false},       {"192.0.0.255", false, false},
      {"192.0.1.0", true, true},         {"192.0.2.0", false, false},
      {"192.0.2.255", false, false},     {"192.0.3.0", true, true},
      {"192.88.98.255", true, true},     {"192.88.99.0", false, false},
      {"192.88.99.255", false, false},   {"192.88.100.0", true, true},
      {"192.167.255.255", true, true},   {"192.168.0.0", false, false},
      {"192.168.255.255", false, false}, {"192.169.0.0", true, true},
      {"198.17.255.255", true, true},    {"198.18.0.0", false, true},
      {"198.19.255.255", false, true},   {"198.20.0.0", true, true},
      {"198.51.99.255", true, true},     {"198.51.100.0", false, false},
      {"198.51.100.255", false, false},  {"198.51.101.0", true, true},
      {"203.0.112.255", true, true},     {"203.0.113.0", false, false},
      {"203.0.113.255", false, false},   {"203.0.114.0", true, true},
      {"223.255.255.255", true, true},   {"224.0.0.0", false, false},
      {"239.255.255.255", false, false}, {"240.0.0.1", false, false},
      {"255.255.255.255", false, false},
      // IPv6.
      {"::", false, false},              {"::1", false, false},
      {"fe80::1", false, false},         {"fc00::1", false, false},
      {"fd12:3456::1", false, false},    {"ff02::1", false, false},
      {"2001:db8::1", false, false},     {"2001:db8:ffff::1", false, false},
      {"2001::1", false, false},         {"2001:0:ffff::1", false, false},
      {"2001:1::1", true, true},         {"2001:db9::1", true, true},
      {"2002::1", false, false},         {"2002:ffff::1", false, false},
      {"2003::1", true, true},           {"1fff:ffff::1", false, false},
      {"2000::", true, true},            {"3fff:ffff::1", true, true},
      {"4000::1", false, false},         {"2606:4700:4700::1111", true, true},
      // Documentation (3fff::/20) and benchmarking (2001:2::/48, public after a look-up like 198.18/15).
      {"3fff::", false, false},          {"3fff:fff:ffff::1", false, false},
      {"3fff:1000::", true, true},       {"3ffe:ffff::1", true, true},
      {"2001:2::", false, true},         {"2001:2:0:ffff::1", false, true},
      {"2001:2:1::", true, true},        {"2001:3::1", true, true},
      // IPv4-mapped and NAT64: judged as IPv4 written in an address, also after a look-up.
      {"::ffff:8.8.8.8", true, true},    {"::ffff:10.0.0.1", false, false},
      {"::ffff:127.0.0.1", false, false}, {"::ffff:198.18.0.1", false, false},
      {"64:ff9b::808:808", true, true},  {"64:ff9b::a00:1", false, false},
      {"64:ff9b::c612:1", false, false}, {"64:ff9b::7f00:1", false, false},
      {"64:ff9b:1::808:808", false, false},
      // IPv4-compatible: not in 2000::/3.
      {"::8.8.8.8", false, false},       {"::127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public(ip(c.ip), false), c.literal) << c.ip;
    EXPECT_EQ(is_public(ip(c.ip), true), c.looked_up) << c.ip << " from a look-up";
  }
}

// Ip::parse is stricter than the URL parser: "127.1" and "0x7f.0.0.1" are refused here, although
// as URL hosts they are read as 127.0.0.1.
TEST(NetIp, ParsesOnlyPlainAddresses) {
  for (const char* text : {"127.1", "0x7f.0.0.1", "1.2.3.4.", "[::1]", "::1%lo", "", "example.com", "01.2.3.4"})
    EXPECT_FALSE(Ip::parse(text)) << text;
  EXPECT_EQ(ip("1.2.3.4"), Ip::v4(1, 2, 3, 4));
  EXPECT_EQ(ip("2A00::1").text(), "2a00::1");
}

TEST(NetBlocked, FoundAnywhereInTheChain) {
  EXPECT_TRUE(is_blocked(Failure::blocked()));
  EXPECT_FALSE(is_blocked(Failure{"timed out", nullptr}));
  // The refusal sits two causes below the outermost failure, so looking only at the top or at its
  // direct cause would miss it.
  Failure deep = Failure::because("connect failed", Failure::because("socket refused", Failure::blocked()));
  EXPECT_TRUE(is_blocked(deep));
  // The outer message is the same as in the deep case, which shows that the verdict comes from the
  // chain and not from that text.
  EXPECT_FALSE(is_blocked(Failure::because("connect failed", Failure{"refused", nullptr})));
  EXPECT_EQ(Failure::blocked().message(), BLOCKED_TEXT);
}

// A resolver with the real address test and answers handed in by the test.
PublicDns dns_answering(std::vector<Ip> answers) {
  Guard guard = Guard::system();
  // Only the look-up is replaced; the guard's address test stays as the system guard has it. The
  // answers are captured by value because the returned resolver outlives this function's
  // parameter. The name is ignored, so any host gets the same list.
  guard.lookup = library::net::answering([answers](const std::string&) -> util::Result<std::vector<Ip>> { return answers; });
  return PublicDns(guard);
}

TEST(NetPublicDns, KeepsOnlyPublicAnswersInOrder) {
  auto mixed = dns_answering({ip("10.0.0.1"), ip("8.8.8.8"), ip("::1"), ip("2606:4700::1111"), ip("192.168.1.1")}).resolve("mixed.example");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<Ip>{ip("8.8.8.8"), ip("2606:4700::1111")}));

  // When filtering leaves nothing, resolve reports a refusal instead of succeeding with an empty
  // list.
  auto only_private = dns_answering({ip("127.0.0.1"), ip("fe80::1")}).resolve("private.example");
  ASSERT_FALSE(only_private);
  EXPECT_TRUE(is_blocked(only_private.error()));

  // The benchmarking range counts as public when a look-up gives it.
  auto bench = dns_answering({ip("198.18.0.1")}).resolve("fake-ip.example");
  ASSERT_TRUE(bench);
  // As a literal this address would be refused, so its survival shows that resolve applies the
  // look-up form of the address test.
  EXPECT_EQ(*bench, std::vector<Ip>{ip("198.18.0.1")});

  // An empty answer without an error ends the same way as one holding only private addresses.
  auto none = dns_answering({}).resolve("empty.example");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_blocked(none.error()));
}

TEST(NetPublicDns, LookUpFailureIsNoRefusal) {
  Guard guard = Guard::system();
  // A look-up that fails keeps its own message and is not marked as blocked, so callers can tell a
  // name that was not found from one that was refused.
  guard.lookup = library::net::answering([](const std::string&) -> util::Result<std::vector<Ip>> { return util::fail("Name or service not known"); });
  auto failed = PublicDns(guard).resolve("nowhere.example");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(is_blocked(failed.error()));
  EXPECT_EQ(failed.error().message(), "Name or service not known");
}

// The real guard, without any test seam.
TEST(NetRealGuard, SystemLookUpOfLoopbackNamesIsRefused) {
  auto found = PublicDns(Guard::system()).resolve("localhost");
  ASSERT_FALSE(found);
  EXPECT_TRUE(is_blocked(found.error()));
}

// Covers whatever addresses the interfaces hold, including one from a public range, which
// is_public alone would let through.
TEST(NetRealGuard, RefusesEveryAddressOfThisMachine) {
  const Guard guard = Guard::system();
  ifaddrs* list = nullptr;
  // Must stop the test on failure, because the loop below depends on a list that getifaddrs has
  // filled in.
  ASSERT_EQ(getifaddrs(&list), 0);
  int seen = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto mine = Ip::from(i->ifa_addr);
    // The list can hold entries that are not IP addresses, such as link-layer ones on Linux; they
    // are skipped and not counted.
    if (!mine) continue;
    ++seen;
    EXPECT_TRUE(is_own(*mine)) << mine->text();
    EXPECT_FALSE(guard.admits(*mine, true)) << mine->text();
    EXPECT_FALSE(guard.admits(*mine, false)) << mine->text();
    if (!mine->v6) {
      Ip mapped;
      mapped.v6 = true;
      mapped.bytes[10] = mapped.bytes[11] = 0xff;
      std::copy(mine->bytes.begin(), mine->bytes.begin() + 4, mapped.bytes.begin() + 12);
      EXPECT_TRUE(is_own(mapped)) << mapped.text();
    }
  }
  freeifaddrs(list);
  // Without this the test would pass on an empty list, having checked nothing.
  EXPECT_GT(seen, 0);
  // The counterpart to the loop: an is_own that always said yes, or a guard that admitted nothing,
  // would fail here.
  EXPECT_FALSE(is_own(ip("8.8.8.8")));
  EXPECT_TRUE(guard.admits(ip("8.8.8.8"), false));
}

TEST(NetRealGuard, LoopbackServerIsNeverReached) {
  // Would answer 200 to any request that got through, so a gap in the guard shows up as a
  // successful fetch.
  test::Server server([](const test::Request&) { return test::Reply{200, {}, "secret"}; });
  const std::string port = std::to_string(server.port());
  Net net;  // the real guard
  for (std::string address : {"http://127.0.0.1:" + port + "/", "http://127.1:" + port + "/",
                              "http://2130706433:" + port + "/", "http://0x7f.0.0.1:" + port + "/",
                              "http://[::ffff:127.0.0.1]:" + port + "/", "http://[::1]:" + port + "/",
                              "http://localhost:" + port + "/", "http://0:" + port + "/"}) {
    auto answer = net.get(address, "", "*/*", "");
    ASSERT_FALSE(answer) << address;
    EXPECT_EQ(answer.error(), (store::Error{422, std::string(BLOCKED_TEXT)})) << address;
  }
  // The error alone could also be produced after connecting; the count of zero shows that the
  // refusal came before any connection was made.
  EXPECT_EQ(server.connections(), 0);
}

TEST(NetShared, OneClientForEveryCaller) {
  auto first = net();
  auto second = net();
  ASSERT_TRUE(first && second);
  // Compares the raw pointers, so two separate but equal clients would not pass.
  EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace library::net
