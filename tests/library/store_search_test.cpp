// Searches joined by rowid give exactly what searches joined by the rows' id text give, on libraries
// whose search rows sit elsewhere: written in another order, moved by edits of an older program,
// renumbered by VACUUM. The id-joined statements are written out here as the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "store_fixture.h"

namespace {

using namespace store_test;

struct Listed {
  std::vector<std::string> ids;
  std::int64_t total = -1;
  friend bool operator==(const Listed&, const Listed&) = default;
};

void PrintTo(const Listed& l, std::ostream* os) { *os << l.total << " " << testing::PrintToString(l.ids); }

// The list query as the id-joined statements answer it.
Listed by_id(sqlite3* db, const ListRefs& q) {
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  if (auto match = fts_query(q.q); !match.empty()) {
    conditions.emplace_back("refs.id IN (SELECT id FROM refs_fts WHERE refs_fts MATCH ?)");
    params.push_back(match);
  }
  if (!q.category.empty()) {
    conditions.emplace_back("EXISTS (SELECT 1 FROM json_each(refs.categories) WHERE lower(json_each.value) = lower(?))");
    params.push_back(q.category);
  }
  if (q.collection == "unsorted") {
    conditions.emplace_back("refs.collection_id IS NULL");
  } else if (!q.collection.empty()) {
    conditions.emplace_back("refs.collection_id = ?");
    params.push_back(q.collection);
  }
  std::string filter;
  for (std::size_t i = 0; i < conditions.size(); ++i) filter += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  auto run = [&](const std::string& sql, bool page) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int i = 1;
    for (const auto& p : params) sqlite3_bind_text(st, i++, p.c_str(), -1, SQLITE_TRANSIENT);
    if (page) {
      sqlite3_bind_int64(st, i++, std::clamp<std::int64_t>(q.limit, 1, 200));
      sqlite3_bind_int64(st, i++, std::max<std::int64_t>(q.offset, 0));
    }
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  };
  Listed l;
  l.total = std::stoll(run("SELECT count(*) FROM refs " + filter, false).at(0));
  l.ids = run("SELECT refs.id FROM refs " + filter + " ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT ? OFFSET ?",
              true);
  return l;
}

Listed through_store(Library& lib, const ListRefs& q) {
  auto r = lib.list_refs(q);
  EXPECT_TRUE(r) << r.error().error;
  Listed l;
  if (!r) return l;
  for (const auto& ref : (*r)["refs"]) l.ids.push_back(ref["id"]);
  l.total = (*r)["total"];
  return l;
}

const std::vector<ListRefs> QUERIES = {
    {},
    {.q = "hover"},
    {.q = "HOVER card"},
    {.q = "hover-card"},
    {.q = "ho"},
    {.q = "cafe"},
    {.q = "drag", .category = "drag"},
    {.q = "scroll", .collection = "c1"},
    {.q = "card", .collection = "unsorted"},
    {.q = "zzzz-nothing"},
    {.q = " ,;- "},
    {.q = "ada"},
    {.q = "example"},
    {.category = "Hover"},
    {.collection = "c2"},
    {.q = "hover", .limit = 0},
    {.q = "hover", .limit = 1000},
    {.q = "card", .limit = 3, .offset = -3},
    {.q = "card", .limit = 5, .offset = 7},
    {.q = "card", .limit = 5, .offset = 100000},
    {.q = "a", .limit = 200, .offset = 1},
};

const char* TITLES[] = {"Hover card lift",  "Scroll reveal",      "Drag handle",      "Café menu hover",
                        "Pricing card",     "Hover-card stack",   "Onboarding flow",  "Sticky header scroll",
                        "Context menu",     "Card drag and drop", "Toast feedback",   "Canvas zoom"};

// The search row rebuilt as older programs did: removed by id and written again wherever the table
// puts a new row.
void index_as_before(sqlite3* db, const std::string& id) {
  exec(db, "DELETE FROM refs_fts WHERE id = '" + id + "'");
  exec(db, "INSERT INTO refs_fts (id, title, description, notes, categories, tags, author, source) "
           "SELECT id, title, description, notes, (SELECT coalesce(group_concat(value, ' '), '') FROM "
           "json_each(categories)), (SELECT coalesce(group_concat(value, ' '), '') FROM json_each(tags)), "
           "author_name || ' ' || author_handle, source_site || ' ' || source_url FROM refs WHERE id = '" +
               id + "'");
}

