// The agent server reading while another process (standing in for the windowed program) writes the
// library through the store.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "mcp_fixture.h"
#include "mcp_library.h"

namespace {

using mcp_test::Json;

constexpr int WRITES = 120;

// The writer: saves references one by one and reports each committed id on `report`, one per line.
[[noreturn]] void write_references(const std::filesystem::path& root, int report) {
  int status = 0;
  try {
    auto library = mcp_test::must(library::store::Library::open(root, mcp_test::MEDIA_BASE), "open");
    for (int i = 0; i < WRITES; ++i) {
      Json ref = mcp_test::save(library, {.name = "live.png", .mime = "image/png", .bytes = mcp_test::png(8, 8),
                                          .title = "live shot " + std::to_string(i)});
      std::string line = ref["id"].get<std::string>() + "\n";
      if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) status = 3;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
    status = 2;
  }
  close(report);
  _exit(status);
}

TEST(Concurrency, SearchesWhileAnotherProcessWrites) {
  mcp_test::TempDir home;
  auto root = home.path() / ".sorvi";
  // The library exists before the writer starts, as when the windowed program has run once.
  ASSERT_TRUE(library::store::Library::open(root, mcp_test::MEDIA_BASE));

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(report[0]);
    write_references(root, report[1]);
  }
  close(report[1]);

  FILE* committed = fdopen(report[0], "r");
  ASSERT_NE(committed, nullptr);
  char line[128];
  std::int64_t last_total = 0;
  int seen = 0;
  while (std::fgets(line, sizeof line, committed)) {
    std::string id(line);
    id.pop_back();
    ++seen;
    // Every committed reference is visible to the very next call.
    Json opened = mcp_test::call_tool(root, "get_ref", {{"id", id}, {"include_media", false}});
    ASSERT_FALSE(opened.contains("isError")) << opened.dump();
    Json found = mcp_test::call_tool(root, "search_refs", {{"query", "live shot"}});
    ASSERT_FALSE(found.contains("isError")) << found.dump();
    std::int64_t total = Json::parse(found["content"][0]["text"].get<std::string>())["total"];
    EXPECT_GE(total, seen);
    EXPECT_GE(total, last_total) << "totals never go back";
    last_total = total;
  }
  std::fclose(committed);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seen, WRITES);
  Json found = mcp_test::call_tool(root, "search_refs", {{"query", "live"}, {"limit", 1}});
  EXPECT_EQ(Json::parse(found["content"][0]["text"].get<std::string>())["total"], WRITES);
}

}  // namespace

namespace {

std::int64_t found_total(library::mcp::Session& session, const std::string& query) {
  auto result = session.call("search_refs", {{"query", query}});
  EXPECT_TRUE(result);
  const auto& text = (*result)["content"][0]["text"].get_ref<const std::string&>();
  if (!text.starts_with("{")) return 0;  // the no-match text
  return Json::parse(text)["total"];
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One session keeps its read-only connection across calls and still reads what the app commits in
// between; with the app gone it neither makes nor removes the log files at each call; a library
// removed under it reads as no library.
TEST(KeptConnection, SeesWhatTheAppSavesBetweenTwoCalls) {
  mcp_test::TempDir home;
  auto root = home.path() / ".sorvi";
  library::mcp::Session session(root);
  EXPECT_EQ(found_total(session, "kept"), 0) << "no library yet";
  EXPECT_EQ(session.kept(), nullptr);

  auto app = mcp_test::must(library::store::Library::open(root, mcp_test::MEDIA_BASE), "open");
  mcp_test::save(app, {.name = "a.png", .mime = "image/png", .bytes = mcp_test::png(8, 8), .title = "kept one"});
  EXPECT_EQ(found_total(session, "kept"), 1) << "a library made after the session started";
  const auto* kept = session.kept();
  ASSERT_NE(kept, nullptr);
  sqlite3* connection = kept->db();

  mcp_test::save(app, {.name = "b.png", .mime = "image/png", .bytes = mcp_test::png(8, 8), .title = "kept two"});
  EXPECT_EQ(found_total(session, "kept"), 2) << "the app's save is seen by the very next call";
  auto two = session.call("search_refs", {{"query", "two"}});
  EXPECT_NE((*two)["content"][0]["text"].get<std::string>().find("kept two"), std::string::npos);
  ASSERT_EQ(session.kept(), kept);
  EXPECT_EQ(session.kept()->db(), connection) << "the same connection served every call";

  // The app closes; the agent's connection holds the log open, so calls neither make nor remove it.
  { auto closed = std::move(app); }
  const auto wal = root / "library.db-wal";
  EXPECT_EQ(found_total(session, "kept"), 2);
  const ino_t log = inode_of(wal);
  EXPECT_NE(log, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(found_total(session, "kept"), 2);
  EXPECT_EQ(inode_of(wal), log);

  // The library removed and made again: the new one is read, not the old file still held open.
  std::filesystem::remove_all(root);
  EXPECT_EQ(found_total(session, "kept"), 0);
  EXPECT_EQ(session.kept(), nullptr);
  auto again = mcp_test::must(library::store::Library::open(root, mcp_test::MEDIA_BASE), "open");
  mcp_test::save(again, {.name = "c.png", .mime = "image/png", .bytes = mcp_test::png(8, 8), .title = "kept anew"});
  EXPECT_EQ(found_total(session, "kept"), 1);
  sqlite3_exec(again.db(), "PRAGMA user_version = 2", nullptr, nullptr, nullptr);
  auto newer = session.call("search_refs", {{"query", "kept"}});
  EXPECT_EQ((*newer)["isError"], true) << "a kept connection still notices another version";
}

}  // namespace
