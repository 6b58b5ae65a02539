// Records and queries on a real library folder.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace store_test;

// Adds direct row access to the fixture, so tests can choose time stamps, paths and damaged values
// that an upload would not give them.
class StoreQuery : public LibraryTest {
 protected:
  // A row written directly, with its search row, for cases the store itself never writes.
  void insert(const std::string& id, const std::string& columns = "", const std::string& values = "",
              const std::string& created = "2026-01-01T00:00:00.000Z", bool search = true) {
    // Column names and values are pasted in as SQL, so a text value needs its own quotes, and an
    // expression such as CAST(300 AS REAL) works too. An empty list leaves those columns to their
    // defaults.
    exec(db(), "INSERT INTO refs (id, created_at" + (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + id +
                   "', '" + created + "'" + (values.empty() ? "" : ", " + values) + ")");
    // Without a search row the record can still be fetched and listed but is not there for text
    // searches. Pass false when categories or tags hold damaged JSON, as indexing such a row
    // fails.
    if (search) {
      ASSERT_TRUE(index(db(), id));
    }
  }
  // Returns the ids in listing order, so one comparison checks both which rows match and how they
  // are sorted.
  std::vector<std::string> ids(const ListRefs& q) {
    auto r = lib->list_refs(q);
    EXPECT_TRUE(r) << r.error().error;
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the function, so a failed listing must be kept from being
    // dereferenced here.
    if (r) {
      for (const auto& ref : (*r)["refs"]) out.push_back(ref["id"]);
    }
    return out;
  }
  std::int64_t total(const ListRefs& q) { return (*lib->list_refs(q))["total"]; }
};

TEST_F(StoreQuery, RefRecordShape) {
  exec(db(), "INSERT INTO collections (id, name, created_at) VALUES ('c1', 'Motion', 'now')");
  // Fills every column that feeds the record. The title keeps its outer blanks to show that
  // reading does not trim.
  insert("r1",
         "title, description, notes, source_url, source_site, author_name, author_handle, author_url, author_avatar,"
         " media_type, media_path, poster_path, width, height, categories, tags, collection_id, cloud_id",
         "' T ', 'D', 'N', 'https://s', 'site', 'An', 'ah', 'https://a', 'https://av', 'video', 'r1/media.mp4',"
         " 'r1/poster.png', 640, 360, '[\"Hover\"]', '[\"t\"]', 'c1', 'cloud-1'");
  auto r = lib->get_ref("r1");
  ASSERT_TRUE(r) << r.error().error;
  const Json want = {
      {"id", "r1"},
      {"title", " T "},
      {"description", "D"},
      {"notes", "N"},
      {"sourceUrl", "https://s"},
      {"sourceSite", "site"},
      {"author", {{"name", "An"}, {"handle", "ah"}, {"url", "https://a"}, {"avatar", "https://av"}}},
      {"mediaType", "video"},
      {"mediaUrl", "https://sorvi-media.test/r1/media.mp4"},
      {"posterUrl", "https://sorvi-media.test/r1/poster.png"},
      {"width", 640},
      {"height", 360},
      {"categories", {"Hover"}},
      {"tags", {"t"}},
      {"collectionId", "c1"},
      {"collectionName", "Motion"},
      {"isPublic", false},
      {"workspaceId", "local"},
      {"createdBy", nullptr},
      {"curator", nullptr},
      {"publishedAt", nullptr},
      {"shareCode", nullptr},
      {"cloudId", "cloud-1"},
      {"createdAt", "2026-01-01T00:00:00.000Z"},
  };
  // Comparing the whole object also catches a key that is missing or was added, which checks on
  // single keys would let through.
  EXPECT_EQ(*r, want);
  // Keys come out sorted.
  EXPECT_TRUE(r->dump().starts_with(R"({"author":{"avatar")")) << r->dump();
}

TEST_F(StoreQuery, RefRecordDefaultsAndDamage) {
  // Damaged JSON also fails the search row's json_each, so this row has none.
  insert("r2", "categories, tags", "'[\"Hover\",', '{\"a\":1} x'", "2026-01-01T00:00:00.000Z", false);
  auto r = lib->get_ref("r2");
  ASSERT_TRUE(r);
  // Damaged JSON in a row costs only that field: the record still loads, with an empty array in
  // its place.
  EXPECT_EQ((*r)["categories"], Json::array());
  EXPECT_EQ((*r)["tags"], Json::array());
  EXPECT_EQ((*r)["width"], nullptr);
  EXPECT_EQ((*r)["height"], nullptr);
  // A missing path gives an empty URL, not the base address with a bare slash. Missing sizes,
  // cloud id and collection give null instead.
  EXPECT_EQ((*r)["posterUrl"], "");
  EXPECT_EQ((*r)["mediaUrl"], "");
  EXPECT_EQ((*r)["cloudId"], nullptr);
  EXPECT_EQ((*r)["collectionId"], nullptr);
  EXPECT_EQ((*r)["collectionName"], nullptr);
  EXPECT_EQ((*r)["mediaType"], "image");
  // Any valid JSON is passed through.
  insert("r3", "tags", "'{\"k\":[1,2]}'");
  // Only validity is tested, not the shape, so an object in the tags column comes back as an
  // object.
  EXPECT_EQ((*lib->get_ref("r3"))["tags"], (Json{{"k", {1, 2}}}));
}

// Each text either parses as one complete JSON value or counts as an empty array. The NUL cases
// depend on the stored length: read as a C string, the text would end right after the closing
// bracket and wrongly pass as valid.
TEST_F(StoreQuery, JsonColumnsMustBeOneWholeValue) {
  struct Case {
    const char* what;
    std::string sql;  // the stored categories text, as an SQL expression
    Json want;
  } cases[] = {
      {"array", "'[\"Hover\"]'", {"Hover"}},
      {"blanks around", "' [\"Hover\"] '", {"Hover"}},
      {"trailing text", "'[\"Hover\"] x'", Json::array()},
      {"a NUL byte, then text", "CAST('[\"Hover\"]' || char(0) || 'x' AS TEXT)", Json::array()},
      {"a trailing NUL byte", "CAST('[\"Hover\"]' || char(0) AS TEXT)", Json::array()},
      {"a byte order mark first", "char(65279) || '[\"Hover\"]'", Json::array()},
      {"empty", "''", Json::array()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = "j" + std::to_string(n++);
    // No search row here, since several of these texts would already fail while being indexed.
    insert(id, "categories", c.sql, "2026-01-01T00:00:00.000Z", false);
    auto r = lib->get_ref(id);
    ASSERT_TRUE(r) << c.what << ": " << r.error().error;
    EXPECT_EQ((*r)["categories"], c.want) << c.what;
  }
}

TEST_F(StoreQuery, SizeColumnsReadAsIntegers) {
  // Rows another program may have written: a fraction counts by its integer part; text and bytes
  // stay unreadable, and fail the listing that holds them (so those cases come last).
  struct Case {
    const char* what;
    std::string width, height;  // SQL expressions
    // An optional that holds a JSON null differs from an empty one: the first expects a readable
    // NULL column, the second expects the read to fail.
    std::optional<Json> want_width, want_height;  // none: the row cannot be read
  } cases[] = {
      {"integers", "640", "480", 640, 480},
      {"fractions", "640.75", "479.5", 640, 479},
      {"below one", "0.9", "-2.5", 0, -2},
      {"a whole real", "CAST(300 AS REAL)", "NULL", 300, nullptr},
      {"beyond 64 bits", "1e300", "-1e300", INT64_MAX, INT64_MIN},
      {"text", "'wide'", "480", std::nullopt, std::nullopt},
      {"bytes", "640", "X'00ff'", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = "s" + std::to_string(n++);
    insert(id, "width, height", c.width + ", " + c.height);
    auto r = lib->get_ref(id);
    // Rows pile up over the loop, so this listing covers every case so far. From the first
    // unreadable row on, it has to fail.
    auto listed = lib->list_refs({});
    if (c.want_width) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().error;
      EXPECT_EQ((*r)["width"], *c.want_width) << c.what;
      // Fractions are cut towards zero, so -2.5 gives -2 and 0.9 gives 0. Values beyond 64 bits
      // stop at the nearest limit: 1e300 gives INT64_MAX.
      EXPECT_EQ((*r)["height"], *c.want_height) << c.what;
      ASSERT_TRUE(listed) << c.what << ": " << listed.error().error;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().status, 500);
      // The message has to name the column at fault: the text case spoils the width, the bytes
      // case the height.
      EXPECT_NE(r.error().error.find(c.what == std::string("text") ? "width" : "height"), std::string::npos)
          << r.error().error;
      ASSERT_FALSE(listed) << c.what;
      EXPECT_EQ(listed.error().status, 500);
    }
  }
}

// Checks which file stands for a record. A video shows its poster if it has one, and then isVideo
// is false because the URL is a picture, though mediaType stays "video". A video without a poster
// shows itself with isVideo true. An image shows its own file even when a poster exists.
TEST_F(StoreQuery, Covers) {
  exec(db(), "INSERT INTO collections (id, name, created_at) VALUES ('c', 'C', 'now')");
  insert("video-poster", "media_type, media_path, poster_path", "'video', 'v/media.mp4', 'v/poster.jpg'",
         "2026-01-05T00:00:00.000Z");
  insert("video-bare", "media_type, media_path", "'video', 'w/media.mp4'", "2026-01-04T00:00:00.000Z");
  insert("image-poster", "media_path, poster_path", "'i/media.png', 'i/poster.jpg'", "2026-01-03T00:00:00.000Z");
  // The first argument is a piece of SQL condition and the second the value for its placeholder;
  // this condition has none, hence nullopt.
  auto covers = lib->covers("collection_id IS NULL", std::nullopt);
  ASSERT_TRUE(covers) << covers.error().error;
  const Json want = Json::array({
      {{"mediaType", "video"}, {"url", "https://sorvi-media.test/v/poster.jpg"}, {"isVideo", false}},
      {{"mediaType", "video"}, {"url", "https://sorvi-media.test/w/media.mp4"}, {"isVideo", true}},
      {{"mediaType", "image"}, {"url", "https://sorvi-media.test/i/media.png"}, {"isVideo", false}},
  });
  EXPECT_EQ(*covers, want);

  // Five in a collection give the three newest; equal time stamps come newest-inserted first.
  for (int i = 0; i < 5; ++i) {
    // c0, c1 and c2 share the February stamp while c3 and c4 are from January. The three newest
    // are therefore c2, c1, c0, with the tie settled by insertion order.
    insert("c" + std::to_string(i), "collection_id, media_path", "'c', 'c" + std::to_string(i) + "/media.png'",
           i < 3 ? "2026-02-01T00:00:00.000Z" : "2026-01-01T00:00:00.000Z");
  }
  auto in_c = lib->covers("collection_id = ?", "c");
  ASSERT_TRUE(in_c);
  std::vector<std::string> urls;
  for (const auto& c : *in_c) urls.push_back(c["url"]);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://sorvi-media.test/c2/media.png", "https://sorvi-media.test/c1/media.png",
                                            "https://sorvi-media.test/c0/media.png"}));
}

