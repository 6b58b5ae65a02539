/*
 * Checks how requests become library calls and what those calls answer. Tables of cases drive
 * library::plan, which turns a method and an address into an operation with its id and query
 * values, and library::decode, which reads base64 strictly; neither needs a library. The fixture
 * then sends whole requests through library_request to a real library, with files put in
 * beforehand by the upload calls. There the steps of a test build on each other, so their order
 * matters.
 */
#include "library/router.h"

#include <gtest/gtest.h>

#include "library/library.h"
#include "library_home.h"

namespace {

using library::Call;
using Op = Call::Op;

// A row with an operation is expected to succeed, and its status is then not looked at. The id
// defaults to empty, so rows for whole listings also check that no id is made up.
struct Route {
  std::string method;
  std::string path;
  std::optional<Op> op;  // nullopt: an error
  std::string id = {};
  int status = 0;        // the error's status
};

// Two rows show how the prefix is cut. "/api//api/refs" loses "/api/", leaving "/api/refs", and
// loses it again, leaving "refs", which is a listing. "/api/api/refs" leaves "api/refs", which no
// longer starts with "/api/", so it is a 404. In "/api/refs/%2e%2e/collections" the escaped dots
// count as "..", which drops "refs" and reaches the collections.
TEST(Router, MethodsAndPaths) {
  const Route cases[] = {
      {"GET", "/api/refs", Op::list_refs},
      {"GET", "/api/collections", Op::list_collections},
      {"GET", "/api/categories", Op::categories},
      {"GET", "/api/refs/abc", Op::get_ref, "abc"},
      {"GET", "/api/refs/", Op::get_ref, ""},
      {"GET", "/api/collections/c1", Op::get_collection, "c1"},
      {"POST", "/api/collections", Op::create_collection},
      {"POST", "/api/refs", Op::save_link},
      {"POST", "/api/refs/x/poster", Op::set_poster, "x"},
      {"PATCH", "/api/refs/x", Op::update_ref, "x"},
      {"PATCH", "/api/collections/x", Op::update_collection, "x"},
      {"DELETE", "/api/refs/x", Op::delete_ref, "x"},
      {"DELETE", "/api/collections/x", Op::delete_collection, "x"},
      // The prefix: every repetition of "/api/" at the start goes, one after another.
      {"GET", "/api//api/refs", Op::list_refs},
      {"GET", "/api/api/refs", std::nullopt, "", 404},
      {"GET", "/refs", std::nullopt, "", 404},
      {"POST", "/refs", std::nullopt, "", 404},
      {"PATCH", "/refs/x", std::nullopt, "", 404},
      {"DELETE", "/refs/x", std::nullopt, "", 404},
      {"GET", "/api", std::nullopt, "", 404},
      {"GET", "/api/", std::nullopt, "", 404},
      // Relative paths and whole addresses resolve against http://localhost/.
      {"GET", "api/refs", Op::list_refs},
      {"GET", "refs", std::nullopt, "", 404},
      {"GET", "https://elsewhere.example/api/refs?q=x", Op::list_refs},
      {"GET", "//elsewhere.example/api/refs/7", Op::get_ref, "7"},
      {"GET", "http://[::1", std::nullopt, "", 400},
      {"GET", "https://", std::nullopt, "", 400},
      // Dot segments are resolved; escapes stay in the id as sent.
      {"GET", "/api/x/../refs", Op::list_refs},
      {"GET", "/api/refs/./a", Op::get_ref, "a"},
      {"GET", "/api/refs/%2e%2e/collections", Op::list_collections},
      {"GET", "/api/refs/a%2Fb", Op::get_ref, "a%2Fb"},
      {"GET", "/api/refs/a b", Op::get_ref, "a%20b"},
      {"GET", "/api/refs/a\\b", std::nullopt, "", 404},  // a backslash is a slash here
      // Methods are upper case only, and each row has its own segment count.
      {"get", "/api/refs", std::nullopt, "", 404},
      {"Get", "/api/refs", std::nullopt, "", 404},
      {"PUT", "/api/refs/x", std::nullopt, "", 404},
      {"GET", "/api/refs/x/poster", std::nullopt, "", 404},
      {"POST", "/api/refs/x", std::nullopt, "", 404},
      {"POST", "/api/refs/x/poster/", std::nullopt, "", 404},
      {"DELETE", "/api/refs", std::nullopt, "", 404},
      {"PATCH", "/api/collections", std::nullopt, "", 404},
      {"GET", "/api/refs/x/y", std::nullopt, "", 404},
      {"GET", "/api/categories/x", std::nullopt, "", 404},
      {"GET", "file:///api/refs", Op::list_refs},
      {"GET", "foo://h/api/refs/a", Op::get_ref, "a"},
      {"GET", "/api/refs/q#/x", Op::get_ref, "q"},
      {"GET", "mailto:/api/refs", Op::list_refs},
  };
  for (const auto& c : cases) {
    auto got = library::plan(c.method, c.path);
    if (c.op) {
      // ASSERT rather than EXPECT: a failed plan has no operation or id to compare, so the test
      // stops at this row.
      ASSERT_TRUE(got) << c.method << " " << c.path << ": " << got.error().error;
      EXPECT_EQ(got->op, *c.op) << c.method << " " << c.path;
      EXPECT_EQ(got->id, c.id) << c.method << " " << c.path;
    } else {
      ASSERT_FALSE(got) << c.method << " " << c.path;
      EXPECT_EQ(got.error().status, c.status) << c.method << " " << c.path;
      // The text follows from the status: 400 is an address that cannot be parsed, and the other
      // error rows are addresses that parse but match no route.
      EXPECT_EQ(got.error().error, c.status == 400 ? "Not a path" : "Not found");
    }
  }
}

// A number that cannot be read gives the default, 60 for the limit and 0 for the offset, and never
// an error. One that can be read is passed on unbounded, even -5, since the bounds are the
// store's. Of a repeated name the first value counts.
TEST(Router, ListingQuery) {
  struct Case {
    std::string query;
    std::string q, category, collection;
    std::int64_t limit, offset;
  };
  // Names and values are unescaped before use: "+10" becomes " 10", which is no number because of
  // the blank, while "%2B10" becomes "+10" and gives 10. A pair is split at its first "=", so
  // "q=a=b" yields "a=b". The 64-bit extremes are kept and one step past either gives the default.
  // The byte FF is not UTF-8 and turns into U+FFFD, written here as its three bytes.
  const Case cases[] = {
      {"", "", "", "", 60, 0},
      {"?limit=abc", "", "", "", 60, 0},
      {"?limit=-5&offset=7", "", "", "", -5, 7},
      {"?limit=10&limit=20", "", "", "", 10, 0},
      {"?limit=+10&offset=-0", "", "", "", 60, 0},  // "+" is a blank in a query
      {"?limit=%2B10&offset=%2D3", "", "", "", 10, -3},
      {"?limit=1e3&offset=0x10", "", "", "", 60, 0},
      {"?limit=%2010&offset=10%20", "", "", "", 60, 0},
      {"?limit=&offset=", "", "", "", 60, 0},
      {"?limit=+-1&offset=--1", "", "", "", 60, 0},
      {"?limit=9223372036854775807&offset=-9223372036854775808", "", "", "", INT64_MAX, INT64_MIN},
      {"?limit=9223372036854775808&offset=-9223372036854775809", "", "", "", 60, 0},
      {"?q=hover+card", "hover card", "", "", 60, 0},
      {"?q=a%26b", "a&b", "", "", 60, 0},
      {"?q=1%2B1", "1+1", "", "", 60, 0},
      {"?q=a=b&q=second", "a=b", "", "", 60, 0},
      {"?q", "", "", "", 60, 0},
      {"?category=Hover&collection=unsorted", "", "Hover", "unsorted", 60, 0},
      {"?collection=%F0%9F%98%80", "", "", "\xF0\x9F\x98\x80", 60, 0},
      {"?a=1&&q=x&", "x", "", "", 60, 0},
      {"?Q=upper", "", "", "", 60, 0},
      {"?%71=escaped-name", "escaped-name", "", "", 60, 0},
      {"?a=1#q=x", "", "", "", 60, 0},
      {"?q=%FF", "\xEF\xBF\xBD", "", "", 60, 0},
  };
  for (const auto& c : cases) {
    // The path is one that routes by itself, so a failure here is due to the query.
    auto got = library::plan("GET", "/api/refs" + c.query);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(got->list.q, c.q) << c.query;
    EXPECT_EQ(got->list.category, c.category) << c.query;
    EXPECT_EQ(got->list.collection, c.collection) << c.query;
    EXPECT_EQ(got->list.limit, c.limit) << c.query;
    EXPECT_EQ(got->list.offset, c.offset) << c.query;
  }
}

// Sizes are unsigned 32-bit numbers without a default: what cannot be read is left out, and the
// request still succeeds.
TEST(Router, PosterQuery) {
  struct Case {
    std::string query;
    std::optional<std::uint32_t> w, h;
  };
  // 4294967295 is the largest value kept; 4294967296 and -1 fall outside the range and are
  // dropped. Zero is a value like any other here.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"?w=640&h=abc", 640, std::nullopt},
      {"?w=+640&h=360", std::nullopt, 360},  // "+" is a blank in a query
      {"?w=%2B640", 640, std::nullopt},
      {"?w=-1&h=4294967295", std::nullopt, 4294967295u},
      {"?w=4294967296&h=0", std::nullopt, 0u},
      {"?w=1.5&h=", std::nullopt, std::nullopt},
      {"?w=7&w=8", 7, std::nullopt},
      {"?w=%36%34", 64, std::nullopt},
      {"?w=%2B", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = library::plan("POST", "/api/refs/x/poster" + c.query);
    ASSERT_TRUE(got) << c.query;
    // The optionals are compared whole, so a size of 0 and a missing size do not pass for each
    // other.
    EXPECT_EQ(got->width, c.w) << c.query;
    EXPECT_EQ(got->height, c.h) << c.query;
  }
}

// Strict base64 has one accepted spelling for any bytes. In "Zg==" the letters stand for 25 and
// 32, bits 011001 100000: the first eight are "f" and the four left over are zero. In "Zh==" the
// second letter is 33, which leaves 0001 over, so it is refused although a lax decoder would read
// "f" as well.
TEST(Router, Decode) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"+/8=", "\xfb\xff"},
      {"Zm8", std::nullopt},       // padding missing
      {"Zg=", std::nullopt},
      {"Zm9v\n", std::nullopt},    // line break
      {"Zm 9v", std::nullopt},
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9v====", std::nullopt},
      {"=Zm9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = library::decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
    } else {
      ASSERT_FALSE(got) << c.text;
      // The refused texts share one error, whatever is wrong with them.
      EXPECT_EQ(got.error(), (library::Error{400, "Damaged data"}));
    }
  }
}

