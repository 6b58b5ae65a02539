// Opening a library folder read-write and read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_fixture.h"

namespace {

using namespace store_test;

// Creates library.db with just the given SQL, or runs the SQL on the file already there. Called
// before an open it plants a state; called between two opens it repairs one.
void make_db(const fs::path& root, const std::string& sql) {
  fs::create_directories(root);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "library.db").c_str(), &db), SQLITE_OK);
  exec(db, sql);
  sqlite3_close(db);
}

// Reads the version through its own read-only connection, because after a refused open there is no
// library to ask. Read-only also means a missing file is reported and not created.
std::int64_t version_of(const fs::path& root) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((root / "library.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto v = scalar(db, "PRAGMA user_version");
  sqlite3_close(db);
  return v;
}

TEST(StoreOpen, FreshFolderGetsLayoutAndSchema) {
  TempDir dir;
  // None of the three nested folders is made here, so open has to create the parents as well.
  const auto root = dir.path() / "a" / "b" / ".sorvi";
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_TRUE(lib) << lib.error().error;
  EXPECT_TRUE(fs::is_directory(root / "media"));
  EXPECT_TRUE(fs::is_directory(root / "tmp"));
  EXPECT_TRUE(fs::is_regular_file(root / "library.db"));
  EXPECT_EQ(lib->root(), root);
  auto* db = lib->db();
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
  for (auto name : {"collections", "refs", "refs_collection", "refs_created", "refs_fts"}) {
    EXPECT_EQ(scalar(db, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + name + "'"), 1) << name;
  }
  // Defaults of the columns that inserts leave out.
  exec(db, "INSERT INTO refs (id, created_at) VALUES ('r', 'now')");
  // In SQLite one NULL makes the whole concatenation NULL, so a single comparison covers all five
  // defaults: "image", "[]", "[]", an empty cloud_id and 0 bytes.
  EXPECT_EQ(text_of(db, "SELECT media_type || categories || tags || cloud_id || bytes FROM refs"), "image[][]0");
}

TEST(StoreOpen, ExistingLibraryKeepsDataAndEmptiesTmp) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  {
    // The inner scope ends this library before the folder is opened a second time, so the row has
    // to come from disk.
    auto lib = Library::open(root, std::string(BASE));
    ASSERT_TRUE(lib);
    exec(lib->db(), "INSERT INTO collections (id, name, created_at) VALUES ('c', 'Kept', 'now')");
  }
  // Nested folders show that tmp is emptied recursively, while the file put under media has to
  // survive the same open.
  fs::create_directories(root / "tmp" / "deep" / "er");
  write_file(root / "tmp" / "upload", bytes("x"));
  write_file(root / "tmp" / "deep" / "er" / "f", bytes("y"));
  fs::create_directories(root / "media" / "r1");
  write_file(root / "media" / "r1" / "media.png", png(1, 1));

  auto lib = Library::open(root, std::string(BASE));
  ASSERT_TRUE(lib) << lib.error().error;
  EXPECT_TRUE(fs::is_directory(root / "tmp"));
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_TRUE(fs::exists(root / "media" / "r1" / "media.png"));
  EXPECT_EQ(scalar(lib->db(), "SELECT count(*) FROM collections"), 1);
}

TEST(StoreOpen, NewerLibraryIsRefusedAndLeftAlone) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  // The schema made by open has version 1, so 2 is the smallest version that counts as newer.
  make_db(root, "PRAGMA user_version = 2");
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), (Error{409, "This library was made by a newer sorvi. Update the app to open it."}));
  // Refusal must not rewrite the file: the version is read again from disk, not from the failed
  // open.
  EXPECT_EQ(version_of(root), 2);
}

// Version 0 gets the schema and anything above 1 is refused. A negative number falls in neither
// group: the open succeeds, creates no tables and keeps the -1.
TEST(StoreOpen, NegativeVersionOpensUnchanged) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  make_db(root, "PRAGMA user_version = -1");
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_TRUE(lib) << lib.error().error;
  EXPECT_EQ(scalar(lib->db(), "PRAGMA user_version"), -1);
  EXPECT_EQ(scalar(lib->db(), "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(StoreOpen, FailedSchemaCreationIsRetried) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  // A stray table of the same name makes the schema batch fail.
  make_db(root, "CREATE TABLE refs_fts (x)");
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().status, 500);
  EXPECT_TRUE(lib.error().error.starts_with("The library on this computer could not be read: ")) << lib.error().error;
  // A version still at 0 is what lets the next open try the schema again. Were it raised before
  // the batch succeeded, the library would pass for complete with tables missing.
  EXPECT_EQ(version_of(root), 0);
  make_db(root, "DROP TABLE refs_fts");
  auto again = Library::open(root, std::string(BASE));
  ASSERT_TRUE(again) << again.error().error;
  EXPECT_EQ(scalar(again->db(), "PRAGMA user_version"), 1);
}