// A library of `n` references written straight into the tables, with time stamps that tie in runs
// (so the rowid order decides), collections, categories and authors; the search rows are written
// as the store writes them, but in a shuffled order.
void write_shuffled(const fs::path& root, int n, unsigned seed) {
  ASSERT_TRUE(Library::open(root, std::string(BASE)));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "library.db").c_str(), &db), SQLITE_OK);
  exec(db, "BEGIN");
  exec(db, "INSERT INTO collections (id, name, created_at) VALUES ('c1', 'One', 'x'), ('c2', 'Two', 'y')");
  const char* cats[] = {"[\"Hover\"]", "[\"Scroll\",\"Drag\"]", "[]", "[\"drag\"]"};
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string id = "r" + std::to_string(1000 + i);
    ids.push_back(id);
    std::string collection = i % 3 == 0 ? "NULL" : (i % 3 == 1 ? "'c1'" : "'c2'");
    exec(db, "INSERT INTO refs (id, title, description, author_name, author_handle, source_site, source_url, "
             "categories, tags, collection_id, created_at) VALUES ('" +
                 id + "', '" + TITLES[i % 12] + " " + std::to_string(i) + "', 'a " + TITLES[(i * 5) % 12] +
                 "', 'Ada', '@ada" + std::to_string(i % 4) + "', 'example', 'https://example.com/" +
                 std::to_string(i) + "', '" + cats[i % 4] + "', '[\"tag" + std::to_string(i % 5) + "\"]', " +
                 collection + ", '2026-01-0" + std::to_string(1 + i / 7 % 9) + "T00:00:00.000Z')");
  }
  std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
  for (const auto& id : ids) index_as_before(db, id);
  // A few references without a search row, and one search row naming no reference.
  exec(db, "DELETE FROM refs_fts WHERE id IN ('r1003', 'r1010')");
  exec(db, "INSERT INTO refs_fts (id, title) VALUES ('gone', 'hover card')");
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The answers of the id-joined statements for every query, read on the file as it is.
std::vector<Listed> reference_answers(const fs::path& root) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((root / "library.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<Listed> out;
  for (const auto& q : QUERIES) out.push_back(by_id(db, q));
  sqlite3_close(db);
  return out;
}

void expect_same(Library& lib, const std::vector<Listed>& want, const char* what) {
  for (std::size_t i = 0; i < QUERIES.size(); ++i) {
    const auto& q = QUERIES[i];
    EXPECT_EQ(through_store(lib, q), want[i])
        << what << ": q=\"" << q.q << "\" category=\"" << q.category << "\" collection=\"" << q.collection
        << "\" limit=" << q.limit << " offset=" << q.offset;
  }
}

bool read_only_aligned(const fs::path& root) {
  auto ro = Library::open_to_read(root, std::string(BASE));
  EXPECT_TRUE(ro && *ro);
  auto a = (**ro).search_rows_aligned();
  EXPECT_TRUE(a);
  return a && *a;
}

// Every way of reading the library agrees with the reference answers: the read-only handle before
// any repair (by id), the read-write open that moves the rows, and the read-only handle after it.
void check_library(const fs::path& root, const std::vector<Listed>& want, bool aligned_before) {
  {
    auto ro = Library::open_to_read(root, std::string(BASE));
    ASSERT_TRUE(ro && *ro);
    EXPECT_EQ(*(**ro).search_rows_aligned(), aligned_before);
    expect_same(**ro, want, "read-only, before the read-write open");
  }
  {
    auto rw = Library::open(root, std::string(BASE));
    ASSERT_TRUE(rw) << rw.error().error;
    EXPECT_TRUE(*rw->search_rows_aligned()) << "the read-write open puts every search row in place";
    expect_same(*rw, want, "read-write, after the open");
  }
  EXPECT_TRUE(read_only_aligned(root));
  auto ro = Library::open_to_read(root, std::string(BASE));
  expect_same(**ro, want, "read-only, after the read-write open");
  EXPECT_EQ(reference_answers(root), want) << "the moved rows answer the id-joined statements alike";
}

TEST(StoreSearch, ShuffledSearchRowsGiveTheSameAnswers) {
  for (unsigned seed : {1u, 7u}) {
    TempDir dir;
    const auto root = dir.path() / "lib";
    write_shuffled(root, 90, seed);
    auto want = reference_answers(root);
    ASSERT_GT(want[1].total, 5) << "the table of queries matches something";
    check_library(root, want, /*aligned_before=*/false);
  }
}

// Written through the store, then edited the way an older program edited (each edit moves the
// search row to a new rowid), then VACUUMed into a copy.
TEST(StoreSearch, StoreWrittenEditedElsewhereAndVacuumedLibraries) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  std::vector<std::string> ids;
  {
    auto lib = Library::open(root, std::string(BASE));
    ASSERT_TRUE(lib);
    exec(lib->db(), "INSERT INTO collections (id, name, created_at) VALUES ('c1', 'One', 'x'), ('c2', 'Two', 'y')");
    for (int i = 0; i < 40; ++i) {
      auto up = lib->start_upload();
      ASSERT_TRUE(up && lib->add_piece(*up, png(4, 4)));
      std::optional<std::string> in;
      if (i % 3) in = i % 3 == 1 ? "c1" : "c2";
      auto ref = lib->finish_upload(*up, Upload{"shot.png", "image/png", std::string(TITLES[i % 12]) + " " + std::to_string(i),
                                               "", Json{{"author", {{"name", "Ada"}}}}, in});
      ASSERT_TRUE(ref) << ref.error().error;
      ids.push_back((*ref)["id"]);
    }
    for (int i = 0; i < 40; i += 3) ASSERT_TRUE(lib->update_ref(ids[i], {{"tags", {"hover", "x"}}, {"title", "card"}}));
    for (int i = 1; i < 40; i += 7) ASSERT_TRUE(lib->delete_ref(ids[i]));
    EXPECT_TRUE(*lib->search_rows_aligned()) << "the store's own writes keep every row in place";
  }
  auto want = reference_answers(root);
  ASSERT_GT(want[1].total, 0);
  EXPECT_TRUE(read_only_aligned(root));
  check_library(root, want, true);

  // An older program's edits: the search row deleted by id and written again at a new rowid.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "library.db").c_str(), &db), SQLITE_OK);
  for (int i = 2; i < 40; i += 5) {
    if (i % 7 == 1) continue;
    exec(db, "UPDATE refs SET title = 'hover moved " + std::to_string(i) + "' WHERE id = '" + ids[i] + "'");
    index_as_before(db, ids[i]);
  }
  const auto copy = dir.path() / "vacuumed";
  fs::create_directories(copy);
  exec(db, "VACUUM INTO '" + (copy / "library.db").string() + "'");
  sqlite3_close(db);
  want = reference_answers(root);
  check_library(root, want, false);

  // The copy has gaps in its rowids (deleted references), which VACUUM may close.
  want = reference_answers(copy);
  auto ro = Library::open_to_read(copy, std::string(BASE));
  expect_same(**ro, want, "vacuumed, read-only");
  check_library(copy, want, *(**ro).search_rows_aligned());
}

