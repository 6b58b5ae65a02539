// The catalog of "tools/list": names, titles, descriptions, input schemas and hints of the five tools.
#include "library/categories.h"
#include "library/mcp/mcp.h"

namespace library::mcp {

namespace {

// No default or range is stated in a machine-readable way here: limits such as "max 50" stand only
// in the description text, and the tools clamp the value themselves.
Json property(std::string_view type, std::string_view description) {
  return Json{{"description", description}, {"type", type}};
}

// With no "required" list every argument is optional. A tool without arguments passes an empty
// object and still gets "properties": {}.
Json schema(Json properties) { return Json{{"properties", std::move(properties)}, {"type", "object"}}; }

// The name is wrapped in an array because a JSON schema wants a list there: ["id"], not "id".
Json schema(Json properties, std::string_view required) {
  Json s = schema(std::move(properties));
  s["required"] = Json::array({required});
  return s;
}

// The same hints go out for all five tools, which holds because each of them only reads; a tool
// that writes would need hints of its own.
Json tool(std::string_view name, std::string_view title, std::string_view description, Json input) {
  return Json{{"annotations", {{"destructiveHint", false}, {"openWorldHint", false}, {"readOnlyHint", true}}},
              {"description", store::here(description)},
              {"inputSchema", std::move(input)},
              {"name", name},
              {"title", title}};
}

}  // namespace

// Session::call compares names exactly with its own table, so a tool named only here would be
// answered with "Unknown tool". The argument names must likewise match those read in the tools: a
// number under another name silently gives the default.
Json tools() {
  Json category = property("string", "Interaction category filter");
  // Filled from categories::names(), so the values offered follow that list.
  category["enum"] = Json::array();
  for (auto name : categories::names()) category["enum"].push_back(name);

  // The defaults and maxima in these texts repeat the numbers passed to number_arg (12 and 50 for
  // limit, 20 and 50 for page_size); change both together.
  return Json::array({
      tool("search_refs", "Search saved refs",
           "Search the UI / interaction / motion references the user keeps on this Mac. Use before "
           "building a screen to match the user's taste. Matches title, notes, tags, author, source and "
           "interaction category.",
           schema({
               {"query", property("string",
                                  "What the ref shows or does, e.g. \"pricing table\", \"hover card\", "
                                  "\"onboarding\"")},
               {"category", std::move(category)},
               {"collection",
                property("string", "Collection name or id to search within; \"Unsorted\" works")},
               {"limit", property("number", "Max results (default 12, max 50)")},
           })),
      tool("get_ref", "Open a ref",
           "Open one ref: returns its metadata (title, notes, categories), the path of its file on this "
           "Mac, and the image itself (or the video poster) so you can look at it.",
           schema(
               {
                   {"id", {{"type", "string"}}},
                   {"include_media",
                    property("boolean", "Attach the image so you can see it (default true)")},
               },
               "id")),
      tool("list_collections", "List collections",
           "List the collections on this Mac with how many refs each holds.", schema(Json::object())),
      tool("get_collection", "Read a collection",
           "Read one collection page by page. Pass a collection id or its name; use \"Unsorted\" for "
           "refs without a collection.",
           schema(
               {
                   {"collection", property("string", "Collection id or name")},
                   {"page", property("number", "Page number, starting at 1")},
                   {"page_size", property("number", "Refs per page (default 20, max 50)")},
               },
               "collection")),
      tool("list_categories", "List categories",
           "List the interaction categories (Hover, Scroll, Drag, \xE2\x80\xA6) with ref counts.",
           schema(Json::object())),
  });
}

}  // namespace library::mcp
