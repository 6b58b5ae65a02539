// The home folder: $HOME when it is set and absolute, else the password database.
#include "util/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The look-up is passed in as a function, so the table can play any password database and count
// how often it is asked.
TEST(HomeFolder, HomeWhenAbsoluteElseThePasswordDatabase) {
  struct Case {
    const char* name;
    const char* env;                    // null: unset
    std::optional<std::string> passwd;  // what the password database says
    std::optional<std::string> expected;
  };
  // An empty or relative value is refused from either source: with HOME unset and "ada" in the
  // database there is no home at all.
  const Case cases[] = {
      {"set", "/home/ada", "/home/other", "/home/ada"},
      {"set, no entry", "/home/ada", std::nullopt, "/home/ada"},
      {"unset", nullptr, "/home/ada", "/home/ada"},
      {"empty", "", "/home/ada", "/home/ada"},
      {"relative", "home/ada", "/home/ada", "/home/ada"},
      {"dot", ".", "/var/lib/ada", "/var/lib/ada"},
      {"unset, no entry", nullptr, std::nullopt, std::nullopt},
      {"empty, empty entry", "", "", std::nullopt},
      {"unset, relative entry", nullptr, "ada", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    auto got = util::home_folder(c.env, [&] {
      ++asked;
      return c.passwd;
    });
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected);
    // An absolute HOME is taken as it is, without a look-up.
    EXPECT_EQ(asked, c.env && c.env[0] == '/' ? 0 : 1);
  }
}

TEST(HomeFolder, WithoutHomeThisUsersEntryIsFound) {
  const char* saved = std::getenv("HOME");
  // The value is copied before unsetenv, because the pointer from getenv need not stay valid once
  // the environment changes.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("HOME");
  auto home = util::home_folder();
  auto entry = util::passwd_home();
  // HOME is put back before the assertions: a failing ASSERT_TRUE returns at once and would leave
  // later tests in this process without it.
  if (keep) ::setenv("HOME", keep->c_str(), 1);
  ASSERT_TRUE(entry) << "this user has no entry in the password database";
  ASSERT_TRUE(home);
  EXPECT_EQ(home->string(), *entry);
  EXPECT_TRUE(home->is_absolute());
}

}  // namespace
