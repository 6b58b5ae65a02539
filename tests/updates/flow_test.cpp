// The whole road against a loopback HTTPS server: check, download, verify, install (an AppImage in
// place of the running one, a package through a stand-in package manager) and restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shell/commands.h"
#include "host/fake/fake_host.h"
#include "host/fake/fake_services.h"
#include "signer.h"
#include "support/eventually.h"
#include "tls_server.h"
#include "updates/release.h"
#include "updates/updates.h"
#include "zip_maker.h"

namespace updates {
namespace {

using namespace std::chrono_literals;

// Reads in binary so archives compare byte for byte. A file that cannot be opened gives an empty
// string, not an error.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test::eventually;

// Each test gets its own folder, HTTPS server, signing key and fake host. offer_release puts a
// manifest and a download on the server, check finds the offer, and install_update works on a
// thread of its own, so results are awaited with eventually before they are examined.
struct Flow : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<test::TlsServer> server;
  test::Signer signer;
  host::fake::FakeHost host;
  std::shared_ptr<Offer> offer = std::make_shared<Offer>();
  // The manifest lists its download under this key, taken from the updater's own list for the
  // machine running the test, so the release is found on whatever architecture that is.
  std::string key = release::platform_keys(release::this_platform("appimage")).front();
  host::fake::FakeServices services = host::fake::add_fake_services(host);
  std::filesystem::path appimage;  // the AppImage the program "runs from"
  // The stand-in package manager: records each run and the package it was given (its folder is
  // gone once the attempt ends), and ends with `status`.
  std::mutex runs_mutex;
  // Written on the install thread through Settings::run and read by the test, hence the mutex.
  // Entry n of packages is the content handed over in run n.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> packages;
  int package_status = 0;

  Flow() {
    // mkdtemp overwrites the six X characters in place, so the name has to be a mutable string.
    std::string p = (std::filesystem::temp_directory_path() / "sorvi-flow-test-XXXXXX").string();
    dir = ::mkdtemp(p.data());
    server = std::make_unique<test::TlsServer>(dir / "ca.pem");
    host.manage(offer);
    // The home address contains the server's port, so the server must be up before this state is
    // made.
    host.manage(std::make_shared<Home>(Home{*util::url::parse(server->base() + "/app/")}));
    Settings s;
    s.running_version = *util::SemVer::parse("0.1.11");
    s.pubkey = signer.public_key();
    s.installer_kind = "appimage";
    // An argument with a space shows after the restart whether the list was passed on item by item
    // or joined and split again.
    s.current_args = {"--at-login", "a b.png"};
    s.temp_dir = dir;
    s.ca_file = dir / "ca.pem";
    appimage = dir / "apps" / "sorvi.AppImage";
    std::filesystem::create_directories(appimage.parent_path());
    // Known content lets the tests tell an untouched program from a replaced one. The unusual mode
    // 0751 does the same for permissions: it would not come out of a default by chance.
    std::ofstream(appimage) << "the running version";
    ::chmod(appimage.c_str(), 0751);
    s.appimage = appimage;
    // Settings::run is replaced below, so this script is there to be found rather than run. One
    // case points the setting at a missing path and expects the install to fail before any run.
    s.pkexec = dir / "pkexec";
    std::ofstream(s.pkexec) << "#!/bin/sh\nexit 1\n";
    ::chmod(s.pkexec.c_str(), 0755);
    // The package path is the last argument. Its content is read during the run, the one moment
    // the file is sure to exist.
    s.run = [this](const std::vector<std::string>& argv) -> util::Result<int> {
      std::lock_guard lock(runs_mutex);
      runs.push_back(argv);
      packages.push_back(read(argv.back()));
      return package_status;
    };
    // From here on the settings live in the host. Tests that change them go through
    // host.try_state<Settings>(), as altering the local copy would have no effect on the running
    // updater.
    plugin(host, s);
    host::WindowSettings w;
    w.label = "main";
    (void)host.create_window(w);
  }
  ~Flow() override {
    // The server goes first, while the folder it was given still exists.
    server.reset();
    std::filesystem::remove_all(dir);
  }

