// The context library built with SORVI_WEB_ORIGIN=http://127.0.0.1:8123, as the end-to-end build does.
#include <gtest/gtest.h>

#include "parse_url.h"

#include "config/context.h"
#include "config/settings.h"

TEST(LoopbackWebOrigin, PagesThereAreLocal) {
  ASSERT_EQ(config::settings::web_origin(), "http://127.0.0.1:8123");
  auto ctx = config::build_application_context({}, {});
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->configuration.front_end_address.href(), "http://127.0.0.1:8123/");
  EXPECT_EQ(config::web_app_base_address(), "http://127.0.0.1:8123/");
  EXPECT_EQ(ctx->configuration.updater_endpoints(),
            std::vector<std::string>{"http://127.0.0.1:8123/releases/latest.json"});

  struct Case {
    const char* address;
    bool local;
  };
  for (auto c : {Case{"http://127.0.0.1:8123/", true}, Case{"http://127.0.0.1:8123/test/page.html?x#y", true},
                 Case{"http://127.0.0.1:8124/", false}, Case{"https://127.0.0.1:8123/", false},
                 Case{"http://localhost:8123/", false}, Case{"https://sorvi.app/", false}})
    EXPECT_EQ(ctx->classify_page(parse_url(c.address)).kind == config::PageOrigin::Kind::Local, c.local) << c.address;

  const auto& table = ctx->permission_table;
  auto local = ctx->classify_page(parse_url("http://127.0.0.1:8123/page"));
  EXPECT_TRUE(table.matching_grants("plugin:event|listen", "main", "main", local));
  EXPECT_EQ(table.allowed.at("library_info")[1].caller.remote->source, "http://127.0.0.1:8123/*");
  // The product's real origin is just another remote page in this build.
  auto real = ctx->classify_page(parse_url("https://sorvi.app/"));
  EXPECT_FALSE(table.matching_grants("library_info", "main", "main", real));
}
