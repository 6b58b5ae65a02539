#include "config/context.h"

#include <gtest/gtest.h>

#include "config/settings.h"

TEST(ApplicationContext, BuildsFromConstants) {
  config::AssetProvider assets;
  auto ctx = config::build_application_context(std::move(assets), {0, 0});
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = ctx->configuration;
  EXPECT_EQ(c.product_name, "sorvi");
  EXPECT_EQ(c.version, "0.1.11");
  EXPECT_EQ(c.identifier, config::settings::identifier());
  EXPECT_FALSE(c.executable_name);
  EXPECT_EQ(c.development_address.href(), "http://localhost:5173/");
  EXPECT_TRUE(c.declared_windows.empty());
  EXPECT_FALSE(c.declared_tray_icon);
  EXPECT_FALSE(c.security.content_security_policy);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_FALSE(c.security.isolation_layer);
  EXPECT_FALSE(c.global_script_interface);
  EXPECT_EQ(c.packaging.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/windows.ico"}));

  EXPECT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["sorvi"]}})");
  EXPECT_EQ(c.deep_link_schemes(), std::vector<std::string>{"sorvi"});
  EXPECT_EQ(c.updater_pubkey(), config::settings::updater_pubkey());
  EXPECT_EQ(c.updater_pubkey().size(), 152u);
  EXPECT_TRUE(c.updater_require_signed_version());
  ASSERT_EQ(c.updater_endpoints().size(), 1u);

  const auto& p = ctx->package;
  EXPECT_EQ(p.name, "sorvi");
  EXPECT_EQ(p.version.to_string(), "0.1.11");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 11u);
  EXPECT_TRUE(p.version.pre_release.empty() && p.version.build.empty());
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.package_name, "sorvi-desktop");

  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 32);
  EXPECT_EQ(ctx->default_window_icon->height, 32);
  EXPECT_FALSE(ctx->app_icon_bytes);
  EXPECT_FALSE(ctx->tray_icon);
  EXPECT_TRUE(ctx->plugin_scripts.empty());
  EXPECT_TRUE(ctx->assets.files.empty());
  EXPECT_EQ(ctx->permission_manifests.size(), 18u);
  EXPECT_EQ(ctx->permission_table.allowed.size(), 118u);
}

TEST(ApplicationContext, IconFollowsTheStandardSize) {
  auto ctx = config::build_application_context({}, {48, 0});
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 48);
  EXPECT_EQ(ctx->default_window_icon->height, 32);
}

TEST(ApplicationContext, DefaultWebOrigin) {
  if (config::settings::web_origin() != "https://sorvi.app") GTEST_SKIP() << "built with another web origin";
  auto ctx = config::build_application_context({}, {});
  ASSERT_TRUE(ctx);
  const auto& c = ctx->configuration;
  EXPECT_EQ(c.front_end_address.href(), "https://sorvi.app/");
  EXPECT_EQ(config::web_app_base_address(), "https://sorvi.app/");
  EXPECT_EQ(c.updater_endpoints(), std::vector<std::string>{"https://sorvi.app/releases/latest.json"});
  EXPECT_EQ(c.plugins.at("updater").dump(),
            R"({"endpoints":["https://sorvi.app/releases/latest.json"],"pubkey":")" + c.updater_pubkey() +
                R"(","requireSignedVersion":true})");
  EXPECT_EQ(config::settings::identifier(), "app.sorvi.desktop");

  auto local = ctx->classify_page(*util::url::parse("https://sorvi.app/any/path?x#y"));
  EXPECT_EQ(local.kind, config::PageOrigin::Kind::Local);
  auto media = ctx->classify_page(*util::url::parse("sorvi-media://localhost/id/a.png"));
  EXPECT_EQ(media.kind, config::PageOrigin::Kind::Local);
  auto remote = ctx->classify_page(*util::url::parse("http://sorvi.app/"));
  EXPECT_EQ(remote.kind, config::PageOrigin::Kind::Remote);
}

TEST(ApplicationContext, ChecksAPageCallFromItsAddressText) {
  if (config::settings::web_origin() != "https://sorvi.app") GTEST_SKIP() << "built with another web origin";
  auto ctx = config::build_application_context({}, {});
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->permits("plugin:event|listen", "main", "https://sorvi.app/library"));
  EXPECT_TRUE(ctx->permits("library_info", "main", "http://localhost:5173/"));
  EXPECT_FALSE(ctx->permits("plugin:event|listen", "main", "http://localhost:5173/"));
  EXPECT_FALSE(ctx->permits("library_info", "other", "https://sorvi.app/"));
  for (const char* unparsable : {"", "not a url", "null", "http://[::1/"}) {
    auto r = ctx->check_page_call("library_info", "main", unparsable);
    ASSERT_FALSE(r) << unparsable;
    EXPECT_EQ(r.error(), "Command library_info not allowed by ACL");
  }
}
