/*
 * Checks how files of the media library are answered: which bytes a Range header selects, which
 * headers an answer carries and which paths are refused. parse_range is tested alone, with a table
 * of headers and file sizes. The fixture tests write files below a temporary library folder, pass
 * a MediaRequest to library::serve and inspect the status, headers and body that come back. Its
 * get() fixes the method, folder and origin, and tests that vary one of these call serve directly.
 * The last test lets serve find the folder by itself, and takes HOME away only after the cases
 * that need it.
 */
#include "library/serve.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "library/library.h"
#include "library_home.h"
#include "util/home.h"

namespace {

using library::MediaAnswer;
using library::MediaRequest;
using library::parse_range;

const std::string ORIGIN = "https://sorvi.example";

TEST(MediaRange, ServedSpans) {
  struct Case {
    std::string header;
    std::uint64_t size;
    // Both ends are inclusive, so {500, 999} stands for 500 bytes.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // nullopt: 416
  };
  // An open end is cut to 4,194,304 bytes: from 0 it stops at 4194303, from 10 at 4194313. A side
  // that is not a number counts as missing, so "abc-100" means the last 100 bytes, 900 to 999.
  // 18446744073709551616 is one more than 64 bits can hold and also counts as missing: as an end
  // it leaves 0 to 999, as a start with no end it leaves nothing to serve. In the last row, adding
  // the window to the start would wrap past zero, yet the span must stop at size minus one.
  const Case cases[] = {
      {"bytes=0-", 10'485'760, {{0, 4'194'303}}},
      {"bytes=-500", 1000, {{500, 999}}},
      {"bytes=-2000", 1000, {{0, 999}}},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=500-100", 1000, std::nullopt},
      {"bytes=0-99999", 1000, {{0, 999}}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=999-999", 1000, {{999, 999}}},
      {"bytes=0-10, 20-30", 1000, {{0, 10}}},
      {"bytes= 0-10 ", 1000, {{0, 10}}},
      {"bytes=\t5-9\t", 1000, {{5, 9}}},
      {"bytes=+5-9", 1000, {{5, 9}}},
      {"bytes=5-+9", 1000, {{5, 9}}},
      {"Bytes=0-10", 1000, std::nullopt},
      {"items=0-10", 1000, std::nullopt},
      {"bytes =0-10", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes", 1000, std::nullopt},
      {"bytes=0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=abc-100", 1000, {{900, 999}}},
      {"bytes=10-abc", 10'485'760, {{10, 4'194'313}}},
      {"bytes=-5-9", 1000, std::nullopt},
      {"bytes=1 0-20", 1000, {{980, 999}}},  // no first number: the last 20 bytes
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=-5", 0, std::nullopt},
      {"bytes=18446744073709551615-", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=0-18446744073709551616", 1000, {{0, 999}}},
      {"bytes=18446744073709551615-18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"bytes=18446744073709551610-", 18446744073709551615ull,
       {{18446744073709551610ull, 18446744073709551614ull}}},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, c.size);
    if (!c.span) {
      EXPECT_FALSE(got) << c.header;
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the result.
      ASSERT_TRUE(got) << c.header;
      EXPECT_EQ(got->start, c.span->first) << c.header;
      EXPECT_EQ(got->end, c.span->second) << c.header;
    }
  }
}

class MediaScheme : public library::testing::TempHome {
 protected:
  void SetUp() override {
    // This override replaces the base version, so TempHome's own preparation runs only because it
    // is called here.
    TempHome::SetUp();
    root = folder();
  }
  // Joins the parts unchecked, so a test can also place files that serve must refuse, such as
  // ".hidden" or "sub/file".
  std::filesystem::path media(std::string_view id, std::string_view name) {
    return root / "media" / std::string(id) / std::string(name);
  }
  // Hands the path over untouched, query and escapes included. Without a range the request has no
  // Range header at all, which is a different case from an empty or malformed one.
  MediaAnswer get(std::string path, std::optional<std::string> range = std::nullopt) {
    MediaRequest request{"GET", std::move(path), {}};
    if (range) request.headers.emplace_back("Range", *range);
    return library::serve(request, root, ORIGIN);
  }
  std::filesystem::path root;
};

// Keeps the order and spelling of the headers, so comparing two lists also compares their order.
std::vector<std::string> names(const MediaAnswer& a) {
  std::vector<std::string> out;
  for (auto& [k, v] : a.headers) out.push_back(k);
  return out;
}

TEST_F(MediaScheme, WholeFileAndRangesCarryTheirHeaders) {
  // 10 MiB, more than the 4 MiB window of an open range, so the cut shows up in the first ranged
  // answer. Without a Range header the body is not cut.
  auto bytes = library::testing::pattern(10'485'760);
  library::testing::write_file(media("abc-1", "media.mp4"), bytes);
  const std::string text(bytes.begin(), bytes.end());

  // The query is dropped before the file is looked up.
  auto whole = get("/abc-1/media.mp4?cache=1");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, text);
  EXPECT_EQ(names(whole), (std::vector<std::string>{"content-type", "accept-ranges", "x-content-type-options",
                                                     "content-security-policy", "access-control-allow-origin"}));
  // Header lookup ignores case: the answer lists this name as "content-type".
  EXPECT_EQ(*whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(*whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(*whole.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(*whole.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(*whole.header("access-control-allow-origin"), ORIGIN);

  auto first = get("/abc-1/media.mp4", "bytes=0-");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(*first.header("content-range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(first.body, text.substr(0, 4'194'304));
  // A ranged answer has one header more than a whole one, content-range in fifth place.
  EXPECT_EQ(names(first).size(), 6u);
  EXPECT_EQ(names(first)[4], "content-range");

  // Only 760 bytes remain from 10485000, fewer than the window, so the span ends at the last byte
  // of the file.
  auto tail = get("/abc-1/media.mp4", "bytes=10485000-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(*tail.header("content-range"), "bytes 10485000-10485759/10485760");
  EXPECT_EQ(tail.body, text.substr(10'485'000));

  auto refused = get("/abc-1/media.mp4", "items=0-1");
  EXPECT_EQ(refused.status, 416);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_EQ(*refused.header("content-range"), "bytes */10485760");
  EXPECT_EQ(names(refused), names(first));
}

TEST_F(MediaScheme, RangeHeaderOutsideVisibleAsciiCountsAsAbsent) {
  auto bytes = library::testing::pattern(1000);
  library::testing::write_file(media("r", "media.png"), bytes);
  // Each value begins with a valid "bytes=0-9". Getting all 1000 bytes instead of 10 shows that
  // one bad character discards the whole header.
  for (std::string header : {std::string("bytes=0-9\x01"), std::string("bytes=0-9\xC3\xA9"), std::string("bytes=0-9\n")}) {
    auto a = get("/r/media.png", header);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), 1000u);
  }
  // Neither the POST method nor the mixed case of the header name keeps the range from being
  // applied.
  MediaRequest lower{"POST", "/r/media.png", {{"rAnGe", "bytes=-10"}}};
  auto a = library::serve(lower, root, ORIGIN);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body.size(), 10u);
}

TEST_F(MediaScheme, EmptyFile) {
  library::testing::write_file(media("e", "media.gif"), {});
  auto whole = get("/e/media.gif");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.empty());
  // An empty file has no byte 0, so even the widest range cannot be met.
  auto ranged = get("/e/media.gif", "bytes=0-");
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(*ranged.header("content-range"), "bytes */0");
}

TEST_F(MediaScheme, PathsThatNameNoMediaFile) {
  // These files really exist below the folder, so the matching 404 answers come from the rules for
  // paths and not from a missing file.
  library::testing::write_file(media("abc", "media.mp4"), library::testing::pattern(10));
  library::testing::write_file(media("abc", ".hidden"), library::testing::pattern(10));
  library::testing::write_file(media("abc", "sub/file"), library::testing::pattern(10));
  library::testing::write_file(media("abc", "media x.mp4"), library::testing::pattern(10));
  library::testing::write_file(media("abc", "media%20x.mp4"), library::testing::pattern(10));
  library::testing::write_file(root / "media" / "media.mp4", library::testing::pattern(10));
  library::testing::write_file(root / "library.db", library::testing::pattern(10));
  std::filesystem::create_directories(media("abc", "folder.mp4"));
  // A pipe exists under a valid name but is no regular file. A blocking open for reading would
  // wait for a writer and hang the test.
  ASSERT_EQ(::mkfifo(media("abc", "pipe.mp4").c_str(), 0600), 0);
  // Escapes are not decoded: "%61bc" would become the existing "abc", and "media%20x.mp4" is
  // refused although files with the escaped and the plain name both exist. The ".." paths aim at
  // the library.db written above.
  const char* paths[] = {
      "/abc/.hidden", "/abc/sub/file", "/abc/media%20x.mp4", "/abc/media x.mp4", "//media.mp4", "/media.mp4",
      "/abc/",  // the reference's folder
      "/abc/folder.mp4", "/abc/pipe.mp4", "/abc/missing.mp4", "abc/media.mp4", "", "/", "/../library.db", "/abc/../../library.db",
      "/a.c/media.mp4", "/%61bc/media.mp4", "/abc/..", "/abc/.",
  };
  for (const char* path : paths) {
    auto a = get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_TRUE(a.body.empty()) << path;
    // A refusal carries the origin header alone, without a content type or a length of the file.
    EXPECT_EQ(names(a), std::vector<std::string>{"access-control-allow-origin"}) << path;
  }
  // The control case: the same file is served under its proper path. Unlike "?", a "#" is not cut
  // off and makes the name invalid.
  EXPECT_EQ(get("/abc/media.mp4").status, 200);
  EXPECT_EQ(get("/abc/media.mp4#x").status, 404);
}

TEST_F(MediaScheme, UnknownExtensionIsOctetStream) {
  library::testing::write_file(media("x_1", "poster.bin"), library::testing::pattern(3));
  // The extension is matched without regard to case.
  library::testing::write_file(media("x_1", "Poster.JPEG"), library::testing::pattern(3));
  EXPECT_EQ(*get("/x_1/poster.bin").header("content-type"), "application/octet-stream");
  EXPECT_EQ(*get("/x_1/Poster.JPEG").header("content-type"), "image/jpeg");
}

TEST_F(MediaScheme, NoLibraryFolderOrNoOriginHeader) {
  library::testing::write_file(media("abc", "media.mp4"), library::testing::pattern(10));
  // Without a folder the answer is 404 although the file is on disk, and the origin header is
  // still sent.
  auto none = library::serve(MediaRequest{"GET", "/abc/media.mp4", {}}, std::nullopt, ORIGIN);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(names(none), std::vector<std::string>{"access-control-allow-origin"});
  // Without an origin the header is left out, not sent empty, so the lookup gives a null pointer.
  auto bare = library::serve(MediaRequest{"GET", "/abc/media.mp4", {}}, root, std::nullopt);
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.header("access-control-allow-origin"), nullptr);
}

TEST_F(MediaScheme, OriginOfTheHomeAddress) {
  library::testing::write_file(media("abc", "media.mp4"), library::testing::pattern(10));
  struct Case {
    const char* home;
    const char* origin;
  };
  // The origin is scheme, host and port only: the path goes, the host becomes lower case, and port
  // 443 is dropped for https while 8123 and 8443 stay.
  const Case cases[] = {
      {"https://sorvi.example/", "https://sorvi.example"},
      {"https://sorvi.example:443/app/", "https://sorvi.example"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"https://EXAMPLE.com:8443", "https://example.com:8443"},
  };
  for (const auto& c : cases) {
    auto home = util::url::parse(c.home);
    ASSERT_TRUE(home) << c.home;
    EXPECT_EQ(library::allowed_origin(*home), c.origin);
    auto a = library::serve(MediaRequest{"GET", "/abc/media.mp4", {}}, *home);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(*a.header("access-control-allow-origin"), c.origin);
  }
  ::unsetenv("HOME");
  // With HOME unset and no password entry there is no home directory left to find the library in.
  // The answer is then a 404 that still names the origin.
  util::UsePasswd no_entry([] { return std::nullopt; });
  auto a = library::serve(MediaRequest{"GET", "/abc/media.mp4", {}}, *util::url::parse("https://sorvi.example/"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(*a.header("access-control-allow-origin"), "https://sorvi.example");
}

}  // namespace
