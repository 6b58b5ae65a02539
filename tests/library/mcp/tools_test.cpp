// The five tools on real libraries in a temporary folder, written through the store as the windowed
// program writes them, and read through the whole tool call (read-only open per call).
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/mcp/mcp.h"
#include "library/store.h"
#include "mcp_fixture.h"
#include "mcp_library.h"
#include "util/encoding.h"

namespace {

using mcp_test::call_tool;
using mcp_test::Json;
using library::store::here;
namespace fs = std::filesystem;

// The wanted text is quoted exactly as the caller sent it, spaces included; a missing or
// non-string argument shows as an empty name.
std::string no_collection(const std::string& wanted) {
  return here("No collection named \"" + wanted + "\" on this Mac.");
}

// Each test gets its own temporary home with a store open for writing, while the tool calls open
// the same folder by path. What a test saves through the store is thus read back by a separate
// open, as an agent would see it.
class Tools : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::store::Library::open(root(), mcp_test::MEDIA_BASE);
    // A failed assertion here leaves m_library empty, and GoogleTest then skips the test body, so
    // library() is not reached without a value.
    ASSERT_TRUE(opened) << opened.error().error;
    m_library.emplace(std::move(*opened));
  }

  fs::path root() const { return m_home.path() / ".sorvi"; }
  library::store::Library& library() { return *m_library; }

  Json save(mcp_test::Saved saved) { return mcp_test::save(library(), std::move(saved)); }
  // Without a collection the ref is unsorted. The picture is tiny because the tests using this
  // helper care about titles, counts and order, not about the image.
  Json image(const std::string& title, std::optional<std::string> collection = std::nullopt) {
    return save({.name = "shot.png", .mime = "image/png", .bytes = mcp_test::png(10, 10), .title = title,
                 .collection = std::move(collection)});
  }

  // A successful call: its content items.
  Json content(const std::string& tool, const Json& arguments) {
    Json result = call_tool(root(), tool, arguments);
    EXPECT_FALSE(result.contains("isError")) << result.dump();
    return result["content"];
  }
  // A successful call answering one JSON text item: that JSON.
  Json json(const std::string& tool, const Json& arguments = nullptr) {
    Json items = content(tool, arguments);
    EXPECT_EQ(items.size(), 1u) << items.dump();
    // The size check above does not stop the helper, so this guards the index into an empty array.
    if (items.empty()) return Json();
    EXPECT_EQ(items[0]["type"], "text");
    return Json::parse(items[0]["text"].get<std::string>());
  }
  // A failed call: its one error text.
  std::string error(const std::string& tool, const Json& arguments) {
    Json result = call_tool(root(), tool, arguments);
    // Indexing a missing member of a non-const Json yields null, so a call that wrongly succeeds
    // fails this comparison instead of throwing.
    EXPECT_EQ(result["isError"], true) << result.dump();
    EXPECT_EQ(result["content"].size(), 1u);
    return result["content"][0]["text"].get<std::string>();
  }

  // Declared before m_library so that it is destroyed after it: the store closes before its folder
  // goes away.
  mcp_test::TempDir m_home;
  std::optional<library::store::Library> m_library;
};

TEST(Text, IsIndentedJsonWithSortedMembers) {
  Json item = library::mcp::text(Json{{"b", 1}, {"a", Json::array()}, {"c", Json::object()}, {"d", "\xC3\xA9"}});
  EXPECT_EQ(item, library::mcp::say("{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": \"\xC3\xA9\"\n}"));
}