  // A stand-in installer in a ZIP archive: it writes its arguments, one per line, to `record`.
  std::string installer(const std::filesystem::path& record) {
    // The entry stands at the top level of the archive, where the updater looks for it; the same
    // name in a subfolder does not count as an installer. Running the script would create the
    // record file, so that file's absence proves it was never run.
    return test::make_zip({{"sorvi.AppImage", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n"}});
  }
  std::vector<std::vector<std::string>> package_runs() {
    // Hands out a copy made under the lock, so callers can inspect it while an install thread is
    // still adding runs.
    std::lock_guard lock(runs_mutex);
    return runs;
  }
  // The temporary folders of install attempts still there.
  int updater_folders() {
    // The prefix carries the offered version, so this counts attempts for 0.2.0, the version
    // offer_release announces.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().starts_with("sorvi-0.2.0-updater-");
    return n;
  }

  void offer_release(const std::string& body, const std::string& signature, bool declare_length = true) {
    server->answer("/dl/sorvi.zip", {200, body, declare_length});
    // The version is written with a leading v, yet the updater reports it as 0.2.0. The signature
    // travels in the manifest and not beside the download.
    util::Json manifest = {{"version", "v0.2.0"},
                           {"pub_date", "2025-06-01T10:00:00Z"},
                           {"platforms", {{key, {{"url", server->base() + "/dl/sorvi.zip"}, {"signature", signature}}}}}};
    server->answer("/releases/linux.json", {200, manifest.dump()});
  }

  std::vector<std::string> scripts() { return host.fake_window("main")->scripts(); }
  // The page has been told of the failure (the install thread's last use of the host).
  bool told_failed() {
    // Looks at the newest event alone. install_update sends its progress 0 event before it
    // returns, so the failure of an earlier attempt is no longer the newest and cannot be mistaken
    // for the outcome of a retry.
    auto all = scripts();
    return !all.empty() && all.back().find(R"("state":"failed")") != std::string::npos;
  }
  std::string state() { return status(host)["update"].is_null() ? "none" : status(host)["update"]["state"].get<std::string>(); }
};

TEST_F(Flow, CheckDownloadVerifyReplaceTheAppImageAndRestart) {
  const auto record = dir / "args.txt";
  const std::string zip = installer(record);
  // The signed comment is a tab-separated list of fields. Its version has to agree with the
  // manifest's, or the download is refused.
  offer_release(zip, signer.signature(zip, "timestamp:1\tfile:sorvi.zip\tversion:0.2.0"));

  auto answer = check_for_update(host);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["update"]["state"], "available");
  EXPECT_EQ((*answer)["update"]["version"], "0.2.0");
  auto asked = server->asked();
  // One request so far: checking fetches the manifest and leaves the download to install_update.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/releases/linux.json");
  EXPECT_EQ(asked[0].headers["accept"], "application/json");
  EXPECT_EQ(asked[0].headers["user-agent"], "sorvi-updater/0.1.11");
  ASSERT_EQ(scripts().size(), 1u);  // the check told the page

  install_update(host);
  install_update(host);  // a second call during the download does nothing
  ASSERT_TRUE(eventually([&] { return !host.restarts().empty(); })) << state();
  // The new AppImage sits where the running one was, with its mode, and the program restarts from
  // it with its own arguments. The installer itself is never run.
  EXPECT_EQ(host.restarts(), (std::vector<std::vector<std::string>>{{appimage.string(), "--at-login", "a b.png"}}));
  EXPECT_EQ(read(appimage), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  struct stat st{};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // an added special bit would show too.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The AppImage is the folder's single entry: neither a half-written copy nor a backup of the old
  // one stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(appimage.parent_path()), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(package_runs().empty());
  EXPECT_FALSE(host.exit_code());
  asked = server->asked();
  // One manifest and one download. A second install that had not been ignored would have made a
  // third request.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].headers["accept"], "application/octet-stream");

  // Events: the check, downloading 0, then rising percentages ending at 100; never "failed".
  auto all = scripts();
  // Event 0 came from the check, so the install's first is event 1. The search text depends on
  // progress standing directly before state in the JSON.
  EXPECT_NE(all[1].find(R"("progress":0,"state":"downloading")"), std::string::npos);
  EXPECT_NE(all.back().find(R"("progress":100,"state":"downloading")"), std::string::npos);
  for (const auto& s : all) EXPECT_EQ(s.find("failed"), std::string::npos);
}

TEST_F(Flow, AnAppImageForAProgramNotRunFromOneFails) {
  // Starts from a copy of the fixture's settings and changes one field. The second host needs an
  // Offer of its own, or the two would share their progress.
  Settings s = *host.try_state<Settings>();
  host::fake::FakeHost other;
  other.manage(std::make_shared<Offer>());
  other.manage(std::make_shared<Home>(*host.try_state<Home>()));
  s.appimage.reset();
  plugin(other, s);
  host::WindowSettings w;
  w.label = "main";
  (void)other.create_window(w);
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // swallow it. The body is a bare ELF file, so it is taken as an AppImage without an archive
  // around it.
  const std::string body = std::string("\x7f" "ELF new version");
  offer_release(body, signer.signature(body, "version:0.2.0"));
  ASSERT_TRUE(check(other));
  // Capturing starts before the install, because the line is written from the install thread. The
  // event is awaited before the capture ends, so the line must be out by the time the page hears
  // of the failure.
  testing::internal::CaptureStderr();
  install_update(other);
  ASSERT_TRUE(eventually([&] {
    auto all = other.fake_window("main")->scripts();
    return !all.empty() && all.back().find(R"("state":"failed")") != std::string::npos;
  }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("update failed: sorvi was not started from an AppImage"),
            std::string::npos);
  EXPECT_TRUE(other.restarts().empty());
  EXPECT_EQ(read(appimage), "the running version");
}

TEST_F(Flow, APackageIsInstalledByThePackageManagerWaitedForAndThenRestarts) {
  // The smallest start of a Debian package: the ar signature, then a debian-binary member whose
  // size field, 4, matches the four bytes of its content.
  const std::string deb = std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
  offer_release(deb, signer.signature(deb, "version:0.2.0"));

  // A declined consent (pkexec ends with 126): failed, told on standard error, nothing restarts,
  // the program keeps running.
  package_status = 126;
  ASSERT_TRUE(check(host));
  testing::internal::CaptureStderr();
  install_update(host);
  ASSERT_TRUE(eventually([&] { return told_failed(); }));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("update failed: the package was not installed")) << said;
  EXPECT_NE(said.find("126"), std::string::npos) << said;
  EXPECT_EQ(state(), "failed");
  EXPECT_TRUE(host.restarts().empty());
  EXPECT_FALSE(host.exit_code());
  auto ran = package_runs();
  ASSERT_EQ(ran.size(), 1u);
  ASSERT_EQ(ran[0].size(), 4u);
  // The last argument lies in a folder with a random name, so it is left out here and checked by
  // its prefix below.
  EXPECT_EQ(std::vector<std::string>(ran[0].begin(), ran[0].begin() + 3),
            (std::vector<std::string>{(dir / "pkexec").string(), "/usr/bin/dpkg", "--install"}));
  EXPECT_EQ(packages.at(0), deb);  // the verified package, in a folder of its own
  EXPECT_TRUE(ran[0][3].starts_with(dir.string() + "/sorvi-0.2.0-updater-")) << ran[0][3];

  // Tried again and consented: the program restarts from its installed path with its arguments.
  package_status = 0;
  // No new check is needed: a failed install keeps its offer, and the same release can be tried
  // again.
  install_update(host);
  ASSERT_TRUE(eventually([&] { return !host.restarts().empty(); }));
  // A package replaces the installed program, so the restart uses the system path and not the
  // AppImage's, which stays as it was.
  EXPECT_EQ(host.restarts(), (std::vector<std::vector<std::string>>{{"/usr/bin/sorvi", "--at-login", "a b.png"}}));
  EXPECT_EQ(package_runs().size(), 2u);
  EXPECT_EQ(read(appimage), "the running version");

  // A restart that cannot start the program leaves it running, failed.
  host.set_restart_fails(true);
  {
    // The fake host records the restart without ending the program, so the offer is still in its
    // downloading phase and another install would be ignored. Marking it failed makes it
    // installable again; the lock is needed because install threads use the same offer.
    std::lock_guard lock(offer->mutex);
    offer->held->second = Phase::failed();
  }
  testing::internal::CaptureStderr();
  install_update(host);
  ASSERT_TRUE(eventually([&] { return told_failed(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("update failed: the new version is installed but could not be started"),
            std::string::npos);
}

TEST_F(Flow, RefusedSignaturesNeverRunTheInstaller) {
  const auto record = dir / "args.txt";
  const std::string zip = installer(record);
  test::Signer stranger;
  // Each case breaks one thing. In the third, key and body are right but the signed version is
  // 0.1.99 while the manifest offers 0.2.0: without that comparison an old signed installer could
  // be passed off as a new one.
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"another key", stranger.signature(zip, "version:0.2.0")},
      {"another body", signer.signature(zip + "x", "version:0.2.0")},
      {"another version", signer.signature(zip, "version:0.1.99")},
      {"no version", signer.signature(zip, "timestamp:1\tfile:sorvi.zip")},
  };
  for (const auto& c : cases) {
    offer_release(zip, c.signature);
    // The check succeeds even with a bad signature, since there is no body to verify until the
    // download.
    ASSERT_TRUE(check(host)) << c.name;
    install_update(host);
    ASSERT_TRUE(eventually([&] { return told_failed(); })) << c.name;
    EXPECT_EQ(state(), "failed");
    EXPECT_FALSE(host.exit_code()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(record));
  // A download that fails its check leaves nothing of itself behind.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("sorvi-0.2.0-updater-")) << e.path();

  // A failed install can be tried again: downloading 0 once more.
  install_update(host);
  // Read without waiting, because the first event is sent before install_update returns. The wait
  // that follows lets the install thread finish with the host before the fixture is torn down.
  EXPECT_NE(scripts().back().find(R"("progress":0,"state":"downloading")"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return told_failed(); }));
}

TEST_F(Flow, AnUnknownFormatFailsBeforeAnythingStarts) {
  const std::string script = "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\n";
  // The signature is valid, so the refusal can come only from the format: a plain script is
  // neither an archive, a package nor an AppImage.
  offer_release(script, signer.signature(script, "version:0.2.0"), false);  // no Content-Length
  ASSERT_TRUE(check(host));
  install_update(host);
  ASSERT_TRUE(eventually([&] { return told_failed(); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  // Without a length the page saw progress 0 only.
  for (const auto& s : scripts()) EXPECT_EQ(s.find(R"("progress":1)"), std::string::npos);
}

TEST_F(Flow, AManifestLargerThanOneMebibyteIsRefused) {
  // A manifest of the given size: valid JSON, its notes padding it out.
  auto manifest_of = [](std::size_t size) {
    std::string head = R"({"version":"0.2.0","url":"https://127.0.0.1/x","signature":"s","notes":")";
    std::string tail = R"("})";
    // The padding is whatever head and tail leave over, so the result has exactly the requested
    // size. The size must be at least their sum, or the subtraction would wrap around.
    return head + std::string(size - head.size() - tail.size(), 'n') + tail;
  };
  struct Case {
    const char* name;
    std::size_t size;
    bool declare_length;
  };
  // 2u << 20 is 2097152 bytes and the bound 1u << 20 is 1048576. Without a declared length the
  // excess shows only while the body is being read, so both ways of noticing it are covered.
  const Case refused[] = {{"2 MiB with its length", 2u << 20, true}, {"2 MiB without", 2u << 20, false},
                          {"one byte over, without", (1u << 20) + 1, false}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    server->answer("/releases/linux.json", {200, manifest_of(c.size), c.declare_length});
    auto r = check_for_update(host);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the release manifest is larger than 1 MiB")) << r.error();
    EXPECT_EQ(state(), "none");
    EXPECT_TRUE(scripts().empty());  // a refused check tells the page nothing
  }
  // At the bound it is read.
  server->answer("/releases/linux.json", {200, manifest_of(1u << 20), false});
  auto r = check_for_update(host);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(state(), "available");
}

TEST_F(Flow, AnInstallerLargerThanTheBoundIsRefusedWithNothingWrittenOrRun) {
  const auto record = dir / "args.txt";
  const std::string zip = installer(record);
  const std::string signature = signer.signature(zip, "version:0.2.0");
  auto settings = host.try_state<Settings>();
  // Pins the default of 1073741824 bytes before the cases lower it. The pointer refers to the
  // host's own settings, so each assignment below applies to the next install.
  ASSERT_EQ(settings->installer_limit, 1ull << 30);
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string body;
    bool declare_length;
    std::optional<std::uint64_t> announce;
    const char* line;
  };
  // The first case sends a small body and merely announces 1073741825 bytes, so it must be refused
  // from the header. A limit of zip.size() - 1 puts the real body one byte over. In the last the
  // signature does not fit the padded body, yet the size is what gets reported.
  const Case cases[] = {
      {"1 GiB and one byte announced", 1ull << 30, zip, true, (1ull << 30) + 1,
       "update failed: the installer is larger than 1 GiB (the server announces 1073741825 bytes)\n"},
      {"announced one byte over the bound", zip.size() - 1, zip, true, std::nullopt,
       "update failed: the installer is larger than "},
      {"no length, too long a body", zip.size() - 1, zip, false, std::nullopt,
       "update failed: the installer is larger than "},
      {"no length, a body far past the bound", 4096, zip + std::string(1 << 20, 'x'), false, std::nullopt,
       "update failed: the installer is larger than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->installer_limit = c.limit;
    offer_release(c.body, signature, c.declare_length);
    // Has to follow offer_release, which sets an answer for the same path with the true length.
    if (c.announce) server->answer("/dl/sorvi.zip", {200, c.body, true, c.announce});
    ASSERT_TRUE(check(host));
    testing::internal::CaptureStderr();
    install_update(host);
    // Kept in a variable so the capture is ended before an assertion can leave the test.
    const bool failed = eventually([&] { return told_failed(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(state(), "failed");
    EXPECT_EQ(updater_folders(), 0);
    EXPECT_FALSE(host.exit_code());
  }
  EXPECT_FALSE(std::filesystem::exists(record));

  // An installer of exactly the bound is taken, checked and installed.
  settings->installer_limit = zip.size();
  offer_release(zip, signature, false);
  ASSERT_TRUE(check(host));
  install_update(host);
  ASSERT_TRUE(eventually([&] { return !host.restarts().empty(); })) << state();
  EXPECT_NE(read(appimage), "the running version");
  EXPECT_EQ(updater_folders(), 0);
}

// Every attempt's temporary folder goes once the attempt ends, whatever its outcome; only the
// installed program stays.
TEST_F(Flow, AnAttemptLeavesNothingInTheTemporaryFolder) {
  const std::string deb = std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
  const std::string image = std::string("\x7f" "ELF new version");
  auto settings = host.try_state<Settings>();
  struct Case {
    const char* name;
    std::string body;
    int package_status;
    bool pkexec;
    const char* line;  // standard error's line; none for an install that restarts
  } cases[] = {
      {"a signed archive without an installer", test::make_zip({{"README", "x"}, {"sub/sorvi.AppImage", "x"}}), 0,
       true, "update failed: the installer archive holds no installer\n"},
      {"a declined package", deb, 126, true, "update failed: the package was not installed"},
      {"a failed package", deb, 1, true, "update failed: the package was not installed: pkexec dpkg --install ended with status 1\n"},
      {"a package without pkexec", deb, 0, false, "update failed: the package cannot be installed: "},
      {"an installed package", deb, 0, true, nullptr},
      {"an AppImage from an archive", test::make_zip({{"sorvi.AppImage", "new"}, {"docs/a.txt", "x"}}), 0, true, nullptr},
      {"an AppImage", image, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package_status = c.package_status;
    // The missing path makes the install fail before the package manager is called, which is why
    // the run count at the end is one lower than the number of package cases.
    settings->pkexec = c.pkexec ? dir / "pkexec" : dir / "no-pkexec";
    {
      std::lock_guard lock(offer->mutex);
      offer->held.reset();  // the last case's install may have left it downloading
    }
    offer_release(c.body, signer.signature(c.body, "version:0.2.0"));
    ASSERT_TRUE(check(host));
    // Restarts add up over the cases, so success means more of them than before this case, not
    // merely a non-empty list.
    const auto restarts = host.restarts().size();
    testing::internal::CaptureStderr();
    install_update(host);
    const bool ended = eventually([&] { return c.line ? told_failed() : host.restarts().size() > restarts; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << err;
    if (c.line) EXPECT_TRUE(err.starts_with(c.line)) << err;
    else EXPECT_EQ(err, "");
    // For a successful case the wait ended at the restart, so the folder must already be gone by
    // then; a real restart would leave no later chance to remove it.
    EXPECT_EQ(updater_folders(), 0);
  }
  EXPECT_NE(read(appimage), "the running version");
  // Without pkexec nothing was run; every other package was handed to it.
  EXPECT_EQ(package_runs().size(), 3u);
}

TEST_F(Flow, CheckOutcomes) {
  server->answer("/releases/linux.json", {204, ""});
  // Status 204 means there is no update. That is a successful check with a null update, and the
  // page is told.
  auto none = check_for_update(host);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["update"], nullptr);
  EXPECT_EQ(scripts().size(), 1u);

  server->answer("/releases/linux.json", {404, "missing"});
  auto missing = check_for_update(host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(scripts().size(), 1u);  // a failed check tells nothing

  // Not newer clears an offer; a check during a download leaves it alone and tells nothing.
  offer_release("x", "y");
  // Body and signature are nonsense here, which does not matter as long as nothing is installed.
  ASSERT_TRUE(check(host));
  // The offered version equals the running one, 0.1.11, and equal is not newer.
  server->answer("/releases/linux.json", {200, R"({"version":"0.1.11","url":"https://127.0.0.1/x","signature":"s"})"});
  EXPECT_EQ(check(host), false);
  EXPECT_EQ(state(), "none");
  offer_release("x", "y");
  ASSERT_TRUE(check(host));
  {
    std::lock_guard lock(offer->mutex);
    // Sets the phase directly, so no real download has to be caught halfway.
    offer->held->second = Phase::downloading(5);
  }
  const auto told = scripts().size();
  server->answer("/releases/linux.json", {204, ""});
  // True although the server now has nothing: the answer reflects the offer being downloaded,
  // which must not vanish under its install.
  EXPECT_EQ(check(host), true);
  EXPECT_EQ(state(), "downloading");
  EXPECT_EQ(scripts().size(), told);
}

TEST_F(Flow, TheClientTrustsOnlyWhatItIsGiven) {
  // The same server without the test's certificate: the system's store does not know it.
  Settings s = *host.try_state<Settings>();
  host::fake::FakeHost other;
  other.manage(std::make_shared<Offer>());
  other.manage(std::make_shared<Home>(*host.try_state<Home>()));
  s.ca_file.reset();
  plugin(other, s);
  server->answer("/releases/linux.json", {204, ""});
  auto refused = check(other);
  ASSERT_FALSE(refused);
  // The connection fails while it is being set up, so the error speaks of sending the request and
  // not of a status.
  EXPECT_NE(refused.error().find("error sending request"), std::string::npos) << refused.error();
}

TEST_F(Flow, TheMenuCheckReportsInADialogOrBringsTheWindowForward) {
  server->answer("/releases/linux.json", {204, ""});
  check_now(host);
  ASSERT_TRUE(eventually([&] { return host.dialogs().size() == 1; }));
  EXPECT_EQ(host.dialogs()[0].title, "sorvi is up to date");
  EXPECT_EQ(host.dialogs()[0].message, "You have the newest version, 0.1.11.");

  server->answer("/releases/linux.json", {500, ""});
  check_now(host);
  ASSERT_TRUE(eventually([&] { return host.dialogs().size() == 2; }));
  EXPECT_EQ(host.dialogs()[1].title, "Couldn\u2019t check for updates");
  // The dialog gives the same plain advice whatever went wrong; the status 500 is not shown.
  EXPECT_EQ(host.dialogs()[1].message, "Check your connection and try again.");
  for (const auto& d : host.dialogs()) EXPECT_EQ(d.owner, "main") << d.title;  // the main window owns them

  offer_release("x", "y");
  const auto before = scripts().size();
  check_now(host);
  // Two events are expected: the check's own with asked false, then one with asked true that marks
  // the result as requested from the menu.
  ASSERT_TRUE(eventually([&] { return scripts().size() == before + 2; }));
  auto all = scripts();
  EXPECT_NE(all[before].find(R"("asked":false)"), std::string::npos);
  EXPECT_NE(all[before + 1].find(R"("asked":true)"), std::string::npos);
  auto actions = host.fake_window("main")->actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "focus"), actions.end());
  // Still the two from before: a found update brings the window forward and opens no dialog.
  EXPECT_EQ(host.dialogs().size(), 2u);
}

TEST_F(Flow, TheThreeCommandsThroughTheBridge) {
  host.set_permission([](auto&, auto&, auto&) { return true; });
  host.set_invoke_handler(&app::commands::handle);
  auto call = [&](const char* name) {
    // The call is made as a page under the home address, with an empty argument object.
    auto f = host.call(name, util::Json::object(), server->base() + "/app/");
    return host.wait(f);
  };
  server->answer("/releases/linux.json", {404, ""});
  auto refused = call("check_for_update");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Could not fetch a valid release JSON from the remote");  // a bare text

  offer_release("x", "y");
  auto found = call("check_for_update");
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.value["update"]["version"], "0.2.0");
  auto now = call("app_update");
  ASSERT_TRUE(now.ok);
  // app_update answers with the current status and makes no check of its own.
  EXPECT_EQ(now.value, status(host));

  server->answer("/releases/linux.json", {204, ""});
  // This check also clears the offer, which sets up the install call after it.
  EXPECT_EQ(call("check_for_update").value["update"], nullptr);
  auto install = call("install_update");  // nothing on offer: answers null, starts nothing
  EXPECT_TRUE(install.ok);
  EXPECT_EQ(install.value, nullptr);
  EXPECT_EQ(state(), "none");
}

}  // namespace
}  // namespace updates
