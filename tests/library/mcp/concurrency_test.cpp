// The agent server reading while another process (standing in for the windowed program) writes the
// library through the store.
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
