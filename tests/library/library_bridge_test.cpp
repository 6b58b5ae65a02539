// The library commands through the command handler and the bridge of the fake host: argument
// reading, async answers and the error record form.
#include <gtest/gtest.h>

#include <future>

#include "shell/commands.h"
#include "host/fake/fake_host.h"
#include "library/library.h"
#include "library/media_scheme.h"
#include "library/net/net.h"
#include "library_app.h"

namespace {

using util::Json;

// Each test gets the fake application from AppHome, whose handler is the real command table and
// whose permission check says yes to everything.
class LibraryBridge : public library::testing::AppHome {
 protected:
  // Sends one command as the page at that address would and waits for its answer, so the tests
  // read as plain sequential calls though the commands may answer later.
  host::fake::Answer call(std::string command, Json args = Json::object()) {
    auto answer = app.call(std::move(command), std::move(args), "https://sorvi.example/");
    return app.wait(answer);
  }
};

// Follows one picture through the whole path: start gives an id, the piece adds base64 data under
// it, finish turns the upload into a reference, and the list and read calls then find it.
TEST_F(LibraryBridge, UploadListAndRead) {
  auto info = call("library_info");
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["refs"], 0);

  auto up = call("library_upload_start");
  ASSERT_TRUE(up.ok) << up.value;
  auto id = up.value.get<std::string>();
  auto png = library::testing::tiny_png();
  auto piece = call("library_upload_piece", {{"upload", id}, {"data", util::base64_encode(png)}});
  ASSERT_TRUE(piece.ok) << piece.value;
  EXPECT_EQ(piece.value, nullptr);

