// Start at login on the fake service: the entry, the first launch, the state for the preferences.
#include "shell/login.h"
#include "shell_fixture.h"

namespace {

class Login : public ShellTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests of this fixture run only
  // with the plugin set up. The fake services are already on the host, because the base class adds
  // them as it is constructed.
  void SetUp() override { ASSERT_TRUE(login::plugin(fake)); }
};

TEST(LoginAtLogin, TheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool at_login;
  } cases[] = {
      {{"/usr/bin/sorvi", "--at-login"}, true},
      {{"--at-login"}, true},  // the program path counts too
      {{"/usr/bin/sorvi", "a.png", "--at-login"}, true},
      {{"/usr/bin/sorvi", "--at-login=1"}, false},
      {{"/usr/bin/sorvi", "x--at-login"}, false},
      {{"/usr/bin/sorvi", "--AT-LOGIN"}, false},
      {{"/usr/bin/sorvi"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(login::at_login(c.args), c.at_login) << testing::PrintToString(c.args);
}

// No list of folders is passed here, so only the text of the path decides: a path that is not
// valid UTF-8 is not settled, wherever it lies.
TEST(LoginSettled, AnyValidPathOutsideTheUnsettledFolders) {
  struct Case {
    const char* path;
    bool settled;
  } cases[] = {
      {"/usr/bin/sorvi", true},
      {"/home/u/Apps/sorvi", true},
      {"/opt/bad\xff/sorvi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login::is_settled(c.path), c.settled) << c.path;
}

// Folders are compared name by name, not as string prefixes: /tmp covers /tmp/build/sorvi but not
// /tmpfiles/sorvi. A slash at the end of a listed folder makes no difference.
TEST(LoginSettled, TemporaryFoldersAndAppImageMountsAreNot) {
  const std::vector<std::string> unsettled = {"/tmp", "/run/user/1000/tmp/", "/tmp/.mount_sorviX1"};
  struct Case {
    const char* path;
    bool settled;
  } cases[] = {
      {"/usr/bin/sorvi", true},
      {"/home/u/Applications/sorvi.AppImage", true},
      {"/tmp/sorvi", false},
      {"/tmp/build/sorvi", false},
      {"/tmpfiles/sorvi", true},  // only whole folder names count
      {"/tmp", true},             // the folder itself is no program under it
      {"/run/user/1000/tmp/x/sorvi", false},
      {"/run/user/1000/tmpx/sorvi", true},
      {"/tmp/.mount_sorviX1/usr/bin/sorvi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(login::is_settled(c.path, unsettled), c.settled) << c.path;
  // Everything absolute lies under the root, so listing it leaves no settled place.
  EXPECT_FALSE(login::is_settled("/anything", {"/"}));
}

TEST_F(Login, TheEntryStartsTheProgramWithTheArgumentUnderTheProductName) {
  ASSERT_TRUE(login::set(fake, true));
  auto entry = services.autostart->entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "sorvi");
  EXPECT_EQ(entry->args, std::vector<std::string>{"--at-login"});
  EXPECT_TRUE(login::enabled(fake));
  ASSERT_TRUE(login::set(fake, false));
  EXPECT_FALSE(login::enabled(fake));
}

// set passes the service's message on unchanged, while enabled has only yes or no to answer with.
TEST_F(Login, ErrorsOfTheService) {
  services.autostart->fail_with = "read-only folder";
  auto r = login::set(fake, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read-only folder");
  EXPECT_FALSE(login::enabled(fake));  // an error reads as off
}

TEST_F(Login, FirstLaunchSwitchesItOnFromASettledPlace) {
  EXPECT_TRUE(login::first_launch(fake));
  EXPECT_TRUE(login::enabled(fake));
  EXPECT_EQ(login::settled_program(fake), "/usr/bin/sorvi");
}

// The count of enables shows that the service was not even asked, and false tells this case apart
// from an attempt that failed.
TEST_F(Login, FirstLaunchFromATemporaryFolderDoesNothing) {
  services.autostart->program_path = "/tmp/.mount_sorviAB/usr/bin/sorvi";
  services.autostart->unsettled = {"/tmp"};
  EXPECT_FALSE(login::first_launch(fake));
  EXPECT_EQ(services.autostart->enables(), 0);
  EXPECT_EQ(login::settled_program(fake), std::nullopt);
}

// The result is true although nothing was switched on: it says that the attempt was made, not that
// it worked. The failed call still counts as one enable.
TEST_F(Login, FirstLaunchThatCannotEnableSaysSoOnceAndCountsAsDone) {
  services.autostart->fail_with = "no autostart folder";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(login::first_launch(fake));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "open at login stays off: no autostart folder\n");
  EXPECT_EQ(services.autostart->enables(), 1);
}

// This host has no services added, so setup reports failure, and asking for the program gives
// nothing instead of crashing.
TEST(LoginPlugin, WithoutAServiceTheSetupFails) {
  host::fake::FakeHost bare;
  EXPECT_FALSE(login::plugin(bare));
  EXPECT_EQ(login::settled_program(bare), std::nullopt);
}

}  // namespace
