// The inbox: the hand-over scripts, the queue until the page has loaded, files named on a command line.
#include <fstream>
#include <thread>

#include "shell_fixture.h"
#include "util/encoding.h"
#include "util/url.h"

namespace {

using Scripts = std::vector<std::string>;

const std::string push = "(window.__sorviFiles ?\?= []).push(window.__sorviNext); delete window.__sorviNext;";
const std::string event = "window.dispatchEvent(new Event('sorvi:files'));";

// The defaults describe a PNG without a save folder. That choice matters beyond the JSON: a file
// without a save folder also brings the window forward, so tests that must leave the window alone
// pass a folder.
inbox::File file(std::string name, std::vector<std::uint8_t> data, std::optional<std::string> save_to = {},
                 std::string mime = "image/png") {
  return {std::move(name), std::move(data), std::move(save_to), std::move(mime)};
}

// Built with push_back because an initializer list would copy the file instead of moving it.
std::vector<inbox::File> one(inbox::File f) {
  std::vector<inbox::File> v;
  v.push_back(std::move(f));
  return v;
}

// Three bytes make exactly four base64 characters, so 'hi!' is one piece, aGkh, with no padding.
// The second file has no bytes and goes from its object straight to the push. That gives 3 + 2
// scripts and a single event for both. In the raw strings \n is the two-character JSON escape,
// while the name passed in holds a real line break.
TEST(InboxScripts, ObjectPiecesPushAndEvent) {
  std::vector<inbox::File> files;
  files.push_back(file("a \"b\" \\ é\n.png", {'h', 'i', '!'}));
  files.push_back(file("Screenshot 1.png", {}, "/home/u/My \"Shots\"", "image/png"));
  EXPECT_EQ(inbox::scripts(files),
            (Scripts{R"(window.__sorviNext = {"chunks":[],"name":"a \"b\" \\ é\n.png","saveTo":null,"type":"image/png"};)",
                     "window.__sorviNext.chunks.push('aGkh');", push,
                     R"(window.__sorviNext = {"chunks":[],"name":"Screenshot 1.png","saveTo":"/home/u/My \"Shots\"","type":"image/png"};)",
                     push, event}));
}

// The piece size is a multiple of three, so each full piece encodes without padding: 3,145,728
// bytes become 4,194,304 characters. A size that is not such a multiple would put = signs in the
// middle of a file's data.
TEST(InboxScripts, PiecesOfThreeMebibytes) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
  } cases[] = {{3'145'728, 1}, {3'145'729, 2}, {6'291'456, 2}, {1, 1}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.size, 0x41);
    auto s = inbox::scripts(one(file("x.png", data)));
    // Besides its pieces a single file has three scripts: the object, the push and the event. This
    // is an ASSERT because the lines below index into the list.
    ASSERT_EQ(s.size(), c.pieces + 3) << c.size;
    for (std::size_t i = 0; i + 1 < c.pieces; ++i) {
      EXPECT_EQ(s[1 + i].size(), std::string("window.__sorviNext.chunks.push('');").size() + 4'194'304) << c.size;
      EXPECT_EQ(s[1 + i].find('='), std::string::npos) << "only the last piece can end in padding";
    }
    // The rest after the full pieces: for 3,145,729 bytes in two pieces it is 3,145,729 -
    // 3,145,728 = 1 byte, and for 6,291,456 bytes in two pieces it is a whole piece again, with no
    // empty third one.
    std::size_t last = c.size - (c.pieces - 1) * inbox::piece_size;
    std::vector<std::uint8_t> tail(last, 0x41);
    EXPECT_EQ(s[c.pieces], "window.__sorviNext.chunks.push('" + util::base64_encode(tail) + "');") << c.size;
  }
  auto two = inbox::scripts(one(file("x.png", std::vector<std::uint8_t>(3'145'729, 0x41))));
  EXPECT_EQ(two[1].find('='), std::string::npos);
  // The byte 0x41 is 01000001. Its first six bits give Q, the last two filled up with zeros give Q
  // again, and two padding signs complete the group.
  EXPECT_EQ(two[2], "window.__sorviNext.chunks.push('QQ==');");
}

// Zero bytes mean zero pieces rather than one empty piece, but the file is still pushed and
// announced.
TEST(InboxScripts, EmptyFileHasNoPiece) {
  EXPECT_EQ(inbox::scripts(one(file("e.gif", {}, {}, "image/gif"))),
            (Scripts{R"(window.__sorviNext = {"chunks":[],"name":"e.gif","saveTo":null,"type":"image/gif"};)", push, event}));
}

