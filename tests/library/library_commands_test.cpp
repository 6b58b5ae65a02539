/*
 * Calls the library's command functions directly on a State, without the command handler, against
 * a temporary home folder. Files go in by starting an upload, sending base64 pieces under its id
 * and finishing it, which gives the reference that later reads and reveals name by id. The State
 * opens the library on disk when a command first needs it, so several tests check what exists on
 * disk before and after a call. Failures are compared as the JSON record of text and status that
 * the page gets.
 */
#include "library/library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "library_home.h"
#include "util/home.h"

namespace {

namespace fs = std::filesystem;
using library::Error;
using util::Json;

// The helpers carry a test through an upload and record a failure of any step themselves, so the
// tests can chain them.
class LibraryCommands : public library::testing::TempHome {
 protected:
  // Made anew for each test and touches no disk by itself; the first test below relies on that.
  library::State state{"http://media.test/p"};

  // Returns a value, so it cannot use ASSERT, which needs a void function. On failure it records
  // the error and gives an empty id instead of reading a missing result.
  std::string start() {
    auto up = library::library_upload_start(state);
    EXPECT_TRUE(up) << up.error().error;
    return up ? up->get<std::string>() : "";
  }
  // Sends the bytes in order in pieces of at most the given size; the pieces are appended, so the
  // order matters. With 7 MiB and pieces of 3 MiB it sends 3, 3 and 1. Empty input sends no piece
  // and leaves an empty upload.
  std::string upload(const util::Bytes& bytes, std::size_t piece = 1 << 20) {
    auto id = start();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto n = std::min(piece, bytes.size() - at);
      auto sent = library::library_upload_piece(
          state, id, util::base64_encode(std::span<const std::uint8_t>(bytes.data() + at, n)));
      EXPECT_TRUE(sent) << sent.error().error;
    }
    return id;
  }
  // Gives a null Json after a recorded failure, so a caller that goes on to read a field gets no
  // real value.
  Json finish(const std::string& id, library::FinishArgs args) {
    auto ref = library::library_upload_finish(state, id, args);
    EXPECT_TRUE(ref) << ref.error().error;
    return ref ? *ref : Json();
  }
  // Title and notes are empty, with no collection and no link: the plainest upload, for tests that
  // care about something else.
  static library::FinishArgs args(std::string name, std::string mime) {
    return {std::move(name), std::move(mime), "", "", std::nullopt, std::nullopt};
  }
};

// The JSON the page receives for a failed command.
Json record(const Error& e) { return Json(e); }

// Asking for information must not create a library. The folder alone does not count as one either:
// after it is made by hand, the call still leaves out the database and the media folder.
TEST_F(LibraryCommands, InfoOnAFreshComputerCreatesNothing) {
  auto info = library::library_info(state, std::nullopt);
  ASSERT_TRUE(info) << info.error().error;
  EXPECT_EQ(*info, (Json{{"bytes", 0}, {"folder", folder().string()}, {"links", true}, {"mcp", nullptr}, {"refs", 0}}));
  EXPECT_FALSE(fs::exists(folder()));

  fs::create_directories(folder());
  EXPECT_TRUE(library::library_info(state, fs::path("/opt/sorvi/sorvi")));
  EXPECT_FALSE(fs::exists(folder() / "library.db"));
  EXPECT_FALSE(fs::exists(folder() / "media"));
  // The program path given by the caller comes back as "mcp"; without one, as in the first call,
  // it is null.
  EXPECT_EQ((*library::library_info(state, fs::path("/opt/sorvi/sorvi")))["mcp"], "/opt/sorvi/sorvi");
}

TEST_F(LibraryCommands, InfoFolderReadsIllFormedBytesAsOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  // JSON text has to be valid UTF-8, but a folder name may hold any bytes. The first row shows the
  // rule: three bytes of an unfinished four-byte character become one replacement and the "b"
  // after them survives. Its literal is split because "b" is also a hex digit and would join the
  // escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xF0\x9F\x98" "b", "a" + R + "b"},  // a truncated sequence is one subpart
      {"a\xE2\x82", "a" + R},
      {"\xC0\xAF", R + R},                   // never a lead byte
      {"\xED\xA0\x80", R + R + R},            // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},     // beyond U+10FFFF
      {"\xFF\x80", R + R},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& [name, text] : cases) {
    // The local variable hides the fixture's method of the same name, hence the this-> here and
    // below. The method must go on giving the temporary folder although HOME changes in each
    // round.
    auto home = (this->home() / name).string();
    ::setenv("HOME", home.c_str(), 1);
    auto info = library::library_info(state, std::nullopt);
    ASSERT_TRUE(info) << info.error().error;
    auto prefix = this->home().string() + "/";
    EXPECT_EQ((*info)["folder"], prefix + text + "/.sorvi") << text;
  }
}

