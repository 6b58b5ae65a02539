// The public-address guard: which addresses the link fetcher may reach.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

#include "library/net/net.h"
#include "util/text.h"

namespace library::net {

// The other 12 bytes stay zero, which the default comparison relies on because it compares all 16.
Ip Ip::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Ip ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<Ip> Ip::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs text that ends in a zero byte, which a view does not promise.
  std::string copy(text);
  Ip ip;
  // Takes only four decimal parts, so "127.1" is no IPv4 address here. IPv6 is tried next, with
  // the flag set first.
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// A null pointer or another address family gives nothing; is_own relies on that, because interface
// lists contain such entries. The structure is copied out, which avoids reading it through a
// pointer of another type.
std::optional<Ip> Ip::from(const sockaddr* address) {
  if (!address) return std::nullopt;
  Ip ip;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    // Already in network order, so the first byte is the first number of the written address.
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string Ip::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

namespace {

bool is_public_v4(const std::uint8_t* q, bool from_dns) {
  const unsigned a = q[0], b = q[1], c = q[2];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 192 && b == 168) return false;
  // Benchmarking range: some resolvers (fake-IP proxies) answer names with it, so it counts as
  // public only when a look-up gave it.
  if (a == 198 && (b == 18 || b == 19) && !from_dns) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  // Multicast, the reserved block and the broadcast address.
  if (a >= 224) return false;
  return true;
}

// The i-th 16-bit group, from 0 to 7, high byte first: bytes 0x20 and 0x01 give 0x2001.
std::uint16_t group(const Ip& ip, int i) {
  return static_cast<std::uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
}

bool is_mapped(const Ip& ip) {
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// 64:ff9b::/96, where a translator reaches the IPv4 address in the last four bytes:
// 64:ff9b::7f00:1 stands for 127.0.0.1.
bool is_nat64(const Ip& ip) {
  return group(ip, 0) == 0x64 && group(ip, 1) == 0xff9b && group(ip, 2) == 0 && group(ip, 3) == 0 &&
         group(ip, 4) == 0 && group(ip, 5) == 0;
}

// The IPv4 address itself for an IPv4-mapped IPv6 address, so both forms compare alike.
Ip plain(const Ip& ip) {
  if (!ip.v6 || !is_mapped(ip)) return ip;
  return Ip::v4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

// Compares the whole last label: "printer.local" matches, "local.example.com" does not. The name
// must already be in lower case and without a final dot.
bool ends_with_local_suffix(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return std::find(LOCAL_SUFFIXES.begin(), LOCAL_SUFFIXES.end(), last) != LOCAL_SUFFIXES.end();
}

template <class Test>
bool allowed_by(const util::url::Url& url, const Test& is_public_ip) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  std::string host = url.host ? url.host->serialize() : std::string();
  // The brackets around an IPv6 host and any final dots are cut off: "[::1]" becomes "::1".
  // "localhost." becomes "localhost", which would otherwise end in an empty label and miss the
  // suffix list.
  std::string_view rest = host;
  while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (auto ip = Ip::parse(rest)) return is_public_ip(*ip, false);
  // The parser gives names in lower case; a name that reaches here otherwise is judged the same.
  const std::string name = util::text::lower(rest);
  // A name without a dot, such as "router", can only mean something on the local network. An empty
  // host ends here too. Names that pass are judged again by their addresses in PublicDns::resolve.
  if (name.find('.') == std::string::npos) return false;
  return !ends_with_local_suffix(name);
}

}  // namespace

bool is_public(const Ip& ip, bool from_dns) {
  if (!ip.v6) return is_public_v4(ip.bytes.data(), from_dns);
  if (is_mapped(ip) || is_nat64(ip)) return is_public_v4(ip.bytes.data() + 12, false);
  const std::uint16_t g0 = group(ip, 0), g1 = group(ip, 1), g2 = group(ip, 2);
  // Only 2000::/3 is global unicast. This one test refuses ::1, the fc00::/7 private, fe80::/10
  // link-local and ff00::/8 multicast ranges.
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  // 6to4 addresses carry an IPv4 address in the next four bytes, which could be a private one.
  if (g0 == 0x2002) return false;
  if (g0 == 0x2001 && (g1 == 0 || g1 == 0x0db8)) return false;
  // Documentation, 3fff::/20.
  if (g0 == 0x3fff && g1 <= 0x0fff) return false;
  // Benchmarking, 2001:2::/48: like 198.18.0.0/15, public only when a look-up gave it.
  if (g0 == 0x2001 && g1 == 2 && g2 == 0 && !from_dns) return false;
  return true;
}

// A computer's own address may be public and pass is_public, yet lead to services on this machine.
// The interfaces are listed afresh on each call, so a changed address is noticed.
bool is_own(const Ip& ip) {
  const Ip wanted = plain(ip);
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, count the address as our own: refusing is the safe side.
  if (getifaddrs(&list) != 0) return true;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    auto mine = Ip::from(i->ifa_addr);
    own = mine && plain(*mine) == wanted;
  }
  freeifaddrs(list);
  return own;
}

bool allowed(const util::url::Url& url) { return allowed_by(url, is_public); }

bool Guard::allowed(const util::url::Url& url) const { return allowed_by(url, admits); }

Guard Guard::system() {
  // is_public runs first, so the interfaces are listed only for addresses that pass it.
  return Guard{system_lookup, [](const Ip& ip, bool from_dns) { return is_public(ip, from_dns) && !is_own(ip); }};
}

Failure Failure::because(std::string text, Failure cause) {
  Failure f;
  f.text = std::move(text);
  // The cause is shared and constant, so copies of a failure share one chain.
  f.cause = std::make_shared<const Failure>(std::move(cause));
  return f;
}

std::string Failure::message() const { return text ? *text : std::string(BLOCKED_TEXT); }

// Walks the whole chain, so a refusal wrapped by because() still counts, although message() then
// gives the wrapper's text.
bool is_blocked(const Failure& failure) {
  for (const Failure* f = &failure; f; f = f->cause.get()) {
    if (!f->text) return true;
  }
  return false;
}

Lookup answering(std::function<Found(const std::string& host)> answer) {
  return [answer = std::move(answer)](const std::string& host, Answer done) { done(answer(host)); };
}

void PublicDns::resolve(const std::string& host, std::function<void(Resolved)> done) const {
  // The answer may come after this resolver is gone: it keeps its own copy of the address test.
  m_guard.lookup(host, [admits = m_guard.admits, done = std::move(done)](Found found) {
    if (!found) {
      // The error text is set, so a failed look-up is not taken for a refusal.
      done(util::fail(Failure{found.error(), nullptr}));
      return;
    }
    std::vector<Ip> kept;
    for (const Ip& ip : *found) {
      if (admits(ip, true)) kept.push_back(ip);
    }
    if (kept.empty()) {
      done(util::fail(Failure::blocked()));
      return;
    }
    done(std::move(kept));
  });
}

// Blocks until the look-up answers, so it must not run on the thread that has to deliver the
// answer.
PublicDns::Resolved PublicDns::resolve(const std::string& host) const {
  auto promise = std::make_shared<std::promise<Resolved>>();
  auto future = promise->get_future();
  resolve(host, [promise](Resolved r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace library::net