// Against the shared strict decoder, on random texts and on damaged copies of valid ones.
TEST(Router, DecodeAgreesWithTheStrictDecoder) {
  // The seed is fixed and the generator's output is set by the C++ standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(3);
  // Besides the standard alphabet and its padding, this has the two URL-safe characters, a blank
  // and a line break, so random texts also meet characters to refuse.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ \n";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds encode 0 to 39 bytes. Those divisible by four then get one character replaced,
    // possibly by the same one, and the others stay valid. Odd rounds are 0 to 12 random
    // characters.
    if (round % 2 == 0) {
      text = util::base64_encode(library::testing::pattern(rng() % 40, static_cast<std::uint32_t>(round)));
      // The check for an empty text also keeps the remainder below from dividing by zero.
      if (!text.empty() && round % 4 == 0) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    } else {
      auto n = rng() % 13;
      for (std::size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    }
    auto ours = library::decode(text);
    auto shared = util::base64_decode(text, util::Base64::standard);
    // Both must accept or both refuse; the bytes are compared only once both have accepted.
    ASSERT_EQ(ours.has_value(), shared.has_value()) << text;
    if (ours) {
      EXPECT_EQ(*ours, *shared) << text;
    }
  }
}

// The router over a real library.
class RouterOnLibrary : public library::testing::TempHome {
 protected:
  // The address under which the replies name media: a ref's file is this, a slash, the id and the
  // file name.
  library::State state{"http://media.test/p"};
  library::store::Result<util::Json> request(std::string method, std::string path,
                                             std::optional<util::Json> body = std::nullopt) {
    // A body left out stays nullopt on its way to the library, so tests can tell a request without
    // a body from one with a JSON value.
    return library::library_request(state, method, path, body);
  }
  // Puts a file in by the three upload steps: start gives an upload id, one piece carries all the
  // bytes as base64, and finish makes the ref whose id is returned. The checks are EXPECTs because
  // ASSERT cannot be used in a function that returns a value; a failed finish gives an empty id.
  std::string add_ref(const std::string& name, const std::string& mime, const util::Bytes& bytes,
                      const std::string& title) {
    auto up = library::library_upload_start(state);
    EXPECT_TRUE(up);
    auto id = up->get<std::string>();
    EXPECT_TRUE(library::library_upload_piece(state, id, util::base64_encode(bytes)));
    library::FinishArgs args{name, mime, title, "", std::nullopt, std::nullopt};
    auto ref = library::library_upload_finish(state, id, args);
    EXPECT_TRUE(ref) << ref.error().error;
    return ref ? (*ref)["id"].get<std::string>() : "";
  }
};

