// The library in the real program: a loopback page uploads a PNG and an MP4 in pieces through the
// bridge, lists and searches them, shows the image, plays and seeks the video from the media
// addresses, and edits and deletes a reference and a collection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "media_attack.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using util::Json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Media made for the test: a 64 x 48 PNG and a 4-second 320 x 240 H.264 MP4.
struct Fixtures {
  fs::path dir = fs::temp_directory_path() / ("sorvi-e2e-media-" + util::hex(util::random_bytes(6)));
  std::string png, mp4;
  bool made = false;
  Fixtures() {
    fs::create_directories(dir);
    auto png_path = dir / "shot.png";
    auto mp4_path = dir / "clip.mp4";
    std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y ";
    made = std::system((ffmpeg + "-f lavfi -i color=c=red:s=64x48 -frames:v 1 '" + png_path.string() + "'").c_str()) == 0 &&
           std::system((ffmpeg + "-f lavfi -i testsrc=size=320x240:rate=10 -t 4 -c:v libx264 -pix_fmt yuv420p "
                                 "-movflags +faststart '" + mp4_path.string() + "'").c_str()) == 0;
    if (made) {
      png = read_file(png_path);
      mp4 = read_file(mp4_path);
    }
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The same page on the plain-HTTP test origin and on an https origin (the https build, its server
// with a certificate of a throwaway authority that only the test's webview trusts).
enum class Origin { http, https };

void uses_the_library(Origin kind) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg makes the test media";
  Fixtures media;
  ASSERT_TRUE(media.made);

  e2e::Xvfb x;
  e2e::Home home;
  e2e::Site site(home, kind == Origin::https);
  e2e::Server& server = site.server();
  server.page("/", read_file(fs::path(SORVI_SOURCE_DIR) / "tests/library/library_e2e_page.html"));
  server.route("/fixtures/shot.png", [&](const e2e::Request&) { return e2e::Response{200, "image/png", media.png, {}}; });
  server.route("/fixtures/clip.mp4", [&](const e2e::Request&) { return e2e::Response{200, "video/mp4", media.mp4, {}}; });
  e2e::Program program(home, x, {}, site.program());

  auto step = [&](const std::string& name) -> Json {
    auto got = server.report(name, std::chrono::seconds(25));
    if (!got) {
      auto failed = server.report("failed", std::chrono::milliseconds(10));
      ADD_FAILURE() << "no report " << name << (failed ? ": " + failed->dump() : "") << "\n" << program.stderr_text();
      return Json();
    }
    return *got;
  };
  const auto library = home.path() / ".sorvi";

  auto info = step("info");
  ASSERT_FALSE(info.is_null());
  EXPECT_EQ(info["info"]["refs"], 0);
  EXPECT_EQ(info["info"]["bytes"], 0);
  EXPECT_EQ(info["info"]["links"], true);
  EXPECT_EQ(info["info"]["folder"], library.string());

  auto uploaded = step("uploaded");
  ASSERT_FALSE(uploaded.is_null());
  auto png = uploaded["png"]["ref"];
  auto mp4 = uploaded["mp4"]["ref"];
  EXPECT_GT(uploaded["mp4"]["pieces"].get<int>(), 1);
  EXPECT_EQ(png["mediaType"], "image");
  EXPECT_EQ(png["width"], 64);
  EXPECT_EQ(png["height"], 48);
  EXPECT_EQ(mp4["mediaType"], "video");
  EXPECT_EQ(mp4["width"], 320);
  EXPECT_EQ(mp4["sourceSite"], "Example");
  // Media addresses: the loopback endpoint under its per-run prefix.
  auto url = mp4["mediaUrl"].get<std::string>();
  EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  EXPECT_TRUE(url.ends_with("/" + mp4["id"].get<std::string>() + "/media.mp4")) << url;
  EXPECT_EQ(read_file(library / "media" / mp4["id"].get<std::string>() / "media.mp4"), media.mp4);

  auto listed = step("listed");
  EXPECT_EQ(listed["all"]["total"], 2);
  EXPECT_EQ(listed["found"]["total"], 1);
  EXPECT_EQ(listed["found"]["refs"][0]["id"], mp4["id"]);

  auto image = step("image");
  EXPECT_EQ(image["width"], 64);
  EXPECT_EQ(image["height"], 48);

  auto video = step("video");
  ASSERT_FALSE(video.is_null());
  EXPECT_EQ(video["width"], 320);
  EXPECT_NEAR(video["duration"].get<double>(), 4.0, 0.2);
  EXPECT_GT(video["played"].get<double>(), 0.0);
  EXPECT_NEAR(video["seekedTo"].get<double>(), 3.0, 0.2);
  EXPECT_EQ(video["rangeStatus"], 206);
  EXPECT_EQ(video["rangeLength"], 100);
  EXPECT_EQ(video["rangeMatches"], true);
  EXPECT_EQ(video["wholeStatus"], 200);
  EXPECT_EQ(video["wholeLength"], media.mp4.size());
  EXPECT_EQ(video["wholeMatches"], true);
  EXPECT_EQ(video["xhrStatus"], 206);
  EXPECT_EQ(video["xhrLength"], 100);
  EXPECT_EQ(video["xhrMatches"], true);
  e2e::screenshot(x.display(), fs::path(SORVI_BINARY_DIR) /
                                   (kind == Origin::https ? "library-e2e-https.png" : "library-e2e.png"));

  auto edited = step("edited");
  ASSERT_FALSE(edited.is_null());
  EXPECT_EQ(edited["moved"]["collectionName"], "Motion");
  EXPECT_EQ(edited["moved"]["title"], "Scroll snap");
  EXPECT_EQ(edited["collections"]["collections"][0]["count"], 1);
  EXPECT_EQ(edited["collections"]["unsortedCount"], 1);
  EXPECT_EQ(edited["renamed"]["name"], "Moves");
  EXPECT_EQ(edited["read"]["data"], util::base64_encode(media.png));
  EXPECT_EQ(edited["read"]["mime"], "image/png");
  EXPECT_EQ(edited["deletedRef"], (Json{{"ok", true}}));
  EXPECT_EQ(edited["deletedCollection"], (Json{{"ok", true}}));
  EXPECT_EQ(edited["after"]["total"], 1);
  EXPECT_EQ(edited["after"]["refs"][0]["collectionId"], nullptr);
  EXPECT_EQ(edited["gone"], (Json{{"error", "Not found"}, {"status", 404}}));
  EXPECT_EQ(edited["refused"], (Json{{"error", "Damaged data"}, {"status", 400}}));
  EXPECT_EQ(edited["info"]["refs"], 1);
  EXPECT_FALSE(fs::exists(library / "media" / png["id"].get<std::string>()));
}

TEST(LibraryE2e, ThePageUsesTheLibraryAndItsMedia) { uses_the_library(Origin::http); }

TEST(LibraryE2e, OnAnHttpsOrigin) { uses_the_library(Origin::https); }

// While a process of another user holds 2,000 silent and 200 trickling connections to the media
// endpoint, with the program at the usual limit of 1,024 descriptors, the page keeps getting its
// media and its commands' answers, and the program's threads and descriptors stay bounded.
TEST(LibraryE2e, MediaKeepComingWhileAnotherProgramHoldsTheEndpoint) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg makes the test media";
  Fixtures media;
  ASSERT_TRUE(media.made);
  e2e::Xvfb x;
  e2e::Home home;
  e2e::Site site(home, true);
  e2e::Server& server = site.server();
  server.route("/fixtures/shot.png", [&](const e2e::Request&) { return e2e::Response{200, "image/png", media.png, {}}; });
  server.page("/", R"HTML(<!doctype html><html><body><script>
const invoke = (c, a) => window.__sorvi.invoke(c, a || {});
const report = (step, data) => fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({step}, data))});
(async function () {
  const bytes = new Uint8Array(await (await fetch('/fixtures/shot.png')).arrayBuffer());
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  const id = await invoke('library_upload_start');
  await invoke('library_upload_piece', {upload: id, data: btoa(text)});
  const ref = await invoke('library_upload_finish', {upload: id, name: 'shot.png', mime: 'image/png', title: '', notes: ''});
  await report('uploaded', {url: ref.mediaUrl});
  await new Promise(r => setTimeout(r, 500));  // the other program starts
  let ok = 0, failed = 0, errors = [];
  const until = Date.now() + 16000;
  while (Date.now() < until) {
    try {
      const got = new Uint8Array(await (await fetch(ref.mediaUrl, {cache: 'no-store'})).arrayBuffer());
      const info = await invoke('library_info');
      if (got.length === bytes.length && info.refs === 1) ok++; else { failed++; errors.push('short ' + got.length); }
    } catch (e) { failed++; errors.push(String(e)); }
    await new Promise(r => setTimeout(r, 250));
  }
  await report('done', {ok, failed, errors: errors.slice(0, 5)});
})();
</script></body></html>)HTML");

  using namespace media_attack;
  std::optional<e2e::Program> started;
  {
    DescriptorLimit usual;
    ASSERT_TRUE(usual.ok());
    started.emplace(home, x, std::vector<std::string>{}, site.program());  // takes the limit with it
  }
  e2e::Program& program = *started;

  auto uploaded = server.report("uploaded", std::chrono::seconds(30));
  ASSERT_TRUE(uploaded) << program.stderr_text();
  const auto url = (*uploaded)["url"].get<std::string>();
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  const std::string port = url.substr(18, url.find('/', 18) - 18);
  const std::string pid = std::to_string(program.pid());
  const std::size_t fds_before = descriptors_of(pid), threads_before = threads_of(pid);
  Attacker attacker(port, 2000, 200, 14);
  ASSERT_TRUE(attacker.started());

  std::size_t most_fds = 0, most_threads = 0;
  std::optional<Json> done;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!done && std::chrono::steady_clock::now() < until) {
    most_fds = std::max(most_fds, descriptors_of(pid));
    most_threads = std::max(most_threads, threads_of(pid));
    done = server.report("done", std::chrono::milliseconds(200));
  }
  attacker.wait();
  ASSERT_TRUE(done) << program.stderr_text();
  EXPECT_EQ((*done)["failed"], 0) << done->dump();
  EXPECT_GT((*done)["ok"].get<int>(), 0);
  EXPECT_TRUE(program.running()) << program.stderr_text();
  EXPECT_LT(most_threads, threads_before + 150) << "threads";
  EXPECT_LT(most_fds, fds_before + 600) << "descriptors";
  EXPECT_LT(most_fds, 1000u) << "descriptors";
}

}  // namespace
