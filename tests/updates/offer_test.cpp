/*
 * Drives the update offer through a fake host, without a network or a real window. The tests place
 * a release and phase straight into the shared Offer, call the functions under test, and then look
 * at two things: the status JSON and the scripts the fake main window received. An unchanged
 * script count shows that the page was told nothing. The last test checks the built-in settings on
 * their own.
 */
#include <gtest/gtest.h>

#include "host/fake/fake_host.h"
#include "updates/updates.h"

namespace updates {
namespace {

util::SemVer v(std::string_view text) { return *util::SemVer::parse(text); }

struct OfferTest : ::testing::Test {
  host::fake::FakeHost host;
  // The host and the test share this one object, so what put() stores is what status(host)
  // reports.
  std::shared_ptr<Offer> offer = std::make_shared<Offer>();

  OfferTest() {
    host.manage(offer);
    Settings s;
    s.running_version = v("0.1.11");
    plugin(host, s);
    host::WindowSettings w;
    w.label = "main";
    (void)host.create_window(w);
  }
  // Replaces whatever was on offer without telling the page, so scripts counted afterwards come
  // from the function under test. The lock ends on return, before a test calls into the host.
  void put(std::string_view version, Phase phase) {
    std::lock_guard lock(offer->mutex);
    Release r;
    r.version = v(version);
    offer->held.emplace(std::move(r), phase);
  }
  std::vector<std::string> scripts() { return host.fake_window("main")->scripts(); }
};

TEST_F(OfferTest, StatusForEveryPhase) {
  EXPECT_EQ(status(host).dump(), R"({"update":null,"version":"0.1.11"})");
  // Only a download reports its number: the 57 of the failed phase and the 9 of the available one
  // both come out as progress 0.
  struct Case {
    Phase phase;
    const char* json;
  } cases[] = {
      {Phase::available(), R"({"update":{"progress":0,"state":"available","version":"1.2.0-beta.1"},"version":"0.1.11"})"},
      {Phase::downloading(42), R"({"update":{"progress":42,"state":"downloading","version":"1.2.0-beta.1"},"version":"0.1.11"})"},
      {Phase{PhaseTag::failed, 57}, R"({"update":{"progress":0,"state":"failed","version":"1.2.0-beta.1"},"version":"0.1.11"})"},
      {Phase{PhaseTag::available, 9}, R"({"update":{"progress":0,"state":"available","version":"1.2.0-beta.1"},"version":"0.1.11"})"},
  };
  for (const auto& c : cases) {
    put("1.2.0-beta.1", c.phase);
    EXPECT_EQ(app_update(host).dump(), c.json);
  }
}

TEST_F(OfferTest, TheEventCarriesTheStatusAndAsked) {
  tell_page(host, true);
  put("0.2.0", Phase::available());
  tell_page(host, false);
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           R"(dispatchEvent(new CustomEvent('sorvi:update', { detail: {"asked":true,"update":null,"version":"0.1.11"} }));)",
                           R"(dispatchEvent(new CustomEvent('sorvi:update', { detail: {"asked":false,"update":{"progress":0,"state":"available","version":"0.2.0"},"version":"0.1.11"} }));)"}));
}

TEST_F(OfferTest, SetPhaseTellsOnlyChanges) {
  // A phase belongs to a held release; with none held it is dropped and not kept for later.
  set_phase(host, Phase::failed());  // nothing on offer
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(status(host)["update"], nullptr);

  put("0.2.0", Phase::downloading(10));
  set_phase(host, Phase::downloading(10));
  EXPECT_EQ(scripts().size(), 0u);
  // A new percentage counts as a change even though the state stays "downloading", while repeating
  // 10 above told nothing.
  set_phase(host, Phase::downloading(11));
  EXPECT_EQ(scripts().size(), 1u);
  set_phase(host, Phase::failed());
  set_phase(host, Phase::failed());
  EXPECT_EQ(scripts().size(), 2u);
  EXPECT_EQ(status(host)["update"]["state"], "failed");
}

TEST_F(OfferTest, NoMainWindowTellsNothing) {
  host::fake::FakeHost bare;
  auto o = std::make_shared<Offer>();
  bare.manage(o);
  {
    std::lock_guard lock(o->mutex);
    o->held.emplace(Release{}, Phase::downloading(3));
  }
  tell_page(bare, false);
  set_phase(bare, Phase::downloading(4));  // still stored, told to nobody
  EXPECT_EQ(status(bare)["update"]["progress"], 4);
}

TEST_F(OfferTest, InstallNeedsAnOfferAndRunsOnce) {
  install_update(host);  // nothing on offer: nothing at all
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(status(host)["update"], nullptr);

  put("0.2.0", Phase::downloading(30));
  install_update(host);  // a download runs: ignored
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(status(host)["update"]["progress"], 30);
}

TEST_F(OfferTest, ChecksNeedTheUpdaterAndTheHome) {
  host::fake::FakeHost bare;
  auto none = check(bare);
  ASSERT_FALSE(none);
  auto homeless = check(host);
  ASSERT_FALSE(homeless);
  // With the updater and the home both present, the check gets as far as the address. The error is
  // about the scheme, not about a failed connection to port 9.
  host.manage(std::make_shared<Home>(Home{*util::url::parse("http://127.0.0.1:9/")}));
  auto insecure = check_for_update(host);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_TRUE(scripts().empty());
}

TEST_F(OfferTest, FocusBeforeTheWatcherIsDropped) {
  host::fake::FakeHost bare;
  window_focused(bare);  // nothing registered: nothing happens
  watch(bare);           // no updater: Focus is registered, no thread starts
  auto focus = bare.try_state<Focus>();
  ASSERT_TRUE(focus);
  // The focus reported before watch() was not saved up. The later one stays counted because no
  // watcher thread is running to take it.
  EXPECT_EQ(focus->pending(), 0u);
  window_focused(bare);
  EXPECT_EQ(focus->pending(), 1u);
}

TEST(UpdateSettings, BuiltIn) {
  auto s = Settings::built_in({"/usr/bin/sorvi", "--at-login", "a.png"});
  EXPECT_EQ(s.product_name, "sorvi");
  EXPECT_EQ(s.running_version.to_string(), "0.1.11");
  EXPECT_EQ(s.pubkey.size(), 152u);
  EXPECT_TRUE(s.require_signed_version);
  EXPECT_FALSE(s.ca_file);
  // The first argument is the program's own path and is left out, so the list holds just what
  // followed it.
  EXPECT_EQ(s.current_args, (std::vector<std::string>{"--at-login", "a.png"}));
}

}  // namespace
}  // namespace updates