TEST_F(LibraryCommands, InfoCountsSavedReferences) {
  auto png = library::testing::tiny_png();
  finish(upload(png), args("a.png", "image/png"));
  finish(upload(png), args("b.png", "image/png"));
  auto info = library::library_info(state, std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["refs"], 2);
  // The same picture saved twice counts twice: the total is per reference, and equal contents are
  // not merged.
  EXPECT_EQ((*info)["bytes"], 2 * png.size());

  // A second program start finds the library by its database file.
  library::State later;
  // This State has opened nothing yet, so the count of 2 has to come from the disk and not from
  // memory kept by the first one.
  EXPECT_EQ((*library::library_info(later, std::nullopt))["refs"], 2);
}

TEST_F(LibraryCommands, NewerLibraryIsRefused) {
  // SQLite creates a missing database file but not its folder, so the folder has to be there
  // first.
  fs::create_directories(folder());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder() / "library.db").c_str(), &db), SQLITE_OK);
  // The file holds nothing but a version number above the one this program accepts. That alone
  // must stop the opening, with a 409 and not a count of zero references.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Unlike on a fresh computer, a database file exists here, so even this call opens it and meets
  // the version check.
  auto info = library::library_info(state, std::nullopt);
  ASSERT_FALSE(info);
  EXPECT_EQ(record(info.error()),
            (Json{{"error", "This library was made by a newer sorvi. Update the app to open it."}, {"status", 409}}));
}

// With HOME unset and no entry in the password database there is no place for a library, and each
// call must say so with the same record, even where the id "x" would otherwise give "Not found".
TEST_F(LibraryCommands, EveryCommandNeedsAHomeFolder) {
  ::unsetenv("HOME");
  util::UsePasswd no_entry([] { return std::nullopt; });
  const Json none = {{"error", "No home folder"}, {"status", 500}};
  EXPECT_EQ(record(library::library_info(state, std::nullopt).error()), none);
  EXPECT_EQ(record(library::library_read(state, "x", false, 0).error()), none);
  EXPECT_EQ(record(library::library_reveal(state, std::nullopt, [](const fs::path&) { return true; }).error()), none);
  EXPECT_EQ(record(library::library_reveal(state, "x", [](const fs::path&) { return true; }).error()), none);
  EXPECT_EQ(record(library::library_upload_start(state).error()), none);
  // The empty text is valid base64. Damaged data would be refused with a 400 before the home
  // folder is even looked for.
  EXPECT_EQ(record(library::library_upload_piece(state, "x", "").error()), none);
  EXPECT_EQ(record(library::library_upload_finish(state, "x", args("a.png", "image/png")).error()), none);
  EXPECT_EQ(record(library::library_request(state, "GET", "/api/refs", std::nullopt).error()), none);
  ::setenv("HOME", home().c_str(), 1);
  // The password lookup still finds nothing at this point, so HOME alone is enough for the second
  // try.
  EXPECT_TRUE(library::library_upload_start(state));  // a failed open is tried again
}

TEST_F(LibraryCommands, WithoutHomeTheLibraryIsInThePasswordDatabasesHomeFolder) {
  // Unset, empty and relative values are treated alike: HOME counts when it is an absolute path.
  // The cast is needed because a bare nullptr and the literals would give the list no common
  // element type.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
    util::UsePasswd entry([&] { return std::optional<std::string>(home().string()); });
    EXPECT_EQ(*library::root(), folder());
    auto info = library::library_info(state, std::nullopt);
    ASSERT_TRUE(info) << info.error().error;
    EXPECT_EQ((*info)["folder"], folder().string());
  }
  // The loop's entry ended with each round, so it is set again. The loop merely asked for
  // information, which creates nothing; the upload below shows that writing goes to the same
  // folder.
  util::UsePasswd entry([&] { return std::optional<std::string>(home().string()); });
  ::unsetenv("HOME");
  auto started = library::library_upload_start(state);
  ASSERT_TRUE(started) << started.error().error;
  EXPECT_TRUE(fs::is_regular_file(folder() / "tmp" / started->get<std::string>()));
}

TEST_F(LibraryCommands, FailedOpenLeavesTheStateEmpty) {
  // The library folder's place is taken by a file, so the open fails.
  library::testing::write_file(folder(), {1});
  auto first = library::library_upload_start(state);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, 500);
  fs::remove(folder());
  // The same State is used again after the obstacle is gone. Had it kept a half-opened library or
  // the earlier error, this call would fail too.
  auto second = library::library_upload_start(state);
  ASSERT_TRUE(second) << second.error().error;
  EXPECT_TRUE(fs::is_regular_file(folder() / "tmp" / second->get<std::string>()));
}

