// A writer killed at random moments never leaves the library damaged or pointing at missing files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_fixture.h"

namespace {

using namespace store_test;

// Runs in the forked child until it is killed. Each failing step leaves with its own code, 2 to 9,
// which the parent prints. _exit is used because a plain exit would run the exit handlers and
// flush the buffers copied from the parent.
[[noreturn]] void write_forever(const fs::path& root, unsigned seed) {
  auto opened = Library::open(root, std::string(BASE));
  if (!opened) _exit(2);
  auto& lib = *opened;
  std::mt19937 rng(seed);
  std::vector<std::string> videos;
  for (int round = 0;; ++round) {
    auto id = lib.start_upload();
    if (!id) _exit(3);
    const bool video = rng() % 2;
    Bytes data = video ? mp4({{640, 360}}) : png(64, 64);
    // Appends up to 199,999 bytes, so the picture or video header in front stays intact. With
    // 150,000 bytes the loop below sends pieces of 65,536, 65,536 and 18,928.
    data.resize(data.size() + rng() % 200'000, static_cast<std::uint8_t>(round));
    // Several pieces, as the page sends them.
    for (std::size_t at = 0; at < data.size(); at += 65'536) {
      auto end = std::min(data.size(), at + 65'536);
      if (!lib.add_piece(*id, std::span(data).subspan(at, end - at))) _exit(4);
    }
    Json link = {{"sourceSite", "crash"}, {"description", "scroll hover card " + std::to_string(round)}};
    // About half of the videos get a poster. It is a second upload, which has to be complete
    // before the video is finished because the link refers to it by id.
    if (video && rng() % 2) {
      auto poster = lib.start_upload();
      if (!poster || !lib.add_piece(*poster, png(32, 18))) _exit(5);
      link["poster"] = *poster;
    }
    auto ref = lib.finish_upload(*id, Upload{"clip-" + std::to_string(round) + (video ? ".mp4" : ".png"),
                                             video ? "video/mp4" : "image/png", "", "", link, std::nullopt});
    if (!ref) _exit(6);
    const std::string ref_id = (*ref)["id"];
    if (video) videos.push_back(ref_id);
    // Values 3 to 5 do nothing more, so about half of the rounds only add a reference.
    switch (rng() % 6) {
      case 0:
        if (!videos.empty()) {
          Bytes frame = jpeg(64, 36);
          // Between 5,000 and 54,999 bytes, which gives a kill more time to land inside the write.
          frame.resize(5000 + rng() % 50'000, 0);
          if (!lib.set_poster(videos[rng() % videos.size()], frame, 64, 36)) _exit(7);
        }
        break;
      case 1:
        if (!lib.delete_ref(ref_id)) _exit(8);
        // The deleted reference is the one pushed last in this round. If it stayed in the list, a
        // later set_poster could pick it and end the writer with code 7.
        if (video) videos.pop_back();
        break;
      case 2:
        if (!lib.update_ref(ref_id, {{"title", "renamed " + std::to_string(round)}, {"tags", {"x"}}})) _exit(9);
        break;
      default:
        break;
    }
  }
}

// Opens the library again as the next start would, then compares the tables, the search index and
// the files on disk.
void expect_sound(const fs::path& root) {
  auto opened = Library::open(root, std::string(BASE));
  ASSERT_TRUE(opened) << opened.error().error;
  auto* db = opened->db();
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
  // FTS5 reads this insert as a command and adds no row. It checks the index and fails if that is
  // damaged.
  exec(db, "INSERT INTO refs_fts (refs_fts) VALUES ('integrity-check')");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM refs WHERE id NOT IN (SELECT id FROM refs_fts)"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM refs_fts WHERE id NOT IN (SELECT id FROM refs)"), 0);
  // The two checks above compare ids only. The counts also reveal an id that is indexed twice.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM refs"), scalar(db, "SELECT count(*) FROM refs_fts"));

  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT media_path, poster_path, bytes FROM refs", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Copied at once, because SQLite's pointer is valid only until the next step.
    const std::string media = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string poster = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    ASSERT_FALSE(media.empty());
    EXPECT_TRUE(fs::is_regular_file(root / "media" / media)) << media;
    if (!poster.empty()) {
      EXPECT_TRUE(fs::is_regular_file(root / "media" / poster)) << poster;
      // A poster is never half-written: it holds a whole picture.
      auto head = read_file(root / "media" / poster);
      EXPECT_TRUE(library::files::image_size(head).has_value()) << poster;
    }
  }
  sqlite3_finalize(st);
  // Checked after the open above, so nothing of an interrupted upload may be left over by then.
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST(StoreCrash, KilledWriterLeavesASoundLibrary) {
  TempDir dir;
  const auto root = dir.path() / "lib";
  // Creates the library before the first kill. The temporary is closed at the end of the
  // statement, so no SQLite connection is carried across fork.
  ASSERT_TRUE(Library::open(root, std::string(BASE)));
  std::mt19937 rng(20261231);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The seed is drawn from the child's copy of rng. The parent's generator moves on only through
    // the sleep below, which is enough to give each round a new seed.
    if (child == 0) write_forever(root, static_cast<unsigned>(rng()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 180));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so no writer still has the library open during the
    // checks.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The writer must have been running, not stopped on an error of its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);
    expect_sound(root);
    // A failed ASSERT in expect_sound leaves only that function, so the loop has to be ended here.
    if (HasFailure()) return;
  }
  auto lib = Library::open(root, std::string(BASE));
  ASSERT_TRUE(lib);
  const auto refs = scalar(lib->db(), "SELECT count(*) FROM refs");
  // Without a single reference the checks above would have passed on an empty library and shown
  // nothing.
  EXPECT_GT(refs, 0);
  RecordProperty("refs", static_cast<int>(refs));
  std::printf("refs after the kills: %lld\n", static_cast<long long>(refs));
}

}  // namespace
