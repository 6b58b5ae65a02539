#include "config/permissions.h"

#include <gtest/gtest.h>

#include "parse_url.h"

#include <set>

#include "config/configuration.h"
#include "config/manifest.h"
#include "config/settings.h"

using config::PageOrigin;
using config::PermissionTable;

namespace {

class PermissionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (config::settings::web_origin() != "https://sorvi.app") GTEST_SKIP() << "cases assume the default web origin";
    auto t = config::built_in_permission_table();
    ASSERT_TRUE(t) << t.error();
    table = std::move(*t);
    auto f = config::parse_front_end_address();
    ASSERT_TRUE(f) << f.error();
    front = std::move(*f);
  }

  PageOrigin page(std::string_view address) const {
    static constexpr std::string_view schemes[] = {config::media_scheme};
    return config::classify_page(parse_url(address), front, schemes);
  }

  PermissionTable table;
  util::url::Url front;
};

}  // namespace

TEST_F(PermissionTableTest, ClassifiesPages) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"https://sorvi.app/", true},
      {"https://sorvi.app/library/refs?q=1#top", true},
      {"https://SORVI.APP:443/x", true},
      {"https://user:secret@sorvi.app/", true},  // credentials do not change the origin
      {"sorvi-media://localhost/ref/file.png", true},
      {"http://sorvi.app/", false},
      {"https://sorvi.app:8443/", false},
      {"https://sorvi.app./", false},
      {"https://sorvi.app.evil.net/", false},
      {"https://sorvi.app@evil.net/", false},
      {"https://www.sorvi.app/", false},
      {"https://evil.net/https://sorvi.app/", false},
      {"http://localhost:5173/", false},
      {"http://sorvi-media.localhost/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) {
    auto p = page(c.address);
    EXPECT_EQ(p.kind == PageOrigin::Kind::Local, c.local) << c.address;
    if (p.kind == PageOrigin::Kind::Remote) {
      EXPECT_EQ(p.address.href(), parse_url(c.address).href());
    }
  }
}

TEST_F(PermissionTableTest, MatchingGrants) {
  struct Case {
    const char* key;
    const char* window;
    const char* address;
    std::size_t grants;  // 0: refused
  };
  const Case cases[] = {
      // Local pages: every key of the table from the window "main".
      {"plugin:event|listen", "main", "https://sorvi.app/library", 1},
      {"library_info", "main", "https://sorvi.app/", 1},
      {"plugin:window|start_dragging", "main", "https://sorvi.app/", 1},
      {"plugin:window|internal_toggle_maximize", "main", "https://sorvi.app/", 2},
      {"plugin:app|host_version", "main", "https://sorvi.app/", 1},
      {"library_info", "main", "sorvi-media://localhost/a/b.png", 1},
      // Plain-HTTP loopback pages: the program's commands and the drag-region commands only.
      {"library_info", "main", "http://localhost:5173/", 1},
      {"library_info", "main", "http://localhost/", 1},
      {"library_info", "main", "http://localhost:1/", 1},
      {"set_save_to", "main", "http://127.0.0.1:65535/deep/path", 1},
      {"library_info", "main", "http://[::1]:3000/", 1},
      {"library_info", "main", "http://LOCALHOST:8080/", 1},
      {"library_info", "main", "http://localhost:5173/page?x=1#frag", 1},
      {"plugin:window|start_dragging", "main", "http://localhost:5173/", 1},
      {"plugin:window|internal_toggle_maximize", "main", "http://localhost:5173/", 1},
      {"plugin:event|listen", "main", "http://localhost:5173/", 0},
      {"plugin:window|title", "main", "http://127.0.0.1:5173/", 0},
      // Other remote pages.
      {"library_info", "main", "https://localhost:5173/", 0},
      {"library_info", "main", "http://127.0.0.2:5173/", 0},
      {"library_info", "main", "http://localhost.:5173/", 0},
      {"library_info", "main", "http://localhost.evil.net:5173/", 0},
      {"library_info", "main", "http://localhost@evil.net/", 0},
      {"library_info", "main", "http://sorvi.app/", 0},
      {"library_info", "main", "https://sorvi.app:8443/", 0},
      {"library_info", "main", "https://sorvi.app.evil.net/", 0},
      {"library_info", "main", "https://sorvi.app@evil.net/", 0},
      {"library_info", "main", "https://sorvi.app./", 0},
      {"library_info", "main", "https://example.com/", 0},
      {"library_info", "main", "about:blank", 0},
      // Other windows.
      {"library_info", "settings", "https://sorvi.app/", 0},
      {"library_info", "Main", "https://sorvi.app/", 0},
      {"library_info", "main ", "https://sorvi.app/", 0},
      {"library_info", "", "http://localhost:5173/", 0},
      // Keys that are not in the table.
      {"LIBRARY_INFO", "main", "https://sorvi.app/", 0},
      {"Library_info", "main", "https://sorvi.app/", 0},
      {"library_info ", "main", "https://sorvi.app/", 0},
      {" library_info", "main", "https://sorvi.app/", 0},
      {"library_ info", "main", "https://sorvi.app/", 0},
      {"", "main", "https://sorvi.app/", 0},
      {"plugin:event|listen|", "main", "https://sorvi.app/", 0},
      {"plugin:window|set_title", "main", "https://sorvi.app/", 0},
      {"plugin:window|set_size", "main", "https://sorvi.app/", 0},
      {"plugin:window|set_position", "main", "https://sorvi.app/", 0},
      {"plugin:window|close", "main", "https://sorvi.app/", 0},
      {"plugin:window|destroy", "main", "https://sorvi.app/", 0},
  };
  for (const auto& c : cases) {
    auto r = table.matching_grants(c.key, c.window, c.window, page(c.address));
    SCOPED_TRACE(std::string(c.key) + " / " + c.window + " / " + c.address);
    if (c.grants == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), c.grants);
    }
  }
}