// Pins the fallbacks. An empty title becomes "(untitled)", an empty handle gives way to the name,
// and an empty source is left out. An empty collection name stays empty, whereas a null one
// becomes "Unsorted". Missing id, categories and mediaType appear as null, but missing notes do
// not appear at all.
TEST(Brief, SummarisesAReferenceRecord) {
  Json ref{{"id", "r1"}, {"title", ""}, {"categories", {"Hover"}}, {"mediaType", "image"}, {"collectionName", ""},
           {"author", {{"name", "Ada"}, {"handle", ""}}}, {"sourceUrl", ""}, {"notes", "n"}};
  EXPECT_EQ(library::mcp::brief(ref), (Json{{"id", "r1"}, {"title", "(untitled)"}, {"categories", {"Hover"}},
                                            {"media", "image"}, {"collection", ""}, {"author", "Ada"},
                                            {"notes", "n"}}));
  Json other{{"collectionName", nullptr}, {"author", {{"name", "Ada"}, {"handle", "@ada"}}},
             {"sourceUrl", "https://x.test/"}};
  EXPECT_EQ(library::mcp::brief(other),
            (Json{{"id", nullptr}, {"title", "(untitled)"}, {"categories", nullptr}, {"media", nullptr},
                  {"collection", "Unsorted"}, {"author", "@ada"}, {"source", "https://x.test/"}}));
}

TEST_F(Tools, SearchFindsByWordPrefixesAndSummarises) {
  Json travel = mcp_test::collection(library(), "Travel");
  Json ref = save({.name = "pricing.png",
                   .mime = "image/png",
                   .bytes = mcp_test::png(1200, 800),
                   .title = "Pricing table hover",
                   .notes = "Cards lift",
                   .link = {{"sourceUrl", "https://example.com/p"}, {"author", {{"name", "Ada"}, {"handle", "@ada"}}}},
                   .collection = travel["id"].get<std::string>()});
  image("Onboarding steps");

  // The hyphen splits the query into two words, each matched as a prefix without regard to case:
  // "PRIC" finds "Pricing" and "tab" finds "table". The onboarding ref has neither.
  Json found = json("search_refs", {{"query", "PRIC-tab"}});
  EXPECT_EQ(found["total"], 1);
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0], (Json{{"id", ref["id"]},
                                       {"title", "Pricing table hover"},
                                       {"categories", ref["categories"]},
                                       {"media", "image"},
                                       {"collection", "Travel"},
                                       {"author", "@ada"},
                                       {"source", "https://example.com/p"},
                                       {"notes", "Cards lift"}}));

  // A query of spaces filters nothing, just like an empty collection, so both refs are counted.
  EXPECT_EQ(json("search_refs", {{"query", "  "}, {"collection", ""}})["total"], 2) << "empty collection: all";
  // The collection may be given by name, trimmed and in any case, or by id as in the next check.
  EXPECT_EQ(json("search_refs", {{"collection", " TRAVEL "}})["total"], 1);
  EXPECT_EQ(json("search_refs", {{"collection", travel["id"]}})["total"], 1);
  // "Unsorted" selects the refs that have no collection; no collection of that name was made.
  Json unsorted = json("search_refs", {{"collection", "Unsorted"}});
  EXPECT_EQ(unsorted["total"], 1);
  EXPECT_EQ(unsorted["results"][0]["title"], "Onboarding steps");
  EXPECT_EQ(json("search_refs", {{"category", "hover"}})["total"], 1);
}