// Follows two refs through their life. The clip is added second, so it leads the listing; it moves
// into a collection and outlives it. The picture stays unsorted and is deleted at the end.
TEST_F(RouterOnLibrary, ListsSearchesEditsAndDeletes) {
  auto png = add_ref("hover-card.png", "image/png", library::testing::tiny_png(), "Hover card");
  auto clip = add_ref("scroll.mp4", "video/mp4", library::testing::pattern(100), "Scroll snap");

  auto all = request("GET", "/api/refs");
  ASSERT_TRUE(all) << all.error().error;
  EXPECT_EQ((*all)["total"], 2);
  EXPECT_EQ((*all)["refs"][0]["id"], clip);  // newest first
  EXPECT_EQ((*all)["refs"][0]["mediaUrl"], "http://media.test/p/" + clip + "/media.mp4");

  // The path without its leading slash reaches the same route, "+" makes the search "hover car",
  // which finds "Hover card", and the unreadable limit falls back to the default.
  auto found = request("GET", "api/refs?q=hover+car&limit=abc");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["total"], 1);
  EXPECT_EQ((*found)["refs"][0]["id"], png);

  auto page = request("GET", "/api/refs?limit=-5&offset=1");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["refs"].size(), 1u);  // the store's bounds: a page of one
  // The offset of 1 skips the clip, which is the newer one.
  EXPECT_EQ((*page)["refs"][0]["id"], png);

  auto col = request("POST", "/api/collections", util::Json{{"name", "  Motion  "}});
  ASSERT_TRUE(col) << col.error().error;
  // The blanks around the name are gone before it is stored.
  EXPECT_EQ((*col)["name"], "Motion");
  auto cid = (*col)["id"].get<std::string>();

  auto moved = request("PATCH", "/api/refs/" + clip, util::Json{{"collectionId", cid}, {"title", "Snap"}});
  ASSERT_TRUE(moved) << moved.error().error;
  EXPECT_EQ((*moved)["collectionName"], "Motion");
  auto in = request("GET", "/api/refs?collection=" + cid);
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)["total"], 1);

  auto unchanged = request("PATCH", "/api/refs/" + clip);  // no body: JSON null, no change
  ASSERT_TRUE(unchanged);
  EXPECT_EQ((*unchanged)["title"], "Snap");

  auto cols = request("GET", "/api/collections");
  ASSERT_TRUE(cols);
  // The clip is the one counted in the collection, and the picture is the one left unsorted.
  EXPECT_EQ((*cols)["collections"][0]["count"], 1);
  EXPECT_EQ((*cols)["unsortedCount"], 1);
  auto cats = request("GET", "/api/categories");
  ASSERT_TRUE(cats);
  EXPECT_EQ((*cats)["categories"].size(), 12u);

  auto renamed = request("PATCH", "/api/collections/" + cid, util::Json{{"name", "Moves"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*request("GET", "/api/collections/" + cid))["name"], "Moves");
  EXPECT_EQ(*request("DELETE", "/api/collections/" + cid), (util::Json{{"ok", true}}));
  // Deleting a collection lets go of its refs without deleting them: the clip is still found, now
  // with no collection.
  EXPECT_EQ((*request("GET", "/api/refs/" + clip))["collectionId"], nullptr);
  EXPECT_EQ(*request("DELETE", "/api/refs/" + png), (util::Json{{"ok", true}}));
  // A second delete finds nothing and says so, rather than answering "ok" again.
  EXPECT_EQ(request("DELETE", "/api/refs/" + png).error(), (library::Error{404, "Not found"}));
  // The ref's media folder goes with it, not just its entry in the listing.
  EXPECT_FALSE(std::filesystem::exists(folder() / "media" / png));
}