// The byte 0xFF never occurs in UTF-8. It must arrive as EF BF BD, the encoding of U+FFFD, so that
// the script stays valid text and the rest of the name survives.
TEST(InboxScripts, InvalidTextInANameCannotBreakTheScript) {
  auto s = inbox::scripts(one(file("bad\xff.png", {})));
  EXPECT_EQ(s[0], "window.__sorviNext = {\"chunks\":[],\"name\":\"bad\xEF\xBF\xBD.png\",\"saveTo\":null,\"type\":\"image/png\"};");
}

// The extension comes without its dot, in any letter case, and has to match as a whole: JPeG is
// known, pngx is not. Unknown and empty extensions give no type.
TEST(InboxMime, TheTenExtensions) {
  struct Case {
    const char* ext;
    std::optional<std::string> mime;
  } cases[] = {{"png", "image/png"},  {"PNG", "image/png"},       {"jpg", "image/jpeg"}, {"JPeG", "image/jpeg"},
               {"gif", "image/gif"},  {"webp", "image/webp"},     {"avif", "image/avif"}, {"svg", "image/svg+xml"},
               {"mp4", "video/mp4"},  {"MOV", "video/quicktime"}, {"webm", "video/webm"}, {"txt", std::nullopt},
               {"", std::nullopt},    {"pngx", std::nullopt},     {"tiff", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(inbox::mime_of_extension(c.ext), c.mime) << c.ext;
}

// ---- Delivery on the fake host --------------------------------------------------------------------

class Inbox : public ShellTest {};

// Each of these one-byte files takes three scripts (object, piece, push) and each hand-over adds
// one event. The two queued files therefore make 3 + 3 + 1 = 7, with their objects at 0 and 3.
TEST_F(Inbox, QueuedUntilThePageHasLoaded) {
  auto& w = open_window();
  inbox::deliver(fake, one(file("a.png", {1}, "/shots")));
  inbox::page_loaded(fake, w, host::PageLoad::started);
  inbox::deliver(fake, one(file("b.png", {2}, "/shots")));
  // A started load does not release the queue; only a finished one does.
  EXPECT_TRUE(w.scripts().empty());
  EXPECT_EQ(inbox_state->queued(), 2u);

  inbox::page_loaded(fake, w, host::PageLoad::finished);
  auto s = w.scripts();
  ASSERT_EQ(s.size(), 7u);  // both files in one hand-over, in arrival order, one event
  EXPECT_NE(s[0].find("\"a.png\""), std::string::npos);
  EXPECT_NE(s[3].find("\"b.png\""), std::string::npos);
  EXPECT_EQ(s[6], event);
  EXPECT_EQ(inbox_state->queued(), 0u);

  // Ready: the next file goes at once; a started load holds the one after.
  inbox::deliver(fake, one(file("c.png", {3}, "/shots")));
  // A hand-over of one file is four scripts, so the count goes from 7 to 11, and to 15 after the
  // last load below.
  EXPECT_EQ(w.scripts().size(), 11u);
  inbox::page_loaded(fake, w, host::PageLoad::started);
  inbox::deliver(fake, one(file("d.png", {4}, "/shots")));
  EXPECT_EQ(w.scripts().size(), 11u);
  inbox::page_loaded(fake, w, host::PageLoad::finished);
  EXPECT_EQ(w.scripts().size(), 15u);
}

// Delivery does not need a window to exist: the file stays queued, and the first finished load of
// a window opened later takes it.
TEST_F(Inbox, WithoutAWindowFilesWaitForALaterLoad) {
  inbox::deliver(fake, one(file("a.png", {1})));
  EXPECT_EQ(inbox_state->queued(), 1u);
  auto& w = open_window();
  inbox::page_loaded(fake, w, host::PageLoad::finished);
  EXPECT_EQ(w.scripts().size(), 4u);
}

// No load is ever reported here, so both files are still queued when the actions are checked. The
// window comes forward on delivery, not when the scripts run.
TEST_F(Inbox, OnlyFilesWithoutASaveFolderBringTheWindowForward) {
  auto& w = open_window(false);
  inbox::deliver(fake, one(file("s.png", {1}, "/shots")));
  EXPECT_TRUE(w.actions().empty());
  EXPECT_FALSE(w.is_visible());
  inbox::deliver(fake, one(file("o.png", {1})));
  EXPECT_EQ(w.actions(), (Scripts{"unminimize", "show", "focus"}));
}

TEST_F(Inbox, HandOversFromTwoThreadsNeverInterleave) {
  auto& w = open_window();
  // The page has to be ready before the threads start. Otherwise the deliveries would gather in
  // the queue and leave it as one hand-over with one event, not as 100 separate ones.
  inbox::page_loaded(fake, w, host::PageLoad::finished);
  auto deliver_many = [this](char tag) {
    for (int i = 0; i < 50; ++i) {
      std::vector<inbox::File> files;
      files.push_back(file(std::string(1, tag) + ".png", {1, 2, 3}, "/shots"));
      files.push_back(file(std::string(1, tag) + ".png", {4}, "/shots"));
      inbox::deliver(fake, std::move(files));
    }
  };
  std::thread a(deliver_many, 'a'), b(deliver_many, 'b');
  a.join();
  b.join();
  auto s = w.scripts();
  ASSERT_EQ(s.size(), 100u * 7u);
  // Each delivery is 3 + 3 + 1 = 7 scripts, so every block of seven must hold two files with the
  // same tag and end in the event. A script from the other thread inside a block would shift or
  // mix the tags.
  for (std::size_t i = 0; i < s.size(); i += 7) {
    bool is_a = s[i].find("\"a.png\"") != std::string::npos;
    EXPECT_NE(s[i + 3].find(is_a ? "\"a.png\"" : "\"b.png\""), std::string::npos) << i;
    EXPECT_EQ(s[i + 6], event) << i;
  }
}

// ---- Files named on a command line ---------------------------------------------------------------

class Opened : public ShellTest {
 protected:
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id left. folder.png is a directory with a picture's extension, there to show that the
  // extension alone is not enough.
  void SetUp() override {
    dir = std::filesystem::path(testing::TempDir()) / ("inbox-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder.png");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary, closed at the end of the statement, so the content is on disk when
  // the test goes on. It creates no folders: a name with a folder in it needs that folder made
  // first.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::filesystem::path dir;
};

TEST_F(Opened, OnlyExistingFilesOfAKnownTypeReachThePage) {
  write("Shot.PNG", "png!");
  write("notes.txt", "text");
  write(".png", "dot");
  write("my 100%41 \"pic\".webm", "vid");
  write("noext", "x");
  auto& w = open_window(false);
  inbox::page_loaded(fake, w, host::PageLoad::finished);
  // Relative names are resolved against the folder passed last. Of the arguments only Shot.PNG and
  // the webm remain: .png is a name without an extension, and the others are a folder, missing, a
  // switch, a link or of no known type. The %41 must stay as it is, since an argument is a plain
  // path and is not percent-decoded.
  inbox::opened_by(fake,
                   {"/usr/bin/sorvi", "Shot.PNG", "notes.txt", ".png", "folder.png", "missing.png", "--at-login",
                    "sorvi://auth?code=1", "noext", (dir / "my 100%41 \"pic\".webm").string()},
                   dir);
  auto s = w.scripts();
  ASSERT_EQ(s.size(), 7u) << testing::PrintToString(s);
  EXPECT_EQ(s[0], R"(window.__sorviNext = {"chunks":[],"name":"Shot.PNG","saveTo":null,"type":"image/png"};)");
  EXPECT_EQ(s[1], "window.__sorviNext.chunks.push('" + util::base64_encode(std::string_view("png!")) + "');");
  EXPECT_EQ(s[3], R"(window.__sorviNext = {"chunks":[],"name":"my 100%41 \"pic\".webm","saveTo":null,"type":"video/webm"};)");
  // Two files arrived, but the window is brought forward once per hand-over.
  EXPECT_EQ(w.actions(), (Scripts{"unminimize", "show", "focus"}));
}

// File names are bytes: a name that is not UTF-8 is read from its real path and reaches the page
// with U+FFFD in its place, whether it or its folder holds the bytes, named relatively or not.
TEST_F(Opened, NamesThatAreNotUtf8AreReadFromTheirRealPaths) {
  std::filesystem::create_directories(dir / "d\xe9");
  write("caf\xe9.png", "cafe");
  write("d\xe9/a.png", "in folder");
  struct Case {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::string name, data;
  } cases[] = {
      {{"sorvi", "caf\xe9.png"}, dir, "caf\uFFFD.png", "cafe"},
      {{"sorvi", (dir / "caf\xe9.png").string()}, "/", "caf\uFFFD.png", "cafe"},
      {{"sorvi", "a.png"}, dir / "d\xe9", "a.png", "in folder"},
      {{"sorvi", "../caf\xe9.png"}, dir / "d\xe9", "caf\uFFFD.png", "cafe"},
  };
  auto& w = open_window(false);
  inbox::page_loaded(fake, w, host::PageLoad::finished);
  for (const auto& c : cases) {
    // The fake window keeps scripts from earlier cases, so each case looks only at the four added
    // after this count.
    auto before = w.scripts().size();
    inbox::opened_by(fake, c.args, c.cwd);
    auto s = w.scripts();
    ASSERT_EQ(s.size(), before + 4) << c.args[1];
    const util::Json head = {{"chunks", util::Json::array()}, {"name", c.name}, {"saveTo", nullptr}, {"type", "image/png"}};
    EXPECT_EQ(s[before], "window.__sorviNext = " + head.dump() + ";") << c.args[1];
    EXPECT_EQ(s[before + 1], "window.__sorviNext.chunks.push('" + util::base64_encode(std::string_view(c.data)) + "');")
        << c.args[1];
  }
}

// The page is not loaded, so a file let through by mistake would show up in the queue count.
TEST_F(Opened, NothingToHandOverTouchesNothing) {
  write("notes.txt", "text");
  auto& w = open_window(false);
  inbox::opened_by(fake, {"/usr/bin/sorvi", "notes.txt", "--at-login"}, dir);
  inbox::opened_by(fake, {"/usr/bin/sorvi"}, dir);
  EXPECT_TRUE(w.actions().empty());
  EXPECT_EQ(inbox_state->queued(), 0u);
}

// Only the two URLs with an empty host or localhost are kept, and %20 is decoded to the space in
// the name on disk. Another host is skipped even though the same path exists here.
TEST(InboxOpened, UrlsThatAreNotLocalFilesAreSkipped) {
  auto dir = std::filesystem::path(testing::TempDir()) / ("inbox-urls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a b.jpg", std::ios::binary) << "jpg";
  std::string base = "file://" + dir.string();
  auto files = inbox::opened({"https://example.com/a.jpg", base + "/a%20b.jpg", "file://localhost" + dir.string() + "/a%20b.jpg",
                              "file://elsewhere" + dir.string() + "/a%20b.jpg", base + "/missing.jpg", "not a url"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a b.jpg");
  EXPECT_EQ(files[0].mime, "image/jpeg");
  EXPECT_EQ(files[0].data, (std::vector<std::uint8_t>{'j', 'p', 'g'}));
  EXPECT_FALSE(files[0].save_to);
  std::filesystem::remove_all(dir);
}

// After decoding, the path text ends in .png, but system calls stop at the NUL byte and would open
// the existing file secret. The result must be empty, not that file's content.
TEST(InboxOpened, APathWithANulByteNamesNoFile) {
  auto dir = std::filesystem::path(testing::TempDir()) / ("inbox-nul-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "secret", std::ios::binary) << "not a picture";
  EXPECT_TRUE(inbox::opened({"file://" + dir.string() + "/secret%00.png"}).empty());
  std::filesystem::remove_all(dir);
}

// A sequence cut short counts as one bad sequence, so E2 82 gives one U+FFFD. A byte that cannot
// continue what came before counts alone: A0 is not allowed after ED, so ED A0 80 gives three, and
// C0 AF gives two.
TEST_F(Opened, InvalidTextInAFileNameBecomesOneReplacementPerBadSequence) {
  struct Case {
    std::string on_disk;
    std::string name;
  } cases[] = {
      {"cut\xE2\x82.png", "cut\uFFFD.png"},             // a three-byte sequence cut short
      {"four\xF0\x9F\x98.png", "four\uFFFD.png"},     // a four-byte one cut short
      {"sur\xED\xA0\x80.png", "sur\uFFFD\uFFFD\uFFFD.png"},  // an encoded surrogate
      {"long\xC0\xAF.png", "long\uFFFD\uFFFD.png"},   // an overlong form
      {"lone\xFF.png", "lone\uFFFD.png"},
      {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},         // valid text stays
  };
  for (const auto& c : cases) {
    write(c.on_disk, "x");
    // Percent-encoding carries the raw bytes through the URL, so the replacement happens only when
    // the name is read back.
    auto files = inbox::opened({"file://" + dir.string() + "/" + util::url::percent_encode(c.on_disk, util::url::EncodeSet::component)});
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].name, c.name);
  }
}

// The system follows link to real/sub first, so link/.. is real and the file is real/pic.png.
// Shortening the path as text would cancel link against .. and read pic.png in the top folder,
// which holds "wrong".
TEST_F(Opened, AParentStepAfterALinkedFolderNamesTheFileTheSystemFinds) {
  std::filesystem::create_directories(dir / "real" / "sub");
  std::filesystem::create_directory_symlink(dir / "real" / "sub", dir / "link");
  write("pic.png", "wrong");
  write("real/pic.png", "right");
  auto& w = open_window();
  inbox::page_loaded(fake, w, host::PageLoad::finished);
  inbox::opened_by(fake, {"/usr/bin/sorvi", "link/../pic.png"}, dir);
  auto s = w.scripts();
  ASSERT_EQ(s.size(), 4u) << testing::PrintToString(s);
  EXPECT_EQ(s[1], "window.__sorviNext.chunks.push('" + util::base64_encode(std::string_view("right")) + "');");
}

}  // namespace
