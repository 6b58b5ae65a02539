// Uploads, finishing them into references, and posters, on a real library folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "util/durable.h"

namespace {

using namespace store_test;

// Takes uploads through their whole life on a real library folder: start_upload makes an empty
// file under tmp, add_piece appends to it, finish_upload turns it into a folder under media plus a
// row in refs, and set_poster replaces a video's still frame later. The tests compare the returned
// Json, the columns that row reads straight from the database, and the files on disk, since the
// three must agree. Failure tests also expect tmp and media to be empty again and the tables to
// hold no row. File errors are provoked by a size limit in a forked child or by Flushes, which
// stands in for the system calls within a scope.
class StoreUpload : public LibraryTest {
 protected:
  fs::path tmp(const std::string& id) { return root() / "tmp" / id; }
  // Gives the chosen columns of one reference as a flat array, so that a test can compare them in
  // one expression. NULL stays null, integers stay numbers and other types are read as text. An id
  // without a row gives an empty array. The column list is pasted into the SQL, so it has to be
  // literal text from a test, while the id is bound.
  Json row(const std::string& id, const std::string& columns) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db(), ("SELECT " + columns + " FROM refs WHERE id = ?").c_str(), -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    Json out = Json::array();
    if (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: out.push_back(nullptr); break;
          case SQLITE_INTEGER: out.push_back(sqlite3_column_int64(st, i)); break;
          default: out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // Leaves title and notes empty and names no collection, so the title is derived from the file
  // name.
  Upload named(std::string name, std::string mime, Json link = nullptr) {
    return Upload{std::move(name), std::move(mime), "", "", std::move(link), std::nullopt};
  }
};

TEST_F(StoreUpload, PiecesAppend) {
  auto id = lib->start_upload();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_id(*id));
  EXPECT_EQ(*lib->upload_path(*id), tmp(*id));
  // The file exists from the start with no bytes, before the first piece arrives.
  EXPECT_EQ(fs::file_size(tmp(*id)), 0u);
  ASSERT_TRUE(lib->add_piece(*id, bytes("abc")));
  // An empty piece succeeds and changes nothing; the next one continues right after "abc".
  ASSERT_TRUE(lib->add_piece(*id, Bytes{}));
  ASSERT_TRUE(lib->add_piece(*id, bytes("def")));
  EXPECT_EQ(read_file(tmp(*id)), bytes("abcdef"));
}

TEST_F(StoreUpload, GoneUploads) {
  fs::create_directories(root() / "tmp" / "a-folder");
  fs::create_directories(root() / "secret");
  write_file(root() / "secret" / "x", bytes("x"));
  const Error gone{404, "This upload is gone. Try again."};
  // These ids fail in different ways: empty, not started, a folder instead of a file, paths that
  // leave tmp and reach files that do exist, a dot in the name, and 65 characters. All three calls
  // must answer each one with the same 404.
  const std::vector<std::string> ids{"", "missing", "a-folder", "../secret/x", "../library.db", "a.b", std::string(65, 'a')};
  for (const auto& id : ids) {
    EXPECT_EQ(lib->upload_path(id).error(), gone) << id;
    EXPECT_EQ(lib->add_piece(id, bytes("x")).error(), gone) << id;
    EXPECT_EQ(lib->finish_upload(id, named("a.png", "image/png")).error(), gone) << id;
  }
  // An add_piece that followed "../secret/x" out of tmp would have left "xx" here.
  EXPECT_EQ(read_file(root() / "secret" / "x"), bytes("x"));
}

TEST_F(StoreUpload, SizeBound) {
  // The length is read from the open file, so a sparse file stands in for 200 MiB of pieces.
  auto id = upload_with(bytes("head"));
  // Growing the four-byte file leaves room for exactly ten more bytes, which the next piece fills.
  fs::resize_file(tmp(id), UPLOAD_LIMIT - 10);
  ASSERT_TRUE(lib->add_piece(id, Bytes(10, 'x')));
  EXPECT_EQ(fs::file_size(tmp(id)), UPLOAD_LIMIT);
  // At the limit an empty piece still fits, because nothing is added; a single byte then goes
  // over.
  ASSERT_TRUE(lib->add_piece(id, Bytes{}));
  auto over = lib->add_piece(id, Bytes{1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (Error{413, "File is larger than 200 MB"}));
  // The refusal also removes the file, so the calls that follow see a missing upload and answer
  // 404 instead of 413.
  EXPECT_FALSE(fs::exists(tmp(id)));
  EXPECT_EQ(lib->add_piece(id, Bytes{1}).error().status, 404);
  EXPECT_EQ(lib->finish_upload(id, named("a.png", "image/png")).error().status, 404);

  // One piece that would pass the bound deletes the upload, even from below it.
  auto other = upload_with(bytes("x"));
  // Ten bytes are free and eleven arrive, so the total would be one byte over.
  fs::resize_file(tmp(other), UPLOAD_LIMIT - 10);
  EXPECT_EQ(lib->add_piece(other, Bytes(11, 'x')).error().status, 413);
  EXPECT_FALSE(fs::exists(tmp(other)));
}

TEST_F(StoreUpload, FinishAtTheBound) {
  auto id = upload_with(png(4, 3));
  // The PNG header stays at the front and zeros follow it, so 4 by 3 can still be read while the
  // file has the largest allowed length.
  fs::resize_file(tmp(id), UPLOAD_LIMIT);
  auto r = lib->finish_upload(id, named("big.png", "image/png"));
  ASSERT_TRUE(r) << r.error().error;
  EXPECT_EQ(row((*r)["id"], "bytes, width, height"), (Json{UPLOAD_LIMIT, 4, 3}));
  EXPECT_EQ(fs::file_size(root() / "media" / (*r)["id"].get<std::string>() / "media.png"), UPLOAD_LIMIT);
  EXPECT_EQ(tmp_entries(), 0u);
}

TEST_F(StoreUpload, FailedPieceWriteKeepsThePreviousLength) {
  auto id = upload_with(Bytes(600, 'a'));
  const auto path = tmp(id);
  // The limit set below holds for a whole process, and an ordinary process cannot raise a lowered
  // hard limit again, so it is confined to a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file-size limit makes the write stop part-way with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // The file already holds 600 bytes, so of the 800 new ones only 400 fit below 1000 and the
    // write stops in the middle. With SIGXFSZ at its default action the child would be killed
    // before it could see the error.
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = lib->add_piece(id, Bytes(800, 'b'));
    // The verdict travels as the exit status, because a failed expectation in the child would not
    // reach the parent's test result. _exit ends the child at once, so it does not go on into the
    // teardown of the fixture that the parent still uses.
    _exit(!r && r.error().status == 500 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(path), 600u);
  // The next piece must land at offset 600: 601 bytes means that no part of the failed piece
  // stayed and no gap was left.
  ASSERT_TRUE(lib->add_piece(id, bytes("c")));
  EXPECT_EQ(fs::file_size(path), 601u);
}

TEST_F(StoreUpload, FinishImage) {
  auto r = add(png(640, 480), Upload{"Some-card_shot.png", "image/png", "", "my notes",
                                     Json{{"sourceSite", " Dribbble "},
                                          {"sourceUrl", "https://dribbble.com/x"},
                                          {"description", "  A hover card  "},
                                          {"author", {{"name", " Ann "}, {"handle", "@ann"}, {"url", " https://a.b "}, {"avatar", "ftp://x"}}}},
                                     std::nullopt});
  ASSERT_TRUE(r) << r.error().error;
  const std::string id = (*r)["id"];
  EXPECT_TRUE(is_id(id));
  EXPECT_EQ((*r)["title"], "Some card shot");
  EXPECT_EQ((*r)["notes"], "my notes");
  EXPECT_EQ((*r)["description"], "A hover card");
  EXPECT_EQ((*r)["sourceSite"], "Dribbble");
  EXPECT_EQ((*r)["sourceUrl"], "https://dribbble.com/x");
  // Name and url lose their outer spaces, and the avatar becomes empty because its ftp address is
  // not accepted.
  EXPECT_EQ((*r)["author"], (Json{{"name", "Ann"}, {"handle", "@ann"}, {"url", "https://a.b"}, {"avatar", ""}}));
  EXPECT_EQ((*r)["mediaType"], "image");
  EXPECT_EQ((*r)["mediaUrl"], "https://sorvi-media.test/" + id + "/media.png");
  EXPECT_EQ((*r)["posterUrl"], "");
  EXPECT_EQ((*r)["width"], 640);
  EXPECT_EQ((*r)["height"], 480);
  // The upload names no categories; these two are derived, and the only words near them are in the
  // title "Some card shot" and the description "A hover card".
  EXPECT_EQ((*r)["categories"], (Json{"Hover", "Cards"}));
  EXPECT_EQ((*r)["tags"], Json::array());
  EXPECT_EQ((*r)["collectionId"], nullptr);
  EXPECT_EQ(read_file(root() / "media" / id / "media.png"), png(640, 480));
  EXPECT_EQ(row(id, "bytes, media_path, poster_path"), (Json{png(640, 480).size(), id + "/media.png", ""}));
  EXPECT_EQ(tmp_entries(), 0u);
  // Its search row is written.
  EXPECT_EQ((*lib->list_refs({.q = "dribbble ann"}))["total"], 1);
  // The title does not contain "hover", so this match has to come from the other indexed text.
  EXPECT_EQ((*lib->list_refs({.q = "hover"}))["total"], 1);
}

TEST_F(StoreUpload, TypeComesFromTheDeclarationAndSizeFromTheContent) {
  // The declared type says nothing useful here, so the extension decides, in upper case too.
  auto video = add_ok(mp4({{1920, 1080}}), named("CLIP.MP4", "application/octet-stream"));
  EXPECT_EQ(video["mediaType"], "video");
  EXPECT_TRUE(video["mediaUrl"].get<std::string>().ends_with("/media.mp4"));
  EXPECT_EQ(video["width"], 1920);
  // The content is a JPEG declared as PNG: the stored name follows the declaration, while 30 by 20
  // is read from the JPEG data.
  auto png_named = add_ok(jpeg(30, 20), named("x.bin", "image/png"));
  EXPECT_TRUE(png_named["mediaUrl"].get<std::string>().ends_with("/media.png"));
  EXPECT_EQ(png_named["width"], 30);
  EXPECT_EQ(png_named["height"], 20);

  auto id = upload_with(png(1, 1));
  auto refused = lib->finish_upload(id, named("notes.txt", "text/plain"));
  EXPECT_EQ(refused.error(), (Error{415, "Only images and videos can be saved"}));
  // A refused type uses up the upload, so trying again means sending the file anew.
  EXPECT_FALSE(fs::exists(tmp(id)));
}

// An empty title is made from the name: the last extension is dropped, each run of "-" and "_"
// becomes one space and the ends are trimmed. So "a--b.png" gives "a b" and "--__.png" gives
// nothing. A title that is not empty is kept exactly, even when it is three spaces.
TEST_F(StoreUpload, TitleFromTheName) {
  struct Case {
    std::string name, title, want;
  } cases[] = {
      {"my-cool_shot.final.png", "", "my cool shot.final"},
      {"--__.png", "", ""},
      {".png", "", ""},
      {"plain.png", "", "plain"},
      {"a--b.png", "", "a b"},
      {"x.png", "   ", "   "},
      {"x.png", " Given ", " Given "},
  };
  for (const auto& c : cases) {
    auto r = add_ok(png(2, 2), Upload{c.name, "image/png", c.title, "", nullptr, std::nullopt});
    EXPECT_EQ(r["title"], c.want) << c.name;
  }
}

TEST_F(StoreUpload, LinkRules) {
  struct Case {
    const char* what;
    Json link;
    const char* key;
    Json want;
  } cases[] = {
      {"no link", nullptr, "sourceSite", "upload"},
      {"link not an object", Json::array({1}), "sourceSite", "upload"},
      {"blank site", {{"sourceSite", "  \t "}}, "sourceSite", "upload"},
      {"site not text", {{"sourceSite", 3}}, "sourceSite", "upload"},
      {"ftp source", {{"sourceUrl", "ftp://x"}}, "sourceUrl", ""},
      {"upper-case scheme", {{"sourceUrl", "HTTP://x"}}, "sourceUrl", ""},
      {"trimmed source", {{"sourceUrl", " http://x "}}, "sourceUrl", "http://x"},
      {"author not an object", {{"author", "Ann"}}, "author", {{"name", ""}, {"handle", ""}, {"url", ""}, {"avatar", ""}}},
      {"avatar kept", {{"author", {{"avatar", "https://p"}}}}, "author", {{"name", ""}, {"handle", ""}, {"url", ""}, {"avatar", "https://p"}}},
  };
  for (const auto& c : cases) {
    auto r = add_ok(Bytes{'x'}, named("a.svg", "image/svg+xml", c.link));
    EXPECT_EQ(r[c.key], c.want) << c.what;
  }
}

// Width and height count only as a pair of whole numbers from 0 to 4294967295. One bad value drops
// both: 640 with 1.5 gives null and null. Zero is a valid value and stays 0, distinct from null.
TEST_F(StoreUpload, SizeFromTheLink) {
  struct Case {
    const char* what;
    Json link;
    Json width, height;
  } cases[] = {
      {"both", {{"width", 640}, {"height", 360}}, 640, 360},
      {"zero by zero", {{"width", 0}, {"height", 0}}, 0, 0},
      {"largest", {{"width", 4294967295u}, {"height", 1}}, 4294967295u, 1},
      {"too large", {{"width", 4294967296u}, {"height", 1}}, nullptr, nullptr},
      {"negative", {{"width", 640}, {"height", -1}}, nullptr, nullptr},
      {"fraction", {{"width", 640}, {"height", 1.5}}, nullptr, nullptr},
      {"text", {{"width", 640}, {"height", "360"}}, nullptr, nullptr},
      {"one only", {{"width", 640}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A video without a sized track header falls back to the link.
    auto r = add_ok(mp4({}), named("v.mp4", "video/mp4", c.link));
    EXPECT_EQ(r["width"], c.width) << c.what;
    EXPECT_EQ(r["height"], c.height) << c.what;
  }
  // The file's own size wins.
  auto r = add_ok(png(7, 8), named("p.png", "image/png", {{"width", 1}, {"height", 1}}));
  EXPECT_EQ(r["width"], 7);
}

// The link names the poster by the id of a second upload. That upload is used up whether or not it
// becomes a poster, and an unusable poster leaves the finish itself successful.
TEST_F(StoreUpload, Posters) {
  const auto poster_png = png(320, 180);
  {
    auto poster = upload_with(poster_png);
    const auto video = mp4({{1280, 720}});
    auto r = add_ok(video, named("v.mp4", "video/mp4", {{"poster", poster}}));
    const std::string id = r["id"];
    EXPECT_EQ(r["posterUrl"], "https://sorvi-media.test/" + id + "/poster.png");
    // The bytes column is the sum of both files, not the video alone.
    EXPECT_EQ(row(id, "bytes, poster_path"), (Json{video.size() + poster_png.size(), id + "/poster.png"}));
    EXPECT_EQ(read_file(root() / "media" / id / "poster.png"), poster_png);
    EXPECT_FALSE(fs::exists(tmp(poster)));
  }
  {
    auto poster = upload_with(bytes("just some text"));
    auto r = add_ok(mp4({{10, 10}}), named("v.mp4", "video/mp4", {{"poster", poster}}));
    // The text is not an image, so the video is saved without a poster and the poster's upload is
    // still removed.
    EXPECT_EQ(r["posterUrl"], "");
    EXPECT_FALSE(fs::exists(tmp(poster)));
  }
  {
    auto poster = upload_with(poster_png);
    // This poster is valid, but the reference is an image, so the file is discarded instead of
    // stored.
    auto r = add_ok(png(5, 5), named("i.png", "image/png", {{"poster", poster}}));
    EXPECT_EQ(r["posterUrl"], "");
    EXPECT_FALSE(fs::exists(tmp(poster)));
    EXPECT_FALSE(fs::exists(root() / "media" / r["id"].get<std::string>() / "poster.png"));
  }
  {
    // A poster named by a gone or unsafe id is no poster.
    for (auto bad : {"missing", "../library.db"}) {
      auto r = add_ok(mp4({{10, 10}}), named("v.mp4", "video/mp4", {{"poster", bad}}));
      EXPECT_EQ(r["posterUrl"], "");
    }
    // The id "../library.db" would lead from tmp to the database; neither moving it as a poster
    // nor removing it as a leftover may happen.
    EXPECT_TRUE(fs::exists(root() / "library.db"));
  }
  EXPECT_EQ(tmp_entries(), 0u);
}

// The finish is stopped at three stages: at the content, at the collection, and at the insert once
// files are already in place. Each time the media upload and the poster upload must both go, and
// no folder may stay under media.
TEST_F(StoreUpload, FailedFinishLeavesNothing) {
  // Empty file.
  {
    auto id = upload_with(Bytes{});
    auto poster = upload_with(png(1, 1));
    EXPECT_EQ(lib->finish_upload(id, named("a.mp4", "video/mp4", {{"poster", poster}})).error(),
              (Error{400, "The file is empty"}));
  }
  // Unknown collection.
  {
    auto id = upload_with(png(1, 1));
    auto poster = upload_with(png(1, 1));
    auto u = named("a.mp4", "video/mp4", {{"poster", poster}});
    u.collection = "nope";
    EXPECT_EQ(lib->finish_upload(id, u).error(), (Error{404, "Not found"}));
  }
  EXPECT_EQ(tmp_entries(), 0u);
  EXPECT_EQ(media_entries(), 0u);
  // The insert fails after the media and the poster were moved into place.
  exec(db(), "CREATE TRIGGER refuse BEFORE INSERT ON refs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    auto id = upload_with(mp4({{2, 2}}));
    auto poster = upload_with(png(1, 1));
    auto r = lib->finish_upload(id, named("a.mp4", "video/mp4", {{"poster", poster}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{500, "The library on this computer could not be read: refused"}));
  }
  // Without this the last add in the test would be refused as well.
  exec(db(), "DROP TRIGGER refuse");
  EXPECT_EQ(tmp_entries(), 0u);
  EXPECT_EQ(media_entries(), 0u);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs_fts"), 0);
  // The library still works afterwards.
  EXPECT_TRUE(add(png(1, 1), named("a.png", "image/png")));
}

// Records each folder flush with the number of rows committed at that moment; fails the flushes
// that `fails` picks, and every write with `write_error`.
class Flushes : public util::durable::Syscalls {
 public:
  // The rows are counted on the connection passed in. When that is the library's own, the count
  // includes rows it has inserted but not yet committed, so 0 means that the insert has not
  // happened at all.
  explicit Flushes(sqlite3* db) : m_db(db) {}
  std::vector<std::pair<std::string, std::int64_t>> log;
  std::function<bool(const fs::path&)> fails;
  int write_error = 0;
  // The entry is logged before the failure is decided, so a failed flush shows up in the log too.
  // Callers learn the cause from errno, which therefore has to be set before returning -1. An
  // empty `fails` lets each flush through.
  int sync_folder(const char* path) override {
    log.emplace_back(path, scalar(m_db, "SELECT count(*) FROM refs"));
    if (fails && fails(path)) {
      errno = EIO;
      return -1;
    }
    return Syscalls::sync_folder(path);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (write_error) {
      errno = write_error;
      return -1;
    }
    return Syscalls::write(fd, data, size);
  }

 private:
  sqlite3* m_db;
};

TEST_F(StoreUpload, TheNewFolderAndItsFilesAreFlushedBeforeTheRowCommits) {
  // The uploads are filled before the replacement is installed, so only the work of finish_upload
  // reaches the log.
  Flushes flushes(db());
  auto id = upload_with(mp4({{2, 2}}));
  auto poster = upload_with(png(1, 1));
  Result<Json> r;
  {
    util::durable::UseSyscalls use(flushes);
    r = lib->finish_upload(id, named("a.mp4", "video/mp4", {{"poster", poster}}));
  }
  ASSERT_TRUE(r) << r.error().error;
  const std::string folder = (root() / "media" / (*r)["id"].get<std::string>()).string();
  // "media" takes the new folder's name; the folder takes the media file, then the poster.
  const std::vector<std::pair<std::string, std::int64_t>> expected{
      {(root() / "media").string(), 0}, {folder, 0}, {folder, 0}};
  // Order and repetition both count: the folder is flushed once for each file it takes. If the row
  // came first, a crash in between could leave a reference whose files are missing.
  EXPECT_EQ(flushes.log, expected);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs"), 1);
}

TEST_F(StoreUpload, AFlushThatFailsFailsTheFinishAndLeavesNothing) {
  const fs::path media = root() / "media";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> fails;
  };
  // The new folder's id is not known in advance, so the second case recognises it by its parent.
  const Case cases[] = {
      {"media", [&](const fs::path& p) { return p == media; }},
      {"the new folder", [&](const fs::path& p) { return p.parent_path() == media; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flushes flushes(db());
    flushes.fails = c.fails;
    auto id = upload_with(png(3, 3));
    Result<Json> r;
    {
      util::durable::UseSyscalls use(flushes);
      r = lib->finish_upload(id, named("a.png", "image/png"));
    }
    ASSERT_FALSE(r);
    // The text at the end is the system's message for the EIO that Flushes sets.
    EXPECT_EQ(r.error(), (Error{500, "The library folder could not be used: Input/output error"}));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM refs"), 0);
    EXPECT_EQ(media_entries(), 0u);
    EXPECT_EQ(tmp_entries(), 0u);
  }
}

TEST_F(StoreUpload, FinishIntoACollection) {
  auto c = *lib->create_collection({{"name", "Motion"}});
  auto r = add_ok(png(1, 1), Upload{"a.png", "image/png", "", "", nullptr, c["id"].get<std::string>()});
  EXPECT_EQ(r["collectionId"], c["id"]);
  EXPECT_EQ(r["collectionName"], "Motion");
}

// Pads a real JPEG with zeros up to `size`, so its dimensions stay readable. It is not cut: a
// `size` below the JPEG's own length gives the whole JPEG, which is then longer than asked.
Bytes frame(std::size_t size) {
  auto b = jpeg(64, 48);
  b.resize(std::max(size, b.size()), 0);
  return b;
}

TEST_F(StoreUpload, SetPoster) {
  auto video = add_ok(mp4({}), named("v.mp4", "video/mp4", {{"width", 100}}));  // height NULL, width NULL
  const std::string id = video["id"];
  ASSERT_EQ(video["width"], nullptr);
  const auto base_bytes = row(id, "bytes")[0].get<std::int64_t>();

  const Error jpeg_please{400, "Send a JPEG frame"};
  Bytes no_sof{0xFF, 0xD8, 0xFF, 0xD9};
  Bytes png_frame = png(2, 2);
  // Two bytes FF D8 are long enough but hold no size.
  for (const auto& bad : {Bytes{0xFF}, Bytes{0xFF, 0xD8}, frame(FRAME_MAX + 1), png_frame, no_sof}) {
    // In turn: too short, no size, one byte over the largest frame, a PNG, and a JPEG with only
    // its start and end markers. They all get the same answer.
    EXPECT_EQ(lib->set_poster(id, bad, 1, 1).error(), jpeg_please) << bad.size();
  }
  // Neither dimension is known yet, so 640 fills the width, while the missing height stays null.
  auto r = lib->set_poster(id, frame(1000), 640, std::nullopt);
  ASSERT_TRUE(r) << r.error().error;
  EXPECT_EQ((*r)["posterUrl"], "https://sorvi-media.test/" + id + "/poster.jpg");
  EXPECT_EQ((*r)["width"], 640);
  EXPECT_EQ((*r)["height"], nullptr);
  r = lib->set_poster(id, frame(1000), 1, 360);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["width"], 640);  // never changed once known
  EXPECT_EQ((*r)["height"], 360);
  // Each accepted frame adds its length to bytes, 1000 and 1000, while on disk the second frame
  // has replaced the first.
  EXPECT_EQ(row(id, "bytes")[0].get<std::int64_t>(), base_bytes + 2000);
  EXPECT_EQ(read_file(root() / "media" / id / "poster.jpg"), frame(1000));
  // A full disk keeps the old poster whole and the row as it was.
  {
    Flushes full(db());
    full.write_error = ENOSPC;
    util::durable::UseSyscalls use(full);
    auto refused = lib->set_poster(id, frame(2000), std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    // A full disk has its own status, 507; other file errors in these tests give 500.
    EXPECT_EQ(refused.error().status, 507);
  }
  EXPECT_EQ(read_file(root() / "media" / id / "poster.jpg"), frame(1000));
  EXPECT_EQ(row(id, "bytes")[0].get<std::int64_t>(), base_bytes + 2000);
  EXPECT_TRUE(lib->set_poster(id, frame(FRAME_MAX), std::nullopt, std::nullopt));
  // Only the poster is in the folder: the temporary copy was renamed into place.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "media" / id)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"media.mp4", "poster.jpg"}));

  // The frame sent below is valid, so the two refusals come from the reference and not from the
  // JPEG check.
  auto image_ref = image("still");
  EXPECT_EQ(lib->set_poster(image_ref["id"].get<std::string>(), frame(1000), 1, 1).error(),
            (Error{400, "Only videos have posters"}));
  EXPECT_EQ(lib->set_poster("missing", frame(1000), 1, 1).error(), (Error{404, "Not found"}));

  // A reference whose folder is gone: an I/O error, nothing left behind, the row unchanged.
  fs::remove_all(root() / "media" / id);
  auto lost = lib->set_poster(id, frame(1000), 1, 1);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().status, 500);
  EXPECT_EQ(tmp_entries(), 0u);
  // Three frames were accepted: 1000, 1000 and FRAME_MAX. The one refused for lack of space and
  // the one for the missing folder add nothing.
  EXPECT_EQ(row(id, "bytes")[0].get<std::int64_t>(), base_bytes + 2000 + static_cast<std::int64_t>(FRAME_MAX));
}

}  // namespace

namespace {

// Every folder and file below `root` with its mode bits, e.g. "media/abc/media.png 600".
std::vector<std::string> modes_below(const fs::path& root) {
  std::vector<std::string> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    // lstat describes the entry itself, not what a link points to. An entry that can no longer be
    // read is left out of the list.
    if (::lstat(p.c_str(), &st) != 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
    // The mode follows the last space, so callers must split there with rfind, which still works
    // if a name contains spaces.
    out.push_back((p == root ? std::string(".") : fs::relative(p, root).string()) + " " + mode);
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The umask belongs to the whole process. Restoring it in the destructor keeps it from leaking
// into later tests, even when an ASSERT leaves the test early.
class WithUmask {
 public:
  explicit WithUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~WithUmask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

}  // namespace

// Under the usual umask a library is still readable by its owner only: 0700 folders, 0600 files.
TEST_F(StoreUpload, EverythingTheLibraryWritesIsTheOwnersOnly) {
  WithUmask usual(022);
  // The fixture's library was created before this umask was set, so it is closed first, then
  // deleted and built again from nothing.
  lib.reset();
  fs::remove_all(root());
  auto opened = Library::open(root(), std::string(BASE));
  ASSERT_TRUE(opened) << opened.error().error;
  // The new library takes the old one's place in the fixture, so the calls below work on it.
  lib.emplace(std::move(*opened));
  auto video = add_ok(mp4({{10, 10}}), named("v.mp4", "video/mp4", {{"poster", upload_with(png(4, 4))}}));
  ASSERT_TRUE(lib->set_poster(video["id"].get<std::string>(), frame(100), 1, 1));
  image("still");
  upload_with(bytes("in progress"));
  const auto modes = modes_below(root());
  // Guards against a loop that passes because it found almost nothing: both references, their
  // posters, the database and the unfinished upload have to be in the list.
  EXPECT_GE(modes.size(), 10u);
  for (const auto& m : modes) {
    const bool folder = fs::is_directory(root() / m.substr(0, m.rfind(' ')));
    EXPECT_TRUE(m.ends_with(folder ? " 700" : " 600")) << m;
  }
}

// A library that an earlier version left open to others is closed to them at the read-write open.
TEST_F(StoreUpload, AnOpenLibraryIsTightenedWhenOpened) {
  image("kept");
  lib.reset();
  // The empty path stands for the library folder itself.
  for (auto p : {fs::path(), fs::path("media"), fs::path("tmp")}) fs::permissions(root() / p, fs::perms(0755));
  for (auto p : {"library.db", "library.db-wal", "library.db-shm"}) {
    // SQLite keeps the two side files only at times and normally removes them when the last
    // connection closes, so they may be absent here.
    if (fs::exists(root() / p)) fs::permissions(root() / p, fs::perms(0644));
  }
  auto opened = Library::open(root(), std::string(BASE));
  ASSERT_TRUE(opened) << opened.error().error;
  for (const auto& m : modes_below(root())) {
    const auto name = m.substr(0, m.rfind(' '));
    // Only what was loosened above is checked; entries inside media are passed over.
    if (name == "." || name == "media" || name == "tmp") {
      EXPECT_EQ(m, name + " 700");
    } else if (name.starts_with("library.db")) {
      EXPECT_EQ(m, name + " 600");
    }
  }
  EXPECT_EQ(scalar(opened->db(), "SELECT count(*) FROM refs"), 1);
}