TEST(StoreOpen, FolderThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  // A plain file where the root folder should be makes creating the folder fail, which gives a
  // different message from a database that cannot be read.
  write_file(dir.path() / "file", bytes("x"));
  auto lib = Library::open(dir.path() / "file", std::string(BASE));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().status, 500);
  EXPECT_TRUE(lib.error().error.starts_with("The library folder could not be used: ")) << lib.error().error;
}

// Something else in the database's place is refused at once by both opens; a pipe would hold
// the first read for as long as nobody writes to it.
TEST(StoreOpen, NoRegularFileInTheDatabasesPlaceIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"folder", [](const fs::path& f) { fs::create_directories(f); }},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures inside the loop, which otherwise would not tell folder from
    // pipe.
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.path() / ".sorvi";
    fs::create_directories(root);
    c.make(root / "library.db");
    auto lib = Library::open(root, std::string(BASE));
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().status, 500);
    EXPECT_NE(lib.error().error.find("library.db is not a regular file"), std::string::npos) << lib.error().error;
    auto read = Library::open_to_read(root, std::string(BASE));
    ASSERT_TRUE(read) << read.error().error;
    // Two layers are checked: the call succeeded, but the optional inside is empty. For a reader
    // this state means "no library", whereas the read-write open reports it as an error.
    EXPECT_FALSE(*read) << "no library to read";
  }
}

// Walks through the three outcomes of a read-only open: success with an empty optional when there
// is no library, an error when the version is too new, and success holding a library.
TEST(StoreOpenToRead, Outcomes) {
  TempDir dir;
  {
    // No library: nothing is created.
    auto r = Library::open_to_read(dir.path() / "none", std::string(BASE));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(dir.path() / "none"));
  }
  {
    // A database at version 0 has no finished schema, so it counts as no library even though it
    // holds a table.
    make_db(dir.path() / "v0", "CREATE TABLE t (x)");
    auto r = Library::open_to_read(dir.path() / "v0", std::string(BASE));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    make_db(dir.path() / "v2", "PRAGMA user_version = 2");
    auto r = Library::open_to_read(dir.path() / "v2", std::string(BASE));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{409,
                                "The library on this computer is from another version of sorvi. Open the sorvi app "
                                "once, then restart this agent."}));
  }
  {
    // A real library reads, and refuses every write.
    const auto root = dir.path() / "v1";
    // The library is a temporary that ends with this statement, so no writer is open when the
    // reader starts.
    ASSERT_TRUE(Library::open(root, std::string(BASE)));
    // Removing tmp first makes its absence afterwards meaningful: a reader that prepared the
    // folder as the read-write open does would bring it back.
    fs::remove_all(root / "tmp");
    auto r = Library::open_to_read(root, std::string(BASE));
    ASSERT_TRUE(r) << r.error().error;
    ASSERT_TRUE(*r);
    EXPECT_FALSE(fs::exists(root / "tmp"));  // nothing created, nothing emptied
    auto usage = (*r)->usage();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->refs, 0);
    // The write has to come back as an error value with status 500; the reader stays usable, as
    // the query after it shows.
    auto made = (*r)->create_collection(Json{{"name", "x"}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().status, 500);
    EXPECT_EQ(scalar((*r)->db(), "PRAGMA busy_timeout"), 5000);
  }
}

TEST(StoreOpenToRead, ReadsWhileTheWriterWrites) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  auto writer = Library::open(root, std::string(BASE));
  ASSERT_TRUE(writer);
  // IMMEDIATE takes the write lock at once, so the reader opens and lists while a write is truly
  // in progress. Write-ahead logging is what allows this.
  exec(writer->db(), "BEGIN IMMEDIATE");
  exec(writer->db(), "INSERT INTO collections (id, name, created_at) VALUES ('c', 'Pending', 'now')");
  auto reader = Library::open_to_read(root, std::string(BASE));
  ASSERT_TRUE(reader && *reader);
  auto listed = (*reader)->list_collections();
  ASSERT_TRUE(listed) << listed.error().error;
  EXPECT_TRUE((*listed)["collections"].empty());  // the committed state only
  exec(writer->db(), "COMMIT");
  // The same reader now sees the row, so its first listing must not have left a read transaction
  // open, which would pin the older state.
  EXPECT_EQ((*(*reader)->list_collections())["collections"].size(), 1u);
}

}  // namespace