// Another connection writing the search rows out of place is noticed at the next search, on both
// kinds of handle, without reopening them.
TEST(StoreSearch, AnotherWriterIsNoticedOnKeptHandles) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  write_shuffled(root, 30, 3);
  auto rw = Library::open(root, std::string(BASE));
  ASSERT_TRUE(rw);
  auto ro = Library::open_to_read(root, std::string(BASE));
  ASSERT_TRUE(ro && *ro);
  EXPECT_TRUE(*rw->search_rows_aligned());
  EXPECT_TRUE(*(**ro).search_rows_aligned());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root / "library.db").c_str(), &other), SQLITE_OK);
  index_as_before(other, "r1001");
  auto want = reference_answers(root);
  EXPECT_FALSE(*rw->search_rows_aligned());
  EXPECT_FALSE(*(**ro).search_rows_aligned());
  expect_same(*rw, want, "read-write, after another writer");
  expect_same(**ro, want, "read-only, after another writer");

  // The kept read-write handle's own edits go by id while it cannot trust the rows, and stay right.
  ASSERT_TRUE(rw->update_ref("r1001", {{"title", "zebra"}}));
  ASSERT_TRUE(rw->delete_ref("r1002"));
  EXPECT_EQ(through_store(**ro, {.q = "zebra"}).ids, std::vector<std::string>{"r1001"});
  EXPECT_EQ(scalar(other, "SELECT count(*) FROM refs_fts WHERE id = 'r1002'"), 0);
  want = reference_answers(root);
  expect_same(*rw, want, "read-write, after its own edits");
  // Searched by id until the searches have cost a check, then checked and by rowid: alike.
  for (int i = 0; i < 3; ++i) expect_same(**ro, want, "read-only, after the edits");
  sqlite3_close(other);
}

