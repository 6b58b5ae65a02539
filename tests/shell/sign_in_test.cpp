// The sign-in hand-off: PKCE values, the two addresses, and completing it from a deep link.
#include "shell/app.h"
#include "shell_fixture.h"
#include "util/encoding.h"

namespace {

// A text that does not parse fails the test but still returns an empty URL, so the remaining
// checks run.
util::url::Url url(std::string_view text) {
  auto u = util::url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : util::url::Url{};
}

// The 32 octets are 256 bits, which at six bits a character make 43 characters without padding.
// The challenge is the hash of those characters, not of the octets.
TEST(Pkce, TheTestVectorOfRfc7636) {
  const std::uint8_t octets[32] = {116, 24,  223, 180, 151, 153, 224, 37, 79,  250, 96,  125, 216, 173, 187, 186,
                                   22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  auto verifier = sign_in::verifier_of(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(sign_in::challenge_of(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Only the origin of the home address survives. The values are form-encoded: a space becomes +, *
// stays and ~ becomes %7E. Empty values keep their parameter.
TEST(SignInAddresses, OnTheHomeWithItsPathQueryAndFragmentReplaced) {
  auto home = url("https://sorvi.app/base/x?q=1#f");
  EXPECT_EQ(sign_in::browser_address(home, "E9M-_x").href(), "https://sorvi.app/desktop/sign-in?challenge=E9M-_x");
  EXPECT_EQ(sign_in::hand_over_address(home, "a b&c=d", "v-_", "/library/refs?x=1").href(),
            "https://sorvi.app/api/auth/desktop?code=a+b%26c%3Dd&verifier=v-_&redirect=%2Flibrary%2Frefs%3Fx%3D1");
  EXPECT_EQ(sign_in::hand_over_address(home, "", "v", "").href(), "https://sorvi.app/api/auth/desktop?code=&verifier=v&redirect=");
  EXPECT_EQ(sign_in::hand_over_address(home, "é*~", "v", "/").href(),
            "https://sorvi.app/api/auth/desktop?code=%C3%A9*%7E&verifier=v&redirect=%2F");
}

class SignIn : public ShellTest {
 protected:
  util::url::Url home = url("https://sorvi.app/");
  std::shared_ptr<sign_in::Pending> pending() { return fake.try_state<sign_in::Pending>(); }
  // Starts the hand-off from the page; gives the verifier it stored.
  std::string start(std::string_view page_url) {
    sign_in::start(fake, home, url(page_url));
    // take removes the pair, so it is stored again below; without that a later finish would find
    // nothing pending. The verifier and redirect are copied out before the pair is moved.
    auto pair = pending()->take();
    EXPECT_TRUE(pair);
    if (!pair) return {};
    std::string verifier = pair->verifier;
    last_redirect = pair->redirect;
    pending()->store(std::move(*pair));
    return verifier;
  }
  std::string last_redirect;
};

// When redirect occurs twice the first one counts, and it is stored decoded: %2Flibrary becomes
// /library.
TEST_F(SignIn, StartOpensTheBrowserWithTheChallengeOfANewVerifier) {
  std::string verifier = start("https://sorvi.app/desktop/sign-in?redirect=%2Flibrary&redirect=/other");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_TRUE(util::base64_decode(verifier, util::Base64::url_nopad));
  EXPECT_EQ(last_redirect, "/library");
  EXPECT_EQ(fake.opened_urls(),
            std::vector<std::string>{"https://sorvi.app/desktop/sign-in?challenge=" + sign_in::challenge_of(verifier)});
  EXPECT_NE(start("https://sorvi.app/desktop/sign-in"), verifier);  // a new one every time
}

// A missing redirect falls back to /, but one that is present and empty stays empty. The
// parameter's name is case-sensitive, and both + and %20 decode to a space.
TEST_F(SignIn, Redirects) {
  struct Case {
    const char* page;
    const char* redirect;
  } cases[] = {
      {"https://sorvi.app/desktop/sign-in", "/"},
      {"https://sorvi.app/desktop/sign-in?x=1", "/"},
      {"https://sorvi.app/desktop/sign-in?redirect=", ""},
      {"https://sorvi.app/desktop/sign-in?Redirect=/a", "/"},
      {"https://sorvi.app/desktop/sign-in?redirect=/a+b%20c", "/a b c"},
  };
  for (const auto& c : cases) {
    start(c.page);
    EXPECT_EQ(last_redirect, c.redirect) << c.page;
  }
}

// The pair is stored even when no browser opens, so a matching link can still complete the
// sign-in.
TEST_F(SignIn, TheBrowserFailingKeepsThePairStored) {
  fake.set_open_fails(true);
  sign_in::start(fake, home, url("https://sorvi.app/desktop/sign-in"));
  EXPECT_TRUE(pending()->pending());
}

// The code is decoded from the link and encoded anew for the address: a b%26c is read as a b&c and
// sent as a+b%26c. The second start replaces the first pair, so the address must carry the second
// verifier.
TEST_F(SignIn, ACodeLoadsTheHandOverPageAndBringsTheWindowBack) {
  auto& w = open_window(false);
  start("https://sorvi.app/desktop/sign-in?redirect=%2Flibrary");
  std::string verifier = start("https://sorvi.app/desktop/sign-in?redirect=%2Flibrary");  // the newer one wins
  sign_in::finish(fake, home, url("sorvi://auth?code=a b%26c"));
  EXPECT_EQ(w.actions(),
            (std::vector<std::string>{"navigate https://sorvi.app/api/auth/desktop?code=a+b%26c&verifier=" + verifier +
                                          "&redirect=%2Flibrary",
                                      "unminimize", "show", "focus"}));
  EXPECT_FALSE(pending()->pending());
  // Spent: the same link again does nothing.
  sign_in::finish(fake, home, url("sorvi://auth?code=again"));
  // Still the four actions from the first link, as the pair was used up by it.
  EXPECT_EQ(w.actions().size(), 4u);
}

// The host must be exactly auth, in lower case, and a code must be present. A link without // or
// with an empty host does not count either. None of these may use up the pair, or the real answer
// arriving later would be lost.
TEST_F(SignIn, LinksThatAreNotTheAnswerLeaveThePairPending) {
  auto& w = open_window();
  start("https://sorvi.app/desktop/sign-in");
  for (const char* link : {"sorvi://AUTH?code=1", "sorvi://auth2?code=1", "sorvi://auth?state=1", "sorvi://auth",
                           "sorvi:auth?code=1", "sorvi:///auth?code=1"}) {
    sign_in::finish(fake, home, url(link));
    EXPECT_TRUE(pending()->pending()) << link;
  }
  EXPECT_TRUE(w.actions().empty());
}

TEST_F(SignIn, ACodeWithoutAPendingSignInDoesNothing) {
  auto& w = open_window();
  sign_in::finish(fake, home, url("sorvi://auth?code=1"));
  EXPECT_TRUE(w.actions().empty());
}

// The pair is used up although no page could be loaded, so after this a new start is needed.
TEST_F(SignIn, WithoutAMainWindowThePairIsSpent) {
  start("https://sorvi.app/desktop/sign-in");
  sign_in::finish(fake, home, url("sorvi://auth?code=1"));
  EXPECT_FALSE(pending()->pending());
}

// The payload is a JSON array of links. Text that is not JSON, or an object holding a link, is
// ignored and leaves the pair pending for the valid payload that follows.
TEST_F(SignIn, DeepLinkPayloadsReachTheHandOff) {
  auto& w = open_window();
  start("https://sorvi.app/desktop/sign-in");
  app::on_deep_link(fake, home, "not json");
  app::on_deep_link(fake, home, R"({"url":"sorvi://auth?code=1"})");
  EXPECT_TRUE(pending()->pending());
  app::on_deep_link(fake, home, R"(["sorvi://auth?code=xyz"])");
  ASSERT_FALSE(w.actions().empty());
  // Only the start is compared, since the verifier after it is new on each run.
  EXPECT_TRUE(w.actions()[0].starts_with("navigate https://sorvi.app/api/auth/desktop?code=xyz&verifier="));
}

}  // namespace