TEST_F(PermissionTableTest, RemoteGrantsOfTheWebOriginIgnoreQueryAndFragment) {
  // A page that the host reports as remote but that lies on the web origin meets the origin grant.
  for (const char* address : {"https://sorvi.app/", "https://sorvi.app/a?b=c", "https://sorvi.app/a#d",
                              "https://sorvi.app/a?b=c#d"}) {
    auto r = table.matching_grants("library_info", "main", "main", PageOrigin::remote(parse_url(address)));
    ASSERT_TRUE(r) << address;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].caller.remote->source, "https://sorvi.app/*");
    auto refused = table.matching_grants("plugin:event|emit", "main", "main", PageOrigin::remote(parse_url(address)));
    EXPECT_FALSE(refused) << address;
  }
}

TEST_F(PermissionTableTest, WebviewLabelIsNotNeededWhenTheWindowMatches) {
  EXPECT_TRUE(table.matching_grants("library_info", "main", "other", PageOrigin::local()));
  EXPECT_FALSE(table.matching_grants("library_info", "other", "main", PageOrigin::local()));
}

TEST_F(PermissionTableTest, DeniedEntriesWinOverGrants) {
  auto deny = table.allowed.at("library_info");  // the same three callers
  table.denied.emplace("library_info", std::vector<config::Grant>{deny[2]});  // loopback only
  EXPECT_FALSE(table.matching_grants("library_info", "main", "main", page("http://localhost:5173/")));
  EXPECT_TRUE(table.matching_grants("library_info", "main", "main", page("https://sorvi.app/")));
}

TEST_F(PermissionTableTest, HasItsFixedShape) {
  std::size_t grants = 0;
  std::map<std::size_t, std::size_t> keys_by_grant_count;
  for (const auto& [key, list] : table.allowed) {
    grants += list.size();
    ++keys_by_grant_count[list.size()];
    for (const auto& g : list) {
      ASSERT_EQ(g.window_patterns.size(), 1u) << key;
      EXPECT_EQ(g.window_patterns[0].source(), "main");
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope);
      EXPECT_EQ(g.caller.remote.has_value(), g.caller.kind == config::CallerKind::Kind::Remote);
    }
  }
  EXPECT_EQ(table.allowed.size(), 118u);
  EXPECT_EQ(grants, 163u);
  EXPECT_EQ(keys_by_grant_count, (std::map<std::size_t, std::size_t>{{1, 96}, {3, 21}, {4, 1}}));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.program_manifest_present);

  const auto& toggle = table.allowed.at("plugin:window|internal_toggle_maximize");
  ASSERT_EQ(toggle.size(), 4u);
  EXPECT_EQ(toggle[0].caller.kind, config::CallerKind::Kind::Local);
  EXPECT_EQ(toggle[1].caller.kind, config::CallerKind::Kind::Local);
  EXPECT_EQ(toggle[2].caller.remote->source, "https://sorvi.app/*");
  EXPECT_EQ(toggle[3].caller.remote->source, R"(http://(localhost|127\.0\.0\.1|\[::1\]):*/*)");

  for (const auto& command : config::program_commands()) EXPECT_EQ(table.allowed.at(command).size(), 3u) << command;
}

TEST_F(PermissionTableTest, LocalOnlyKeysAreTheCoreDefaultSet) {
  // The commands allowed by the members of the core manifest's default group.
  auto manifests = config::permission_manifests();
  std::set<std::string> from_manifests;
  for (const auto& group : manifests.at("core").default_group->members) {
    auto area = group.substr(0, group.size() - std::string(":default").size());
    const auto& m = manifests.at(area);
    for (const auto& member : m.default_group->members)
      for (const auto& command : m.rules.at(member).allowed_commands)
        from_manifests.insert("plugin:" + area.substr(5) + "|" + command);
  }
  std::set<std::string> local_first;
  for (const auto& [key, list] : table.allowed)
    if (list.size() != 3) local_first.insert(key);
  EXPECT_EQ(from_manifests.size(), 97u);
  EXPECT_EQ(from_manifests, local_first);
}

TEST_F(PermissionTableTest, EveryCallGoesThroughTheTable) {
  EXPECT_TRUE(table.checks("plugin:event|listen", PageOrigin::local()));
  EXPECT_TRUE(table.checks("library_info", PageOrigin::local()));
  table.program_manifest_present = false;
  EXPECT_FALSE(table.checks("library_info", PageOrigin::local()));
  EXPECT_TRUE(table.checks("library_info", page("http://localhost:5173/")));
  EXPECT_TRUE(table.checks("plugin:event|listen", PageOrigin::local()));
}

TEST(PermissionMessages, Texts) {
  EXPECT_EQ(config::not_allowed_message("plugin:event|listen"), "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(config::not_found_message("library_nope"), "Command library_nope not found");
}