// A reference edited or deleted through an aligned handle keeps one search row, at its rowid.
TEST(StoreSearch, EditsAndDeletesGoByRowid) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  write_shuffled(root, 20, 5);
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_TRUE(lib);
  ASSERT_TRUE(*lib->search_rows_aligned());
  ASSERT_TRUE(lib->update_ref("r1004", {{"title", "quokka"}}));
  ASSERT_TRUE(lib->delete_ref("r1005"));
  ASSERT_TRUE(lib->delete_collection("c1"));
  EXPECT_TRUE(*lib->search_rows_aligned());
  sqlite3* db = lib->db();
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM refs_fts WHERE id = 'r1004'"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM refs_fts f JOIN refs r ON r.rowid = f.rowid AND r.id = f.id WHERE f.id = 'r1004'"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM refs_fts WHERE id = 'r1005'"), 0);
  EXPECT_EQ(through_store(*lib, {.q = "quokka"}).ids, std::vector<std::string>{"r1004"});
  EXPECT_EQ(through_store(*lib, {.q = "card"}), by_id(db, {.q = "card"}));
}

// Two search rows naming one reference cannot both take its rowid: that library is left as it is and
// searched by id.
TEST(StoreSearch, DoubledSearchRowsAreLeftAndSearchedById) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  write_shuffled(root, 20, 9);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root / "library.db").c_str(), &db), SQLITE_OK);
    exec(db, "INSERT INTO refs_fts (id, title) VALUES ('r1000', 'wombat')");
    sqlite3_close(db);
  }
  auto want = reference_answers(root);
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_TRUE(lib);
  EXPECT_FALSE(*lib->search_rows_aligned());
  expect_same(*lib, want, "doubled rows");
  EXPECT_EQ(through_store(*lib, {.q = "wombat"}).ids, std::vector<std::string>{"r1000"});
}

}  // namespace

namespace {

// A read-only handle kept on a library whose rows stay out of place (nothing realigns them) reads
// each search row's place once per data version: every search after another connection's write,
// whichever way it goes, still gives the id-joined answers.
TEST(StoreSearch, OutOfPlaceRowsOnAKeptReadOnlyHandleFollowEveryWrite) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  write_shuffled(root, 60, 11);
  auto ro = Library::open_to_read(root, std::string(BASE));
  ASSERT_TRUE(ro && *ro);
  ASSERT_FALSE(*(**ro).search_rows_aligned());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root / "library.db").c_str(), &other), SQLITE_OK);
  const std::vector<std::string> writes = {
      // a title edit whose search row moves to a new rowid
      "UPDATE refs SET title = 'wombat hover' WHERE id = 'r1004'",
      // a new reference at a rowid whose search row another reference's row holds
      "INSERT INTO refs (id, title, created_at) VALUES ('r9000', 'hover wombat', '2026-02-01T00:00:00.000Z')",
      // a deleted reference whose search row stays behind
      "DELETE FROM refs WHERE id = 'r1010'",
      "DELETE FROM refs WHERE id = 'r1020'",
      // a reference and a search row at rowids far from all others
      "INSERT INTO refs (rowid, id, title, created_at) VALUES (5000000000000, 'r9001', 'hover far', "
      "'2026-01-05T00:00:00.000Z')",
      "INSERT INTO refs_fts (rowid, id, title) VALUES (9000000000000, 'r1030', 'wombat distant')",
  };
  for (const auto& write : writes) {
    exec(other, write);
    for (const char* id : {"r1004", "r9000", "r9001"}) {
      if (write.find(id) != std::string::npos) index_as_before(other, id);
    }
    auto want = reference_answers(root);
    for (int i = 0; i < 3; ++i) expect_same(**ro, want, write.c_str());
    EXPECT_EQ(through_store(**ro, {.q = "wombat"}), by_id(other, {.q = "wombat"})) << write;
  }
  sqlite3_close(other);
}

}  // namespace
