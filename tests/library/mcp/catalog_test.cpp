// The catalog that "tools/list" returns.
#include <string>

#include <gtest/gtest.h>

#include "library/categories.h"
#include "library/mcp/mcp.h"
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

TEST(Catalog, EveryDescriptionReadsExactly) {
  Json catalog = library::mcp::tools();
  struct Case {
    std::size_t tool;
    const char* property;  // nullptr: the tool's own description, in this platform's wording
    const char* text;
  };
  for (const auto& c : {
           Case{1, nullptr,
                "Open one ref: returns its metadata (title, notes, categories), the path of its file on this Mac, and "
                "the image itself (or the video poster) so you can look at it."},
           Case{3, nullptr,
                "Read one collection page by page. Pass a collection id or its name; use \"Unsorted\" for refs "
                "without a collection."},
           Case{0, "query", "What the ref shows or does, e.g. \"pricing table\", \"hover card\", \"onboarding\""},
           Case{0, "category", "Interaction category filter"},
           Case{1, "include_media", "Attach the image so you can see it (default true)"},
           Case{3, "collection", "Collection id or name"},
           Case{3, "page", "Page number, starting at 1"},
           Case{3, "page_size", "Refs per page (default 20, max 50)"},
       }) {
    const Json& tool = catalog[c.tool];
    if (c.property) {
      EXPECT_EQ(tool["inputSchema"]["properties"][c.property]["description"], c.text) << c.property;
    } else {
      EXPECT_EQ(tool["description"], library::store::here(c.text)) << tool["name"];
    }
  }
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
