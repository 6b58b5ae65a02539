// The catalog that "tools/list" returns.
#include <string>

#include <gtest/gtest.h>

#include "library/categories.h"
#include "library/mcp.h"
#include "library/store.h"

namespace {

using util::Json;

TEST(Catalog, ListsTheFiveToolsInOrderWithReadOnlyHints) {
  Json catalog = library::mcp::tools();
  ASSERT_TRUE(catalog.is_array());
  ASSERT_EQ(catalog.size(), 5u);
  const char* names[] = {"search_refs", "get_ref", "list_collections", "get_collection", "list_categories"};
  const char* titles[] = {"Search saved refs", "Open a ref", "List collections", "Read a collection",
                          "List categories"};
  for (std::size_t i = 0; i < 5; ++i) {
    const Json& tool = catalog[i];
    EXPECT_EQ(tool["name"], names[i]);
    EXPECT_EQ(tool["title"], titles[i]);
    EXPECT_EQ(tool.size(), 5u) << names[i];
    EXPECT_EQ(tool["annotations"],
              (Json{{"destructiveHint", false}, {"openWorldHint", false}, {"readOnlyHint", true}}));
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
    EXPECT_EQ(tool["description"].get<std::string>().find("Mac"), std::string::npos) << names[i];
  }
  EXPECT_EQ(catalog, library::mcp::tools()) << "the same array for every request";
}

TEST(Catalog, DescriptionsAreInThisPlatformsWording) {
  Json catalog = library::mcp::tools();
  EXPECT_EQ(catalog[0]["description"],
            library::store::here("Search the UI / interaction / motion references the user keeps on this Mac. Use "
                                 "before building a screen to match the user's taste. Matches title, notes, tags, "
                                 "author, source and interaction category."));
  EXPECT_EQ(catalog[2]["description"],
            library::store::here("List the collections on this Mac with how many refs each holds."));
  EXPECT_EQ(catalog[4]["description"],
            "List the interaction categories (Hover, Scroll, Drag, \xE2\x80\xA6) with ref counts.");
  // Schema descriptions are used as they stand.
  EXPECT_EQ(catalog[0]["inputSchema"]["properties"]["collection"]["description"],
            "Collection name or id to search within; \"Unsorted\" works");
}

TEST(Catalog, SchemasDescribeTheArguments) {
  Json catalog = library::mcp::tools();
  const Json& search = catalog[0]["inputSchema"];
  EXPECT_FALSE(search.contains("required"));
  EXPECT_EQ(search["properties"]["query"]["type"], "string");
  EXPECT_EQ(search["properties"]["limit"],
            (Json{{"description", "Max results (default 12, max 50)"}, {"type", "number"}}));
  const Json& categories = search["properties"]["category"]["enum"];
  ASSERT_EQ(categories.size(), 12u);
  EXPECT_EQ(categories[0], "Hover");
  EXPECT_EQ(categories[9], "AI");
  EXPECT_EQ(categories[11], "Data");
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(categories[i], library::categories::names()[i]);

  const Json& get_ref = catalog[1]["inputSchema"];
  EXPECT_EQ(get_ref["properties"]["id"], (Json{{"type", "string"}}));
  EXPECT_EQ(get_ref["properties"]["include_media"]["type"], "boolean");
  EXPECT_EQ(get_ref["required"], Json::array({"id"}));

  EXPECT_EQ(catalog[2]["inputSchema"], (Json{{"properties", Json::object()}, {"type", "object"}}));
  EXPECT_EQ(catalog[3]["inputSchema"]["required"], Json::array({"collection"}));
  EXPECT_EQ(catalog[3]["inputSchema"]["properties"].size(), 3u);
  EXPECT_EQ(catalog[4]["inputSchema"], (Json{{"properties", Json::object()}, {"type", "object"}}));
}

}  // namespace
