// The store's pure rules: wording, ids, the full-text query, bounded texts, errors and addresses.
#include <gtest/gtest.h>

#include <set>

#include "store_fixture.h"

namespace {

using namespace store_test;

// here() has to agree with the Linux table in this test.
TEST(StoreWording, BothTables) {
  // Matching is by plain substring and exact case. "Macintosh" therefore turns into "PCintosh",
  // while "THIS MAC" and "finder" stay as they are. "this Mac" and "This Mac" are separate
  // patterns, so the capital at the start of a sentence survives.
  struct Case {
    std::string_view text, windows, linux;
  } cases[] = {
      {"nothing to change", "nothing to change", "nothing to change"},
      {"", "", ""},
      {"Finder and Finder", "File Explorer and File Explorer", "File Manager and File Manager"},
      {"THIS MAC", "THIS MAC", "THIS MAC"},
      {"on this Macintosh", "on this PCintosh", "on this computerintosh"},
      {"This Mac has no free space left", "This PC has no free space left", "This computer has no free space left"},
      {"The library on this Mac could not be read", "The library on this PC could not be read",
       "The library on this computer could not be read"},
      {"this Macthis Mac", "this PCthis PC", "this computerthis computer"},
      {"this This Mac", "this This PC", "this This computer"},
      {"Finder could not show it", "File Explorer could not show it", "File Manager could not show it"},
      {"finder", "finder", "finder"},
      {"FinderFinder.", "File ExplorerFile Explorer.", "File ManagerFile Manager."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reword(c.text, WINDOWS_WORDING), c.windows) << c.text;
    EXPECT_EQ(reword(c.text, LINUX_WORDING), c.linux) << c.text;
    EXPECT_EQ(here(c.text), c.linux) << c.text;
  }
}

TEST(StoreWording, RulesRunInOrderOverEachResult) {
  // A made-up table whose first replacement creates the second pattern: the second step sees it.
  const Wording chain{{{"a", "bb"}, {"bb", "c"}, {"cc", "d"}}};
  // "aa" becomes "bbbb" by the first rule, "cc" by the second and "d" by the third. Applying all
  // rules in a single pass would stop at "bbbb".
  EXPECT_EQ(reword("aa", chain), "d");
  // Non-overlapping, left to right: "aaa" holds "aa" once.
  const Wording pairs{{{"aa", "x"}, {"#1", "#2"}, {"#3", "#4"}}};
  EXPECT_EQ(reword("aaa", pairs), "xa");
  EXPECT_EQ(reword("aaaa", pairs), "xx");
}

// An id has 1 to 64 characters out of ASCII letters, digits, "-" and "_". Dots and slashes are
// refused, so an id used as a folder name cannot lead out of its parent.
TEST(StoreIds, IsId) {
  // The text is a std::string because one case holds a zero byte. Built without its length it
  // would end at "a", which is a valid id.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"abc-DEF_123", true},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"\xC3\xA9", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_id(c.text), c.ok) << c.text;
}

// Expects the text form of a random (version 4) UUID: lower-case hex in groups of 8-4-4-4-12.
TEST(StoreIds, NewIdShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_id();
    // Must stop the test on failure, since fixed positions are read below.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    // The two top bits of this digit are fixed to 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) continue;
      EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
    }
    EXPECT_TRUE(is_id(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The text is lowered and split at everything that is not a letter or digit, and an invalid byte
// such as 0xFF splits too. Each word becomes a quoted prefix term, so "hover" also finds
// "hovering". The quotes keep NEAR an ordinary word instead of an FTS5 operator. Input without any
// word gives an empty query.
TEST(StoreRules, FtsQuery) {
  struct Case {
    std::string_view q, fts;
  } cases[] = {
      {"", ""},
      {"  ,.;!? -- ** \"\" ", ""},
      {"hover", "\"hover\"*"},
      {"Drop-Down menu", "\"drop\"* \"down\"* \"menu\"*"},
      {"a\"b*c", "\"a\"* \"b\"* \"c\"*"},
      {"NEAR(x y)", "\"near\"* \"x\"* \"y\"*"},
      {"ÉCOLE straße", "\"école\"* \"straße\"*"},
      {"3d\xE2\x80\x94scene", "\"3d\"* \"scene\"*"},
      {"日本語", "\"日本語\"*"},
      {"x\xFFy", "\"x\"* \"y\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_query(c.q), c.fts) << c.q;
}

// There are three outcomes: a text within the limit, an empty optional for a missing or null key,
// and a 400 that names the key for a wrong type or a text too long.
TEST(StoreRules, BoundedText) {
  const Json body = {{"t", "héllo"}, {"n", nullptr}, {"num", 3}, {"arr", Json::array()}, {"long", std::string(6, 'x')}};
  struct Case {
    std::string_view key;
    std::size_t limit;
    std::optional<std::string> value;
    bool fails;
  } cases[] = {
      {"t", 5, "héllo", false},  // five characters, six bytes
      {"t", 4, {}, true},
      {"missing", 5, {}, false},
      {"n", 5, {}, false},
      {"num", 5, {}, true},
      {"arr", 5, {}, true},
      {"long", 5, {}, true},
      {"long", 6, std::string(6, 'x'), false},
  };
  for (const auto& c : cases) {
    auto r = text(body, c.key, c.limit);
    // !r asks only whether the call failed. A missing key is a success whose inner optional is
    // empty, and that is compared further down.
    ASSERT_EQ(!r, c.fails) << c.key;
    if (c.fails) {
      EXPECT_EQ(r.error(), (Error{400, std::string(c.key) + ": not valid"}));
    } else {
      EXPECT_EQ(*r, c.value) << c.key;
    }
  }
  EXPECT_EQ(*text(Json::array({1}), "t", 5), std::nullopt);  // not an object: no keys
  EXPECT_EQ(*text(Json(nullptr), "t", 5), std::nullopt);
}

TEST(StoreErrors, JsonAndConversions) {
  EXPECT_EQ(Json(Error{404, "Not found"}).dump(), R"({"error":"Not found","status":404})");
  auto full = io_error(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(full, (Error{507, "This computer has no free space left"}));
  // The same condition arrives here as a raw errno in the system category and must also be
  // recognised as a full disk.
  auto full_system = io_error(std::error_code(ENOSPC, std::system_category()));
  EXPECT_EQ(full_system.status, 507);
  // This error becomes a 500, with the system's own message added after the fixed text.
  auto denied = io_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(denied.error, "The library folder could not be used: Permission denied");
  auto db = database_error("disk I/O error");
  EXPECT_EQ(db, (Error{500, "The library on this computer could not be read: disk I/O error"}));
  // Only the fixed part is reworded.
  EXPECT_EQ(database_error("this Mac").error, "The library on this computer could not be read: this Mac");
  // fail() rewords the text it is given, whereas the detail passed to database_error stays as it
  // came.
  EXPECT_EQ(fail(400, "Finder").value(), (Error{400, "File Manager"}));
}

TEST(StoreRecords, MediaUrl) {
  // An empty path stays empty instead of turning into the bare base address, so a record without a
  // file gets no link. Other paths are appended as they are, with blanks and non-ASCII letters
  // left unescaped.
  EXPECT_EQ(media_url(BASE, ""), "");
  EXPECT_EQ(media_url(BASE, "abc/media.png"), "https://sorvi-media.test/abc/media.png");
  EXPECT_EQ(media_url(BASE, "a b/ü.png"), "https://sorvi-media.test/a b/ü.png");
}

}  // namespace