  // Without "notes" the body never runs: the upload stays where it is.
  auto refused = call("library_upload_finish", {{"upload", id}, {"name", "a.png"}, {"mime", "image/png"}, {"title", ""}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `notes` for command `library_upload_finish`: command library_upload_finish missing required "
            "key notes");
  // The id is also the file's name under tmp. It has to survive the refusal, because the next call
  // finishes this same upload.
  EXPECT_TRUE(std::filesystem::exists(folder() / "tmp" / id));

  // Null is accepted for "collectionId" and "link", whereas the missing "notes" key above was
  // refused.
  auto ref = call("library_upload_finish", {{"upload", id}, {"name", "a.png"}, {"mime", "image/png"}, {"title", ""},
                                            {"notes", "n"}, {"collectionId", nullptr}, {"link", nullptr}});
  ASSERT_TRUE(ref.ok) << ref.value;
  EXPECT_EQ(ref.value["sourceSite"], "upload");
  // The address is the base given to the State in AppHome, then the id, then "media" with the
  // type's extension; the uploaded name "a.png" does not appear in it.
  EXPECT_EQ(ref.value["mediaUrl"], "http://media.test/p/" + ref.value["id"].get<std::string>() + "/media.png");

  auto list = call("library_request", {{"method", "GET"}, {"path", "/api/refs?q=a"}});
  ASSERT_TRUE(list.ok) << list.value;
  EXPECT_EQ(list.value["total"], 1);

  auto chunk = call("library_read", {{"id", ref.value["id"]}, {"poster", false}, {"offset", 0u}});
  ASSERT_TRUE(chunk.ok) << chunk.value;
  EXPECT_EQ(chunk.value["data"], util::base64_encode(png));
}

TEST_F(LibraryBridge, ArgumentsAndErrors) {
  // A negative number, a fraction and a text are refused while the arguments are read. The id "x"
  // does not exist either, but the message is about the offset, so the lookup was not reached.
  for (Json offset : {Json(-1), Json(1.5), Json("0")}) {
    auto r = call("library_read", {{"id", "x"}, {"poster", false}, {"offset", offset}});
    EXPECT_FALSE(r.ok);
    // A bad argument answers with plain text, while a failure inside the library answers with an
    // object of "error" and "status". The check must stop the test here, since reading a text from
    // another kind of value throws.
    ASSERT_TRUE(r.value.is_string()) << r.value;
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `offset` for command `library_read`")) << r.value;
  }
  auto text_poster = call("library_read", {{"id", "x"}, {"poster", "true"}, {"offset", 0u}});
  EXPECT_FALSE(text_poster.ok);

  auto missing = call("library_read", {{"id", "nope"}, {"poster", false}, {"offset", 0u}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, (Json{{"error", "Not found"}, {"status", 404}}));
  // "Zm8" lacks its closing "=". The upload "x" does not exist, yet the answer is 400 and not 404:
  // the data is checked before the upload is looked up.
  auto damaged = call("library_upload_piece", {{"upload", "x"}, {"data", "Zm8"}});
  EXPECT_EQ(damaged.value, (Json{{"error", "Damaged data"}, {"status", 400}}));
  auto refused = call("library_request", {{"method", "POST"}, {"path", "/api/refs"}});
  EXPECT_EQ(refused.value["status"], 422);

  auto shown = call("library_reveal", {{"id", nullptr}});
  ASSERT_TRUE(shown.ok) << shown.value;
  ASSERT_EQ(app.revealed().size(), 1u);
  EXPECT_EQ(app.revealed()[0], folder() / "library.db");
}

TEST_F(LibraryBridge, MediaSchemeIsRegisteredAndServedOnLoopback) {
  // The callback supplies the page's address; its origin, without the final slash, comes back in
  // the last header checked below.
  auto base = library::register_media(app, [](host::Host&) -> std::optional<util::url::Url> {
    return *util::url::parse("https://sorvi.example/");
  });
  EXPECT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  // The base must not end in a slash, because media addresses are made by adding "/" and the id to
  // it.
  EXPECT_EQ(base.back() == '/', false);
  auto schemes = app.registered_schemes();
  EXPECT_NE(std::find(schemes.begin(), schemes.end(), "sorvi-media"), schemes.end());

  // The custom scheme answers through the same function, on a thread of its own.
  library::testing::write_file(folder() / "media" / "r1" / "media.png", library::testing::tiny_png());
  // The promise is shared with the responder because the answer comes from another thread. If the
  // wait below times out, the test returns early, and a late answer must still find a living
  // promise.
  auto answer = std::make_shared<std::promise<host::SchemeResponse>>();
  auto future = answer->get_future();
  app.scheme_request("sorvi-media",
                     host::SchemeRequest{"GET", "sorvi-media://localhost/r1/media.png", {{"Range", "bytes=0-3"}}},
                     host::Responder([answer](host::SchemeResponse r) { answer->set_value(std::move(r)); }));
  // Waiting with a limit before get() turns a lost answer into a failure after five seconds
  // instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = future.get();
  // Both ends of a byte range count, so "bytes=0-3" is four bytes, answered as partial content.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "\x89PNG");
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"content-type", "image/png"}));
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"access-control-allow-origin", "https://sorvi.example"}));
}

// The link fetcher's commands reach the real guard: this computer's own addresses are refused
// with the library's error record, and a refused download leaves no upload behind.
TEST_F(LibraryBridge, LinkFetchesOfThisComputerAreRefused) {
  auto page = call("library_page", {{"url", "http://127.0.0.1:9/"}, {"referer", ""}, {"accept", "text/html"}});
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value["status"], 422) << page.value;
  // Comparing the text shows that the guard refused the address; a connection that merely failed
  // would not prove that.
  EXPECT_EQ(page.value["error"], library::net::BLOCKED_TEXT);

  auto download = call("library_download", {{"parts", Json::array({{{"url", "http://localhost:9/a.png"}}})},
                                            {"referer", ""}, {"kind", "image"}});
  EXPECT_FALSE(download.ok);
  EXPECT_EQ(download.value["status"], 422) << download.value;
  EXPECT_EQ(download.value["error"], page.value["error"]);
  // The refusal may come before the tmp folder was ever made, and is_empty throws on a missing
  // path, so both outcomes are allowed for.
  if (std::filesystem::exists(folder() / "tmp")) {
    EXPECT_TRUE(std::filesystem::is_empty(folder() / "tmp"));
  }

  // The list itself is valid but its element 7 is not an object, so this fails as a bad argument,
  // with plain text and not a record.
  auto bad = call("library_download", {{"parts", Json::array({7})}, {"referer", ""}, {"kind", "image"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `parts` for command `library_download`: a part is an object");
}

}  // namespace