// Only the first words of a query are searched for: the rest cannot narrow the search, however long.
TEST_F(Tools, SearchMatchesTheFirstWordsOfALongQuery) {
  image("Pricing table hover");
  std::string words;
  // Adds one word fewer than the bound, so the next word appended is the last one searched. With a
  // bound of 4 there would be three "pric", then "tab" as the fourth and "zebra" as the fifth,
  // which is ignored.
  for (std::size_t i = 0; i + 1 < library::mcp::QUERY_WORDS; ++i) words += "pric, ";
  EXPECT_EQ(json("search_refs", {{"query", words + "tab zebra"}})["total"], 1) << "the word past the bound is not searched";
  EXPECT_EQ(content("search_refs", {{"query", words + "zebra"}}),
            Json::array({library::mcp::say(
                here("No refs on this Mac match. Try a broader query or another category."))}))
      << "the last word within the bound is";
  std::string huge;
  // Makes 80,000 words. The early "x0" matches nothing, so the answer is the usual notice, and the
  // size of the query does not turn it into an error.
  for (int i = 0; i < 40'000; ++i) huge += "hover x" + std::to_string(i) + " ";
  EXPECT_EQ(content("search_refs", {{"query", "hover " + huge}}),
            Json::array({library::mcp::say(
                here("No refs on this Mac match. Try a broader query or another category."))}));
  // Only words count: a long run of other characters does not use the bound up.
  EXPECT_EQ(json("search_refs", {{"query", "hover " + std::string(400'000, '.') + " tab"}})["total"], 1);
  // The counterpart to the check above: "zebra" after the dots does prevent a match, which shows
  // that the word there is really searched and not dropped.
  EXPECT_EQ(content("search_refs", {{"query", "hover " + std::string(400'000, '.') + " zebra"}}),
            Json::array({library::mcp::say(
                here("No refs on this Mac match. Try a broader query or another category."))}));
}

TEST_F(Tools, SearchWithoutMatchIsASuccessfulNotice) {
  image("Pricing");
  // A filter that matches nothing is a normal answer, so an agent can widen its search. Naming a
  // collection that does not exist is an error, as checked below.
  for (Json arguments : {Json{{"query", "zebra"}}, Json{{"category", "Canvas"}}}) {
    EXPECT_EQ(content("search_refs", arguments),
              Json::array({library::mcp::say(
                  here("No refs on this Mac match. Try a broader query or another category."))}));
  }
  EXPECT_EQ(error("search_refs", {{"collection", "Work"}}), no_collection("Work"));
}

TEST_F(Tools, SearchLimitIsTruncatedAndClamped) {
  // 55 is above the largest limit of 50, so the upper clamp shows in the number of results while
  // the total still reports 55.
  for (int i = 0; i < 55; ++i) image("shot " + std::to_string(i));
  struct Case {
    Json limit;
    std::size_t results;
  };
  // Numbers lose their fraction and are then held within 1 to 50: 7.9 gives 7, 50.99 gives 50, 0
  // and -5 give 1. The huge values must be clamped without an overflowing conversion. Anything
  // that is not a number, even the string "3", gives the default of 12.
  for (const auto& [limit, results] : {Case{0, 1}, Case{-5, 1}, Case{7.9, 7}, Case{1e30, 50}, Case{-1e30, 1},
                                       Case{"3", 12}, Case{nullptr, 12}, Case{true, 12}, Case{1, 1}, Case{50, 50},
                                       Case{51, 50}, Case{50.99, 50}}) {
    Json found = json("search_refs", {{"limit", limit}});
    EXPECT_EQ(found["results"].size(), results) << limit.dump();
    EXPECT_EQ(found["total"], 55) << limit.dump();
  }
  // Newest first.
  EXPECT_EQ(json("search_refs", {{"limit", 1}})["results"][0]["title"], "shot 54");
}

// Reads get_ref answers by position: item 0 is the summary as JSON text, and the picture or
// notices follow it.
class GetRef : public Tools {
 protected:
  Json items(const Json& arguments) { return content("get_ref", arguments); }
  static Json summary(const Json& items) { return Json::parse(items.at(0)["text"].get<std::string>()); }
  // Reads the stored file itself, so the attached data is compared with what is on disk. Binary
  // mode keeps the bytes unchanged, and the extra parentheses keep the line from being parsed as a
  // function declaration.
  static std::string base64_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return util::base64_encode(bytes);
  }
  // One wording covers all causes: too many bytes, a type that is not attached, and a file that
  // cannot be found.
  static constexpr const char* TOO_LARGE =
      "This image is too large or of a type that cannot be attached. Open the file above to see it.";
};

TEST_F(GetRef, OpensAnImageWithItsPicture) {
  Json ref = save({.name = "card.png",
                   .mime = "image/png",
                   .bytes = mcp_test::png(1200, 800, 3000),
                   .title = "Card",
                   .link = {{"description", "A card that lifts"}},
                   .patch = {{"tags", {"b", "a"}}}});
  std::string id = ref["id"];
  Json got = items({{"id", id}});
  ASSERT_EQ(got.size(), 2u);
  Json s = summary(got);
  // The stored file is found by the ref's id and a fixed base name; the uploaded name "card.png"
  // does not appear in the path.
  fs::path file = root() / "media" / id / "media.png";
  EXPECT_EQ(s["file"], file.string());
  // Tags keep the order they were saved in; they are not sorted.
  EXPECT_EQ(s["tags"], Json::array({"b", "a"}));
  EXPECT_EQ(s["savedAt"], ref["createdAt"]);
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the 800
  // would become part of the escape for the multiplication sign.
  EXPECT_EQ(s["size"], "1200\xC3\x97" "800");
  EXPECT_EQ(s["description"], "A card that lifts");
  EXPECT_EQ(s["title"], "Card");
  EXPECT_EQ(s["collection"], "Unsorted");
  EXPECT_EQ(got[1], (Json{{"data", base64_of(file)}, {"mimeType", "image/png"}, {"type", "image"}}));
  // Finding the prefix at position 0 is a starts-with test. Comparing Json values ignores member
  // order, so the order needs this look at the text.
  EXPECT_EQ(got[1].dump().rfind(R"({"data":)", 0), 0u) << "data, mimeType, type";

  EXPECT_EQ(items({{"id", id}, {"include_media", false}}).size(), 1u);
  // Only a literal false drops the picture. Other values, even 0, "no" and null, keep it.
  for (Json include : {Json("no"), Json(0), Json(true), Json(nullptr)}) {
    EXPECT_EQ(items({{"id", id}, {"include_media", include}}).size(), 2u) << include.dump();
  }
}

TEST_F(GetRef, LeavesOutWhatTheRecordLacks) {
  // No title is given and the file name is only punctuation, so the ref ends up untitled.
  Json ref = save({.name = "-_.png", .mime = "image/png", .bytes = mcp_test::png(3, 4)});
  Json s = summary(items({{"id", ref["id"]}}));
  EXPECT_EQ(s["title"], "(untitled)");
  EXPECT_EQ(s["size"], "3\xC3\x97" "4");
  // Fields without a value are absent rather than null or empty, so a reader can test for the key
  // alone.
  for (const char* key : {"description", "author", "source", "notes"}) EXPECT_FALSE(s.contains(key)) << key;
}

TEST_F(GetRef, TooLargeOrUnattachablePicturesGetANotice) {
  // The third argument sets the file's size. The bound is 4 MiB, 4 * 1024 * 1024 = 4,194,304
  // bytes: the edge file has exactly that many, the next one a single byte more.
  Json large = save({.name = "big.png", .mime = "image/png", .bytes = mcp_test::png(4000, 3000, 5'000'000)});
  Json limit = save({.name = "edge.png", .mime = "image/png", .bytes = mcp_test::png(1, 1, 4'194'304)});
  Json over = save({.name = "over.png", .mime = "image/png", .bytes = mcp_test::png(1, 1, 4'194'305)});
  Json avif = save({.name = "pic.avif", .mime = "image/avif", .bytes = std::string(64, 'x')});
  Json gone = image("gone");
  // Removes only the file. The record stays, so get_ref still finds the ref and must cope with a
  // missing picture.
  fs::remove(root() / "media" / gone["id"].get<std::string>() / "media.png");

  for (const Json& ref : {large, over, avif, gone}) {
    Json got = items({{"id", ref["id"]}});
    // The summary still comes first in each case, and it carries the file path that the notice
    // refers to.
    ASSERT_EQ(got.size(), 2u) << ref["title"];
    EXPECT_EQ(got[1], library::mcp::say(TOO_LARGE));
  }
  Json edge = items({{"id", limit["id"]}});
  ASSERT_EQ(edge.size(), 2u);
  EXPECT_EQ(edge[1]["type"], "image") << "exactly 4 MiB is attached";
}

// A video without a poster gives the summary and a notice; with a poster the picture sits between
// them and the notice says it is a frame. The video's own bytes are not attached in either case.
TEST_F(GetRef, VideosShowTheirPosterAndSayTheyAreVideos) {
  Json bare = save({.name = "clip.mp4", .mime = "video/mp4", .bytes = mcp_test::mp4()});
  Json posted = mcp_test::save_video(library(),
                                     {.name = "clip.mp4", .mime = "video/mp4", .bytes = mcp_test::mp4(),
                                      .link = {{"width", 640}, {"height", 360}}},
                                     mcp_test::jpeg(640, 360, 100'000));

  Json got = items({{"id", bare["id"]}});
  ASSERT_EQ(got.size(), 2u);
  // Only the second video was saved with a width and height, so the first has no size to show.
  EXPECT_FALSE(summary(got).contains("size")) << "no size known";
  EXPECT_EQ(summary(got)["media"], "video");
  EXPECT_EQ(got[1], library::mcp::say("This ref is a video (motion reference). The file above is the video itself."));

  got = items({{"id", posted["id"]}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(summary(got)["size"], "640\xC3\x97" "360");
  EXPECT_EQ(got[1]["mimeType"], "image/jpeg");
  EXPECT_EQ(got[1]["data"], base64_of(root() / "media" / posted["id"].get<std::string>() / "poster.jpg"));
  EXPECT_EQ(got[2], library::mcp::say("This ref is a video (motion reference). The image is one of its frames. "
                                      "The file above is the video itself."));
}

TEST_F(GetRef, UnknownIdsAreNotFound) {
  image("one");
  for (Json arguments : {Json{{"id", "nope"}}, Json{{"id", "../x'; DROP TABLE refs;--"}}, Json{{"id", 7}}, Json()}) {
    // Checks for an object first because indexing a null Json would turn it into an object and
    // change the arguments before the call. A missing or numeric id is reported as an empty one.
    std::string id = arguments.is_object() && arguments["id"].is_string() ? arguments["id"].get<std::string>() : "";
    EXPECT_EQ(error("get_ref", arguments), here("No ref with id " + id + " on this Mac.")) << arguments.dump();
  }
  // The id containing SQL was treated as plain text: the saved ref is still found.
  EXPECT_EQ(json("search_refs")["total"], 1);
}

TEST_F(Tools, ListCollectionsPutsUnsortedFirst) {
  // Unsorted is listed even in an empty library, under the fixed id "unsorted". The extra braces
  // make an array holding one object.
  EXPECT_EQ(json("list_collections"),
            (Json{{"collections", {{{"count", 0}, {"id", "unsorted"}, {"name", "Unsorted"}}}}}));

  Json travel = mcp_test::collection(library(), "Travel", "Trips");
  Json work = mcp_test::collection(library(), "Work");
  image("a", travel["id"].get<std::string>());
  image("b", travel["id"].get<std::string>());
  image("c");
  // Unknown arguments are ignored. Work has no description, so the key is left out, and its count
  // of 0 does not keep it off the list.
  EXPECT_EQ(json("list_collections", {{"ignored", true}}),
            (Json{{"collections",
                   {{{"count", 1}, {"id", "unsorted"}, {"name", "Unsorted"}},
                    {{"count", 2}, {"description", "Trips"}, {"id", travel["id"]}, {"name", "Travel"}},
                    {{"count", 0}, {"id", work["id"]}, {"name", "Work"}}}}}));
}

TEST_F(Tools, GetCollectionPagesThroughACollection) {
  Json travel = mcp_test::collection(library(), "Travel", "Trips");
  std::string id = travel["id"];
  for (int i = 0; i < 5; ++i) image("t" + std::to_string(i), id);
  // Lies outside Travel, so it must not raise the total of 5 below.
  image("loose");

  Json first = json("get_collection", {{"collection", id}, {"page_size", 2}});
  EXPECT_EQ(first["collection"], "Travel");
  EXPECT_EQ(first["description"], "Trips");
  EXPECT_EQ(first["total"], 5);
  // Pages round up: 5 refs at 2 a page make 3 pages, the last holding one.
  EXPECT_EQ(first["pages"], 3);
  EXPECT_EQ(first["page"], 1);
  ASSERT_EQ(first["refs"].size(), 2u);
  EXPECT_EQ(first["refs"][0]["title"], "t4");

  struct Case {
    // Kept as Json so that the table can also hold fractions, strings and null, as a caller might
    // send them.
    Json page;
    Json page_size;
    std::int64_t shown_page;
    std::size_t refs;
    std::int64_t pages;
  };
  // Page 4 lies past the end: it is echoed and has no refs, but is no error. Page 0 becomes 1, 2.5
  // becomes 2, and the string "2" falls back to page 1. A page size of 0 becomes 1, giving 5
  // pages. Pages are capped at 2147483647; at 2 a page that means skipping 4,294,967,292 refs,
  // more than 32 bits hold, and the result must still be an empty page.
  for (const auto& c : {Case{3, 2, 3, 1, 3}, Case{4, 2, 4, 0, 3}, Case{0, 2, 1, 2, 3}, Case{2.5, 2, 2, 2, 3},
                        Case{"2", 2, 1, 2, 3}, Case{1, 100, 1, 5, 1}, Case{1, 0, 1, 1, 5}, Case{1e300, 2, 2147483647, 0, 3},
                        Case{2147483647, 2, 2147483647, 0, 3}, Case{2147483648LL, 2, 2147483647, 0, 3},
                        Case{nullptr, nullptr, 1, 5, 1}}) {
    Json page = json("get_collection", {{"collection", "travel"}, {"page", c.page}, {"page_size", c.page_size}});
    EXPECT_EQ(page["page"], c.shown_page) << c.page << " " << c.page_size;
    EXPECT_EQ(page["refs"].size(), c.refs) << c.page << " " << c.page_size;
    EXPECT_EQ(page["pages"], c.pages) << c.page << " " << c.page_size;
  }
}

TEST_F(Tools, GetCollectionFindsByIdNameOrUnsorted) {
  Json travel = mcp_test::collection(library(), "travel");
  Json empty = mcp_test::collection(library(), "\xC3\x89t\xC3\xA9");  // "Été"
  image("loose");

  // Surrounding spaces and case are ignored in the request, but the answer shows the name as it
  // was saved.
  EXPECT_EQ(json("get_collection", {{"collection", "  Travel  "}})["collection"], "travel");
  EXPECT_EQ(json("get_collection", {{"collection", "\xC3\xA9T\xC3\x89"}})["collection"], "\xC3\x89t\xC3\xA9")
      << "names compare lower-cased beyond ASCII";
  EXPECT_EQ(error("get_collection", {{"collection", " " + travel["id"].get<std::string>()}}),
            no_collection(" " + travel["id"].get<std::string>()))
      << "ids are not trimmed";

  Json unsorted = json("get_collection", {{"collection", "UNSORTED"}});
  EXPECT_EQ(unsorted["collection"], "Unsorted");
  EXPECT_EQ(unsorted["total"], 1);
  ASSERT_EQ(unsorted["refs"].size(), 1u);
  // Refs have the same short form here as in search results, so the two tools can be compared
  // whole.
  EXPECT_EQ(unsorted["refs"][0], json("search_refs", {{"query", "loose"}})["results"][0]);
  EXPECT_FALSE(unsorted.contains("description"));

  // The word for unsorted refs may be in any case but is not trimmed, unlike the names of real
  // collections.
  EXPECT_EQ(error("get_collection", {{"collection", "Unsorted "}}), no_collection("Unsorted "));
  // Here a missing collection is an error, whereas search_refs takes an empty one to mean all
  // refs.
  EXPECT_EQ(error("get_collection", Json::object()), no_collection(""));
  EXPECT_EQ(error("get_collection", {{"collection", 5}}), no_collection(""));

  Json none = json("get_collection", {{"collection", empty["id"]}});
  EXPECT_EQ(none["total"], 0);
  // An empty collection still has one page, not zero.
  EXPECT_EQ(none["pages"], 1);
  EXPECT_EQ(none["refs"], Json::array());
}

TEST_F(Tools, AnIdThatIsAnotherCollectionsNameFindsTheEarlierOne) {
  Json first = mcp_test::collection(library(), "First");
  // The second collection is named with the first one's id, so the same text matches one by id and
  // the other by name.
  Json second = mcp_test::collection(library(), first["id"].get<std::string>());
  image("in second", second["id"].get<std::string>());
  EXPECT_EQ(json("get_collection", {{"collection", first["id"]}})["collection"], "First");
}

TEST_F(Tools, ListCategoriesGivesTheStoresCounts) {
  save({.name = "a.png", .mime = "image/png", .bytes = mcp_test::png(1, 1), .title = "a",
        .patch = {{"categories", {"Hover", "Drag"}}}});
  save({.name = "b.png", .mime = "image/png", .bytes = mcp_test::png(1, 1), .title = "b",
        .patch = {{"categories", {"Hover"}}}});
  Json counts = json("list_categories", {{"ignored", 1}});
  // Compared with the store's own answer, so the tool must pass the counts on unchanged.
  EXPECT_EQ(counts, *library().categories());
  // All twelve categories are listed although the two refs use only Hover and Drag, so unused ones
  // are included.
  ASSERT_EQ(counts["categories"].size(), 12u);
  EXPECT_EQ(counts["categories"][0], (Json{{"count", 2}, {"name", "Hover"}}));
}

// Sets the database's user version behind the store's back.
void set_user_version(const fs::path& db, int version) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
}

TEST(Versions, ALibraryOfAnotherVersionIsAToolError) {
  mcp_test::TempDir home;
  fs::path root = home.path() / ".sorvi";
  // The opened library is a temporary and closes at the end of this statement, before the next
  // line changes its file.
  ASSERT_TRUE(library::store::Library::open(root, mcp_test::MEDIA_BASE));
  set_user_version(root / "library.db", 2);
  for (const char* tool : {"search_refs", "list_categories"}) {
    Json result = call_tool(root, tool);
    EXPECT_EQ(result, (Json{{"content", {library::mcp::say(here("The library on this Mac is from another version of "
                                                                 "sorvi. Open the sorvi app once, then restart this "
                                                                 "agent."))}},
                            {"isError", true}}));
  }
}

TEST(Versions, ADatabaseNeverSetUpIsTheEmptyLibrary) {
  mcp_test::TempDir home;
  fs::path root = home.path() / ".sorvi";
  fs::create_directories(root);
  // 0 is the version SQLite gives a new database, so this is a file in which the store has not
  // made its tables. The folder is created by hand because the store is not opened here.
  set_user_version(root / "library.db", 0);
  Json result = call_tool(root, "search_refs");
  EXPECT_FALSE(result.contains("isError"));
  // Only the start of the text is checked, so the advice after it may change freely.
  EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind(here("The library on this Mac is empty."), 0), 0u);
}

TEST_F(Tools, NeverWritesTheLibrary) {
  Json ref = image("keep");
  // Closes the writer before the first time stamp, so that nothing it writes on closing counts
  // against the tools. From here on library(), save and image must not be used; the tool calls
  // need only root().
  m_library.reset();
  auto stamp = [&] { return fs::last_write_time(root() / "library.db"); };
  auto before = stamp();
  for (const char* tool : {"search_refs", "get_ref", "list_collections", "get_collection", "list_categories"}) {
    // One set of arguments serves all five tools: get_ref takes the id, the collection tools the
    // name, and each ignores what it does not use.
    call_tool(root(), tool, {{"id", ref["id"]}, {"collection", "unsorted"}});
  }
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(json("search_refs")["total"], 1);
}

}  // namespace
