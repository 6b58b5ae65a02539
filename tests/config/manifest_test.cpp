#include "config/manifest.h"

#include <gtest/gtest.h>

TEST(ProgramManifest, OneAllowAndOneDenyRulePerCommand) {
  auto m = config::program_permission_manifest();
  EXPECT_EQ(config::program_commands().size(), 20u);
  EXPECT_EQ(m.rules.size(), 40u);
  EXPECT_FALSE(m.default_group);
  EXPECT_TRUE(m.groups.empty());
  EXPECT_FALSE(m.scope_schema);
  for (const auto& command : config::program_commands()) {
    std::string stem = command;
    for (auto& c : stem)
      if (c == '_') c = '-';
    const auto& allow = m.rules.at("allow-" + stem);
    EXPECT_EQ(allow.identifier, "allow-" + stem);
    EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{command});
    EXPECT_TRUE(allow.denied_commands.empty());
    const auto& deny = m.rules.at("deny-" + stem);
    EXPECT_TRUE(deny.allowed_commands.empty());
    EXPECT_EQ(deny.denied_commands, std::vector<std::string>{command});
  }
  for (const auto& [id, rule] : m.rules) {
    EXPECT_EQ(id, rule.identifier);
    EXPECT_FALSE(rule.description || rule.scope_allow || rule.scope_deny || rule.platforms || rule.version) << id;
  }
  // All allow rules come before all deny rules.
  EXPECT_EQ(m.rules.begin()->first, "allow-app-update");
  EXPECT_EQ(std::next(m.rules.begin(), 20)->first, "deny-app-update");
}

TEST(ProgramManifest, IdentifiersWriteUnderscoresAsDashes) {
  struct Case {
    const char* command;
    const char* allow;
    const char* deny;
  };
  const Case cases[] = {
      {"pause_capture_shortcut", "allow-pause-capture-shortcut", "deny-pause-capture-shortcut"},
      {"preferences", "allow-preferences", "deny-preferences"},
      {"library_upload_finish", "allow-library-upload-finish", "deny-library-upload-finish"},
  };
  auto m = config::program_permission_manifest();
  for (const auto& c : cases) {
    EXPECT_EQ(config::allow_permission(c.command), c.allow);
    EXPECT_EQ(config::deny_permission(c.command), c.deny);
    EXPECT_EQ(m.rules.at(c.allow).allowed_commands, std::vector<std::string>{c.command});
  }
  const auto& info = m.rules.at("allow-library-info").allowed_commands;
  EXPECT_EQ(info, std::vector<std::string>{"library_info"});
}

TEST(PermissionManifests, EighteenKeys) {
  auto all = config::permission_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, m] : all) keys.push_back(key);
  std::vector<std::string> expected = {std::string(config::program_manifest_key),
                                       "autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                       "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                       "deep-link", "dialog", "global-shortcut", "opener", "updater",
                                       "window-state"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(all.at(std::string(config::program_manifest_key)).rules.size(), 40u);

  const auto& core = all.at("core");
  ASSERT_TRUE(core.default_group);
  EXPECT_EQ(core.default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  const std::map<std::string, std::size_t> members = {{"core:app", 8},  {"core:event", 4},     {"core:image", 5},
                                                      {"core:menu", 22}, {"core:path", 9},     {"core:resources", 1},
                                                      {"core:tray", 16}, {"core:webview", 4}, {"core:window", 28}};
  for (const auto& [key, n] : members) {
    const auto& group = all.at(key).default_group;
    ASSERT_TRUE(group) << key;
    EXPECT_EQ(group->identifier, "default");
    EXPECT_EQ(group->description, "");
    EXPECT_EQ(group->members.size(), n) << key;
  }
  EXPECT_EQ(all.at("autostart").default_group->members,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  EXPECT_EQ(all.at("autostart").rules.size(), 6u);
}

TEST(PermissionManifests, RulesAndDefaultGroupsOfEachManifest) {
  const auto all = config::permission_manifests();
  struct Case {
    std::string key;
    std::size_t rules, members;
  } cases[] = {
      {std::string(config::program_manifest_key), 40, 0},
      {"autostart", 6, 3},   {"core", 0, 9},          {"core:app", 36, 8},      {"core:event", 8, 4},
      {"core:image", 10, 5}, {"core:menu", 44, 22},   {"core:path", 18, 9},     {"core:resources", 2, 1},
      {"core:tray", 32, 16}, {"core:webview", 36, 4}, {"core:window", 158, 28}, {"deep-link", 8, 1},
      {"dialog", 10, 3},     {"global-shortcut", 10, 0}, {"opener", 7, 3},      {"updater", 8, 4},
      {"window-state", 6, 3},
  };
  ASSERT_EQ(all.size(), std::size(cases));
  std::size_t rules = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& m = all.at(c.key);
    EXPECT_EQ(m.rules.size(), c.rules);
    rules += m.rules.size();
    if (c.key == config::program_manifest_key) {
      EXPECT_FALSE(m.default_group);
      continue;
    }
    ASSERT_TRUE(m.default_group);
    EXPECT_EQ(m.default_group->identifier, "default");
    EXPECT_EQ(m.default_group->description, "");
    EXPECT_EQ(m.default_group->members.size(), c.members);
    // Every member names a rule of its own manifest (the core set names the areas' groups).
    if (c.key == "core") continue;
    for (const auto& member : m.default_group->members) EXPECT_TRUE(m.rules.count(member)) << member;
  }
  EXPECT_EQ(rules, 439u);
}