TEST_F(RouterOnLibrary, ErrorsAndPosters) {
  auto clip = add_ref("clip.mp4", "video/mp4", library::testing::pattern(100), "");

  // The route exists, as the table above has it as save_link; the 422 is the library's answer to
  // the operation, not a routing error.
  EXPECT_EQ(request("POST", "/api/refs", util::Json{{"url", "https://x.example"}}).error(),
            (library::Error{422, library::store::here("Update sorvi to save links to this Mac")}));
  EXPECT_EQ(request("GET", "/api/refs/none").error(), (library::Error{404, "Not found"}));
  // This path routes to a ref with an empty id, so the 404 comes from looking it up; the
  // lower-case method below fails in the router, with the same answer.
  EXPECT_EQ(request("GET", "/api/refs/").error(), (library::Error{404, "Not found"}));
  EXPECT_EQ(request("get", "/api/refs").error(), (library::Error{404, "Not found"}));
  EXPECT_EQ(request("GET", "http://[::1").error(), (library::Error{400, "Not a path"}));
  // A name of blanks alone is empty once trimmed, and so counts as missing.
  EXPECT_EQ(request("POST", "/api/collections", util::Json{{"name", " "}}).error(),
            (library::Error{400, "Name is required"}));

  // Damaged poster data is refused before the store is asked (which would say 404 for this id).
  EXPECT_EQ(request("POST", "/api/refs/none/poster", util::Json{{"data", "Zm8"}}).error(),
            (library::Error{400, "Damaged data"}));
  // No body: an empty frame reaches the store.
  EXPECT_EQ(request("POST", "/api/refs/none/poster").error(), (library::Error{404, "Not found"}));
  // The same empty frame sent to a ref that exists: the lookup now succeeds, so the complaint is
  // about the frame. The unknown id above got its 404 first.
  EXPECT_EQ(request("POST", "/api/refs/" + clip + "/poster").error(), (library::Error{400, "Send a JPEG frame"}));
  // Data that is not a string is treated like no data, and is not reported as damaged.
  EXPECT_EQ(request("POST", "/api/refs/" + clip + "/poster", util::Json{{"data", 5}}).error(),
            (library::Error{400, "Send a JPEG frame"}));

  // A baseline JPEG header with a 640 x 360 start-of-frame.
  util::Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x68, 0x02, 0x80, 0x03, 0x01, 0x22, 0x00};
  // The header gives a height of 360, but the query's "abc" cannot be read and the reply's height
  // is null: it is not filled in from the picture.
  auto framed = request("POST", "/api/refs/" + clip + "/poster?w=640&h=abc",
                        util::Json{{"data", util::base64_encode(jpeg)}});
  ASSERT_TRUE(framed) << framed.error().error;
  EXPECT_EQ((*framed)["posterUrl"], "http://media.test/p/" + clip + "/poster.jpg");
  EXPECT_EQ((*framed)["width"], 640);
  EXPECT_EQ((*framed)["height"], nullptr);
}

}  // namespace