TEST_F(LibraryCommands, ReadsASevenMebibyteFileInChunks) {
  auto bytes = library::testing::pattern(7 << 20);
  auto ref = finish(upload(bytes, 3 << 20), args("big.mp4", "video/mp4"));
  auto id = ref["id"].get<std::string>();
  struct Step {
    std::uint64_t offset;
    std::size_t length;
  };
  // A chunk holds at most 3 MiB: the 7 MiB file gives 3, 3 and 1. An offset at or past the end
  // gives an empty chunk and no error, and the last byte alone can be read.
  const Step steps[] = {{0, 3 << 20}, {3 << 20, 3 << 20}, {6 << 20, 1 << 20}, {7 << 20, 0}, {100 << 20, 0},
                        {(7 << 20) - 1, 1}};
  for (const auto& s : steps) {
    auto chunk = library::library_read(state, id, false, s.offset);
    ASSERT_TRUE(chunk) << chunk.error().error;
    // The size is that of the whole file, also in a short or empty chunk, which lets the reader
    // know when it is done.
    EXPECT_EQ((*chunk)["size"], 7 << 20);
    EXPECT_EQ((*chunk)["mime"], "video/mp4");
    EXPECT_EQ((*chunk)["name"], "media.mp4");
    auto data = util::base64_decode((*chunk)["data"].get<std::string>());
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), s.length) << s.offset;
    EXPECT_TRUE(std::equal(data->begin(), data->end(), bytes.begin() + static_cast<std::ptrdiff_t>(s.offset)));
  }
  // A whole read, as the page does it.
  util::Bytes back;
  for (;;) {
    // The next offset is the number of bytes collected so far. Three rounds reach 3, 6 and 7 MiB,
    // and the third stops the loop without a further empty read.
    auto chunk = library::library_read(state, id, false, back.size());
    ASSERT_TRUE(chunk);
    auto data = *util::base64_decode((*chunk)["data"].get<std::string>());
    back.insert(back.end(), data.begin(), data.end());
    if (back.size() >= (*chunk)["size"].get<std::size_t>()) break;
  }
  EXPECT_EQ(back, bytes);
}

TEST_F(LibraryCommands, ReadsPosters) {
  auto png = library::testing::tiny_png();
  auto poster = upload(png);
  // A poster is first sent as an upload of its own, and its id travels in the link's "poster"
  // field. Finishing the video then takes over both uploads.
  auto with_poster = library::FinishArgs{"clip.mp4", "video/mp4", "", "", std::nullopt, Json{{"poster", poster}}};
  auto video = finish(upload(library::testing::pattern(50)), with_poster)["id"].get<std::string>();
  auto chunk = library::library_read(state, video, true, 0);
  ASSERT_TRUE(chunk) << chunk.error().error;
  EXPECT_EQ((*chunk)["mime"], "image/png");
  EXPECT_EQ((*chunk)["name"], "poster.png");
  EXPECT_EQ((*chunk)["data"], util::base64_encode(png));

  auto image = finish(upload(png), args("shot.png", "image/png"))["id"].get<std::string>();
  // An image saved without a poster answers the same "Not found" as an unknown id, not the image
  // itself.
  EXPECT_EQ(record(library::library_read(state, image, true, 0).error()), (Json{{"error", "Not found"}, {"status", 404}}));
  EXPECT_EQ(record(library::library_read(state, "nope", false, 0).error()),
            (Json{{"error", "Not found"}, {"status", 404}}));

  // A media file gone from the disk is the file system's error.
  fs::remove_all(folder() / "media" / image);
  auto gone = library::library_read(state, image, false, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 500);
}

TEST_F(LibraryCommands, DamagedPiecesLeaveTheUploadUnchanged) {
  auto id = start();
  ASSERT_TRUE(library::library_upload_piece(state, id, "Zm9v"));
  // An empty piece is accepted and adds nothing, so the file stays at the three bytes of "foo"
  // that "Zm9v" stands for.
  ASSERT_TRUE(library::library_upload_piece(state, id, ""));
  // Decoding is strict: a missing "=", a line break inside, the URL alphabet, a leading blank, a
  // surplus "=" and a trailing line end are each refused.
  for (std::string bad : {"Zm8", "Zm9v\nZm9v", "-_8=", " Zm9v", "Zm9v=", "Zm9v\r\n"}) {
    auto sent = library::library_upload_piece(state, id, bad);
    ASSERT_FALSE(sent) << bad;
    EXPECT_EQ(record(sent.error()), (Json{{"error", "Damaged data"}, {"status", 400}}));
  }
  // Still the three bytes from the first piece: a refused one must not leave a decoded part
  // behind, such as the valid "foo" at the start of some of them.
  EXPECT_EQ(fs::file_size(folder() / "tmp" / id), 3u);
  EXPECT_EQ(record(library::library_upload_piece(state, "gone", "Zm9v").error()),
            (Json{{"error", "This upload is gone. Try again."}, {"status", 404}}));
}

