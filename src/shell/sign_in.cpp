#include "shell/sign_in.h"

#include <cstdio>
#include <cstdlib>

#include "util/encoding.h"

namespace sign_in {
namespace {

Pending& pending(host::Host& host) { return host.state<Pending>("sign_in::Pending"); }

// The value of the first pair named `name` of the url's query.
std::optional<std::string> query_value(const util::url::Url& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  for (auto& [k, v] : util::url::form_parse(*url.query))
    if (k == name) return v;
  return std::nullopt;
}

util::url::Url on_home(const util::url::Url& home, std::string_view path, const util::url::FormList& query) {
  auto url = util::url::parse(std::string(path) + "?" + util::url::form_serialize(query), &home);
  // A fixed absolute path against a parsed absolute address always resolves.
  if (!url) {
    std::fprintf(stderr, "sign-in address: %s\n", url.error().c_str());
    std::abort();
  }
  return *url;
}

}  // namespace

void Pending::store(Pair pair) {
  std::lock_guard lock(m_mutex);
  m_pair = std::move(pair);
}

std::optional<Pair> Pending::take() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_pair, std::nullopt);
}

bool Pending::pending() const {
  std::lock_guard lock(m_mutex);
  return m_pair.has_value();
}

std::string verifier_of(std::span<const std::uint8_t> bytes) { return util::base64_encode(bytes, util::Base64::url_nopad); }

std::string challenge_of(std::string_view verifier) {
  auto digest = util::sha256(verifier);
  return util::base64_encode(std::span<const std::uint8_t>(digest), util::Base64::url_nopad);
}

util::url::Url browser_address(const util::url::Url& home, std::string_view challenge) {
  return on_home(home, browser_path, {{"challenge", std::string(challenge)}});
}

util::url::Url hand_over_address(const util::url::Url& home, std::string_view code, std::string_view verifier,
                                 std::string_view redirect) {
  return on_home(home, hand_over_path,
                 {{"code", std::string(code)}, {"verifier", std::string(verifier)}, {"redirect", std::string(redirect)}});
}

void start(host::Host& host, const util::url::Url& home, const util::url::Url& url) {
  std::uint8_t bytes[32];
  util::random_fill(bytes);
  std::string verifier = verifier_of(bytes);
  std::string challenge = challenge_of(verifier);
  std::string redirect = query_value(url, "redirect").value_or("/");
  pending(host).store({std::move(verifier), std::move(redirect)});
  (void)host.open_url(browser_address(home, challenge).href());
}

void finish(host::Host& host, const util::url::Url& home, const util::url::Url& url) {
  if (!url.host || url.hostname() != "auth") return;
  auto code = query_value(url, "code");
  if (!code) return;  // a pending sign-in stays pending
  auto pair = pending(host).take();
  if (!pair) return;
  host::Window* w = host.window(host::main_window_label);
  if (!w) return;  // the pair is spent: the user starts again
  w->navigate(hand_over_address(home, *code, pair->verifier, pair->redirect).href());
  host::bring_forward(*w);
}

}  // namespace sign_in