TEST_F(StoreQuery, SearchFiltersAndPages) {
  exec(db(), "INSERT INTO collections (id, name, created_at) VALUES ('col', 'C', 'now')");
  // Each row matches through a different column: a by title and category, b by notes and
  // collection, c by accented text, author and site.
  insert("a", "title, categories", "'Dropdown Menubar', '[\"Menus\"]'", "2026-01-03T00:00:00.000Z");
  insert("b", "title, notes, categories, collection_id", "'Sticky header', 'scrolling MENUS', '[\"scroll\"]', 'col'",
         "2026-01-02T00:00:00.000Z");
  insert("c", "title, author_name, source_site", "'Café loader', 'Zoë', 'dribbble'", "2026-01-01T00:00:00.000Z");

  EXPECT_EQ(ids({}), (std::vector<std::string>{"a", "b", "c"}));
  // Nothing in this text is a word, so it counts as no search and lists everything, not as a
  // search that finds nothing.
  EXPECT_EQ(ids({.q = "  ,;!  \"*\" "}), (std::vector<std::string>{"a", "b", "c"}));
  // Two prefix phrases that must both match, whatever the case.
  EXPECT_EQ(ids({.q = "DROP-menu"}), (std::vector<std::string>{"a"}));
  // Matches the start of words in any indexed column: "Menubar" in a's title and "MENUS" in b's
  // notes.
  EXPECT_EQ(ids({.q = "menu"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids({.q = "cafe"}), (std::vector<std::string>{"c"}));  // diacritics removed
  // The two words may sit in different columns: one is the author's name, the other the site.
  EXPECT_EQ(ids({.q = "zoe dribbble"}), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids({.q = "sticky nothing"}), (std::vector<std::string>{}));
  // Search text that is FTS5 syntax is only ever words.
  EXPECT_EQ(ids({.q = "title:sticky OR NEAR(\"x\""}), (std::vector<std::string>{}));
  EXPECT_EQ(ids({.q = "' OR 1=1 --"}), (std::vector<std::string>{}));

  // A category must match as a whole name, ignoring case. Row b has MENUS only in its notes and so
  // stays out, unlike in the text search.
  EXPECT_EQ(ids({.category = "menus"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids({.category = "SCROLL"}), (std::vector<std::string>{"b"}));
  // The leading blank is not trimmed, so this names a category that no row has.
  EXPECT_EQ(ids({.category = " Scroll"}), (std::vector<std::string>{}));

  // "unsorted" is a reserved word for rows without a collection.
  EXPECT_EQ(ids({.collection = "unsorted"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids({.collection = "col"}), (std::vector<std::string>{"b"}));
  // The reserved word is case-sensitive: "Unsorted" is looked up as an id. An unknown id is an
  // error and not an empty page, so a caller can tell a missing collection from an empty one.
  for (auto bad : {"Unsorted", "missing", "' OR 1=1 --"}) {
    auto r = lib->list_refs({.collection = bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{404, "Not found"}));
  }
  EXPECT_EQ(ids({.q = "menu", .collection = "unsorted"}), (std::vector<std::string>{"a"}));

  // Limit and offset bounds; the total ignores them.
  EXPECT_EQ(ids({.limit = 0}).size(), 1u);
  EXPECT_EQ(ids({.limit = -5}).size(), 1u);
  // A negative offset counts as 0, so the page starts at a.
  EXPECT_EQ(ids({.limit = 2, .offset = -3}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids({.limit = 2, .offset = 2}), (std::vector<std::string>{"c"}));
  // One row fits on this page, yet the total still counts all three. It follows the filters,
  // though: the next lines give 2 for "menu" and 1 once the collection is added.
  EXPECT_EQ(total({.limit = 1, .offset = 2}), 3);
  EXPECT_EQ(total({.q = "menu", .limit = 1}), 2);
  EXPECT_EQ(total({.q = "menu", .collection = "col"}), 1);
}

TEST_F(StoreQuery, PageSizeIsCappedAt200) {
  // One recursive statement makes 250 rows, enough to pass the cap of 200. They get no search
  // rows, which a listing without search text does not need.
  exec(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
             "INSERT INTO refs (id, created_at) SELECT 'r' || i, 'now' FROM n");
  auto r = lib->list_refs({.limit = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["refs"].size(), 200u);
  // The cap cuts the page and not the total, so a caller can see that 50 rows remain.
  EXPECT_EQ((*r)["total"], 250);
}

// Rows with the same stamp need a second sort key, or their order could change between pages and a
// row be shown twice or skipped.
TEST_F(StoreQuery, EqualTimeStampsComeNewestInsertedFirst) {
  insert("first", "", "", "2026-01-01T00:00:00.000Z");
  insert("second", "", "", "2026-01-01T00:00:00.000Z");
  insert("older", "", "", "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(ids({}), (std::vector<std::string>{"second", "first", "older"}));
}

TEST_F(StoreQuery, GetRefFilesAndMediaFile) {
  // Paths are stored relative to the media folder; files_of and media_file put the root and
  // "media" in front.
  insert("p", "media_path, poster_path", "'p/media.mp4', 'p/poster.jpg'");
  insert("n", "media_path", "'n/media.png'");
  EXPECT_EQ(lib->get_ref("missing").error(), (Error{404, "Not found"}));
  auto with = lib->files_of("p");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->media, root() / "media" / "p/media.mp4");
  EXPECT_EQ(with->poster, root() / "media" / "p/poster.jpg");
  auto without = lib->files_of("n");
  ASSERT_TRUE(without);
  // A row without a poster gives no path at all. Joining the empty text would name the media
  // folder itself.
  EXPECT_EQ(without->poster, std::nullopt);
  EXPECT_EQ(lib->files_of("missing").error(), (Error{404, "Not found"}));
  EXPECT_EQ(*lib->media_file("n"), root() / "media" / "n/media.png");
  EXPECT_EQ(lib->media_file("missing").error(), (Error{404, "Not found"}));
}

TEST_F(StoreQuery, CategoriesAndUsage) {
  auto empty = lib->categories();
  ASSERT_TRUE(empty);
  // The list of twelve names is fixed and comes back whole even for an empty library, each with a
  // count of 0.
  ASSERT_EQ((*empty)["categories"].size(), 12u);
  for (const auto& c : (*empty)["categories"]) EXPECT_EQ(c["count"], 0);
  EXPECT_EQ((*empty)["categories"][0], (Json{{"count", 0}, {"name", "Hover"}}));
  auto u = lib->usage();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->refs, 0);
  // A plain SQL sum over no rows is NULL, so an empty library has to be reported as 0 explicitly.
  EXPECT_EQ(u->bytes, 0);

  insert("a", "categories, bytes", "'[\"Hover\",\"Data\"]', 100");
  // Counting is exact, unlike the category filter of list_refs, which ignores case: "hover" adds
  // nothing to Hover, and "Unknown" gets no entry of its own. Hover therefore ends at 2, one from
  // each row.
  insert("b", "categories, bytes", "'[\"Hover\",\"hover\",\"Unknown\"]', 50");
  auto c = lib->categories();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["categories"][0]["count"], 2);   // Hover; "hover" is not counted
  EXPECT_EQ((*c)["categories"][11]["count"], 1);  // Data
  EXPECT_EQ((*c)["categories"][11]["name"], "Data");
  u = lib->usage();
  EXPECT_EQ(u->refs, 2);
  // 100 + 50, summed from the bytes column; no media files exist for these rows.
  EXPECT_EQ(u->bytes, 150);

  // Unlike get_ref, which replaces damaged JSON with an empty array, queries that look inside the
  // categories of many rows fail as a whole on one bad row.
  insert("bad", "categories", "'not json'", "2026-01-01T00:00:00.000Z", false);
  EXPECT_EQ(lib->categories().error().status, 500);
  EXPECT_EQ(lib->list_refs({.category = "Hover"}).error().status, 500);
}

TEST_F(StoreQuery, Collections) {
  auto none = lib->list_collections();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Json{{"collections", Json::array()}, {"unsortedCount", 0}, {"unsortedCovers", Json::array()}}));

  // Inserted out of order on purpose. Position decides first, so First with 0 leads; Early and
  // Late share 1 and fall back to the creation date, January before February.
  exec(db(), "INSERT INTO collections (id, name, description, position, created_at) VALUES "
             "('late', 'Late', '', 1, '2026-02-01'), ('early', 'Early', 'd', 1, '2026-01-01'), "
             "('first', 'First', '', 0, '2026-03-01')");
  // Both rows take the default time stamp, so the later insert, the image, comes first among the
  // covers of "early".
  insert("v", "media_type, media_path, collection_id", "'video', 'v/media.mp4', 'early'");
  insert("i", "media_path, collection_id", "'i/media.png', 'early'");
  insert("u", "media_path", "'u/media.png'");
  auto list = lib->list_collections();
  ASSERT_TRUE(list) << list.error().error;
  const auto& cs = (*list)["collections"];
  // Fatal on purpose, since the lines below index into the array.
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0]["id"], "first");
  EXPECT_EQ(cs[1]["id"], "early");
  EXPECT_EQ(cs[2]["id"], "late");
  EXPECT_EQ(cs[1], (Json{{"id", "early"},
                         {"name", "Early"},
                         {"description", "d"},
                         {"createdAt", "2026-01-01"},
                         {"workspaceId", "local"},
                         {"count", 2},
                         {"covers",
                          {{{"mediaType", "image"}, {"url", "https://sorvi-media.test/i/media.png"}, {"isVideo", false}},
                           {{"mediaType", "video"}, {"url", "https://sorvi-media.test/v/media.mp4"}, {"isVideo", true}}}}}));
  // A collection without any references is still listed, with a count of 0.
  EXPECT_EQ(cs[0]["count"], 0);
  // Only u has no collection. Its cover is reported apart from the list, as unsorted rows have no
  // collection entry to carry it.
  EXPECT_EQ((*list)["unsortedCount"], 1);
  EXPECT_EQ((*list)["unsortedCovers"].size(), 1u);

  EXPECT_EQ((*lib->collection("late"))["name"], "Late");
  EXPECT_EQ(lib->collection("nope").error(), (Error{404, "Not found"}));
}

}  // namespace