// The data is decoded before the library is opened, so a bad piece on a fresh computer creates no
// folder.
TEST_F(LibraryCommands, DamagedDataNeverOpensTheLibrary) {
  auto sent = library::library_upload_piece(state, "x", "%%%");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().status, 400);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LibraryCommands, FinishTakesTheArgumentsAsGiven) {
  auto png = library::testing::tiny_png();
  // The empty fifth value is an empty collection id, which counts as no collection and comes back
  // as null. The empty title is replaced by one made from the file name: the extension goes, and
  // "-" and "_" become blanks.
  auto plain = finish(upload(png), library::FinishArgs{"my-cool_shot.png", "image/png", "", "note", "", std::nullopt});
  EXPECT_EQ(plain["collectionId"], nullptr);
  EXPECT_EQ(plain["sourceSite"], "upload");
  EXPECT_EQ(plain["sourceUrl"], "");
  EXPECT_EQ(plain["title"], "my cool shot");
  EXPECT_EQ(plain["notes"], "note");
  EXPECT_EQ(plain["width"], 1);

  auto col = library::library_request(state, "POST", "/api/collections", Json{{"name", "Motion"}});
  ASSERT_TRUE(col);
  auto link = Json{{"sourceUrl", "https://site.example/post"}, {"sourceSite", "Site"}};
  // A title that is given is kept as it is, and the link's address and site replace the defaults
  // of a plain upload.
  auto linked = finish(upload(png), library::FinishArgs{"x.png", "image/png", "Title", "", (*col)["id"], link});
  EXPECT_EQ(linked["collectionId"], (*col)["id"]);
  EXPECT_EQ(linked["sourceUrl"], "https://site.example/post");
  EXPECT_EQ(linked["title"], "Title");

  // A collection id that is not empty must exist, so "nope" is refused, unlike the empty text
  // above.
  auto unknown = library::library_upload_finish(state, upload(png), {"x.png", "image/png", "", "", "nope", std::nullopt});
  EXPECT_EQ(record(unknown.error()), (Json{{"error", "Not found"}, {"status", 404}}));
  auto text = library::library_upload_finish(state, upload(png), args("notes.txt", "text/plain"));
  EXPECT_EQ(text.error().status, 415);
}

TEST_F(LibraryCommands, RevealShowsTheLibraryOrAMediaFile) {
  std::vector<fs::path> shown;
  auto opener = [&](const fs::path& p) {
    shown.push_back(p);
    return true;
  };
  // With no id the database file is shown. Nothing was uploaded before, so this call itself has to
  // open the library and create the file and the media folder.
  ASSERT_TRUE(library::library_reveal(state, std::nullopt, opener));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], folder() / "library.db");
  EXPECT_TRUE(fs::is_regular_file(folder() / "library.db"));
  EXPECT_TRUE(fs::is_directory(folder() / "media"));

  auto id = finish(upload(library::testing::tiny_png()), args("a.png", "image/png"))["id"].get<std::string>();
  auto shown_ref = library::library_reveal(state, id, opener);
  ASSERT_TRUE(shown_ref);
  // Success carries no data, just a JSON null; the path went to the opener.
  EXPECT_EQ(*shown_ref, nullptr);
  EXPECT_EQ(shown.back(), folder() / "media" / id / "media.png");

  EXPECT_EQ(record(library::library_reveal(state, "nope", opener).error()),
            (Json{{"error", "Not found"}, {"status", 404}}));
  // The reference and its file exist, so the opener's false is the sole reason for this error.
  auto refused = library::library_reveal(state, id, [](const fs::path&) { return false; });
  EXPECT_EQ(record(refused.error()),
            (Json{{"error", library::store::here("Finder could not show it")}, {"status", 500}}));
}

TEST_F(LibraryCommands, UploadIdIsAJsonText) {
  auto up = library::library_upload_start(state);
  ASSERT_TRUE(up);
  // The id is a bare JSON text, not an object around one, because the page passes it straight back
  // with each piece. The check comes first since get() throws on another kind of value.
  ASSERT_TRUE(up->is_string());
  EXPECT_EQ(up->get<std::string>().size(), 36u);
}

}  // namespace
