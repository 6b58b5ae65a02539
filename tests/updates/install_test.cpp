/*
 * Checks the handling of a downloaded installer, from its first bytes to its place on disk.
 * detect() gives the kind and make_folder() a fresh folder; write() takes both and returns the
 * path and kind of the file to install, unpacking a zip on the way. deb_argv() and run() cover
 * starting programs, and replace() covers swapping an AppImage in place. The tests use real files
 * in temporary folders and real child processes, so they need Linux with /proc.
 */
#include "updates/install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <thread>
#include <sstream>

#include "signer.h"
#include "support/temp_dir.h"
#include "zip_maker.h"

namespace updates::install {
namespace {

using test::bytes_of;

using test::TempDir;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InstallerKind, ByFirstBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal, so the zero byte of the MZ case is part of
  // the input. The ELF literal is split because a hex escape swallows the hex digits that follow
  // it, and E is one.
  struct Case {
    std::string body;
    std::optional<Kind> kind;
  } cases[] = {
      {"PK\x03\x04rest"s, Kind::zip},
      {"PK\x05\x06"s, Kind::zip},
      {"PK\x07\x08"s, Kind::zip},
      {"PK00PK\x03\x04"s, Kind::zip},
      {"PK00PK\x05\x06"s, std::nullopt},
      {"\x7f" "ELF\x02\x01"s, Kind::executable},
      {"!<arch>\ndebian-binary   "s, Kind::deb},
      {"!<arch>\nother"s, std::nullopt},  // an ar archive that is not a package
      {"#!/bin/sh\n"s, std::nullopt},    // scripts are never run directly
      {"MZ\x90\x00"s, std::nullopt},
      {"PK\x03"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(bytes_of(c.body)), c.kind) << c.body;
}

TEST(InstallerProgress, WholePercentages) {
  // An absent or zero total gives no number at all, rather than 0 or a division by zero.
  EXPECT_EQ(percent(5, std::nullopt), std::nullopt);
  EXPECT_EQ(percent(5, 0), std::nullopt);
  // Pieces of 1 %, 0.5 % and 0.5 % of 1000 bytes: 1, 1, 2.
  EXPECT_EQ(percent(10, 1000), 1);
  EXPECT_EQ(percent(15, 1000), 1);
  EXPECT_EQ(percent(20, 1000), 2);
  EXPECT_EQ(percent(999, 1000), 99);
  EXPECT_EQ(percent(1000, 1000), 100);
  EXPECT_EQ(percent(5000, 1000), 100);  // more than announced stays at 100
  // Multiplying half the 64-bit range by 100 would overflow. UINT64_MAX is odd, so its integer
  // half lies just under 50 % and is cut down to 49.
  EXPECT_EQ(percent(UINT64_MAX / 2, UINT64_MAX), 49);
}

TEST(InstallerFiles, FolderAndDirectFile) {
  TempDir tmp;
  auto folder = make_folder(tmp.path(), "sorvi", "0.2.0");
  ASSERT_TRUE(folder) << folder.error();
  const std::string name = folder->filename().string();
  // The last six characters differ between calls, so they are cut off before comparing.
  EXPECT_EQ(name.substr(0, name.size() - 6), "sorvi-0.2.0-updater-");
  EXPECT_NE(*folder, *make_folder(tmp.path(), "sorvi", "0.2.0"));  // every attempt gets its own

  const std::string elf = "\x7f" "ELF body";
  auto written = write(bytes_of(elf), Kind::executable, *folder, "sorvi", "0.2.0");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->path, *folder / "sorvi-0.2.0-installer.AppImage");
  EXPECT_EQ(read(written->path), elf);
  struct stat st{};
  ::stat(written->path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name has no random part: a second write into the same folder refuses to overwrite.
  EXPECT_FALSE(write(bytes_of(elf), Kind::executable, *folder, "sorvi", "0.2.0"));

  auto deb = write(bytes_of("!<arch>\ndebian-binary"), Kind::deb, *folder, "sorvi", "0.2.0");
  EXPECT_EQ(deb->path, *folder / "sorvi-0.2.0-installer.deb");
}

TEST(InstallerFiles, ArchiveIsUnpackedAndItsFirstInstallerChosen) {
  TempDir tmp;
  // Only files directly in the folder count: bin/sorvi.AppImage is unpacked but not chosen.
  const std::string zip = test::make_zip({{"README.txt", "read me"},
                                          {"bin/", ""},
                                          {"bin/sorvi.AppImage", "nested"},
                                          {"sorvi.AppImage", "first"},
                                          {"sorvi.deb", "second"}});
  ASSERT_EQ(detect(bytes_of(zip)), Kind::zip);
  auto installer = write(bytes_of(zip), Kind::zip, tmp.path(), "sorvi", "0.2.0");
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_EQ(installer->path, tmp.path() / "sorvi.AppImage");
  // The data goes in as Kind::zip, but the result describes the file chosen inside it.
  EXPECT_EQ(installer->kind, Kind::executable);
  EXPECT_EQ(read(installer->path), "first");
  EXPECT_EQ(read(tmp.path() / "README.txt"), "read me");
  EXPECT_EQ(read(tmp.path() / "bin/sorvi.AppImage"), "nested");
  EXPECT_EQ(read(tmp.path() / "sorvi.deb"), "second");
}

TEST(InstallerFiles, ArchivesThatCannotServe) {
  // The lower-case sorvi.appimage in the first case shows that the match on the file ending is
  // case-sensitive.
  struct Case {
    const char* name;
    std::string zip;
    std::string error;
  } cases[] = {
      {"no installer", test::make_zip({{"sorvi.exe", "x"}, {"sorvi.appimage", "x"}}), "holds no installer"},
      {"installer only in a subfolder", test::make_zip({{"bin/sorvi.AppImage", "x"}}), "holds no installer"},
      {"escapes its folder", test::make_zip({{"../evil.AppImage", "x"}}), "outside its folder"},
      {"dot parts", test::make_zip({{"a/./b.AppImage", "x"}}), "outside its folder"},
      {"broken", std::string("PK\x03\x04") + " not really a zip", "could not be read"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto r = write(bytes_of(c.zip), Kind::zip, tmp.path(), "sorvi", "0.2.0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    // An entry named ../evil.AppImage would land in the parent of the temporary folder, so the
    // check looks there.
    EXPECT_FALSE(std::filesystem::exists(tmp.path().parent_path() / "evil.AppImage"));
  }
}

TEST(InstallerCommandLine, ThePackageManagerInstallsAPackage) {
  EXPECT_EQ(deb_argv("/tmp/x/sorvi-0.2.0-installer.deb", "/usr/bin/pkexec"),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/dpkg", "--install", "/tmp/x/sorvi-0.2.0-installer.deb"}));
}

TEST(InstallerRun, WaitsAndGivesTheExitStatusWithoutAShell) {
  TempDir tmp;
  // Shell characters in an argument reach the program as they are, and the run has ended when
  // it returns.
  ASSERT_EQ(run({"/usr/bin/touch", (tmp.path() / "a;b $(x)").string()}), 0);
  // A shell would have split the name at the semicolon and tried to run x.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "a;b $(x)"));
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 126"}), 126);  // a declined consent
  // $$ is the shell's own process id, so the shell dies of signal 9 and the result is 128 + 9 =
  // 137.
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -9 $$"}), 128 + 9);
  // The program's own descriptors stay behind.
  const int leaked = ::open(tmp.path().c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  const auto out = tmp.path() / "fds";
  // $$ names the process that run() started, so the listing shows what that process inherited. The
  // descriptor has to stay open until the run has ended, or there would be nothing to inherit.
  ASSERT_EQ(run({"/bin/sh", "-c", "ls /proc/$$/fd > '" + out.string() + "'"}), 0);
  ::close(leaked);
  std::stringstream listing(read(out));
  std::vector<int> fds;
  for (int fd; listing >> fd;) fds.push_back(fd);
  // An empty listing would let the next check pass without proving anything.
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), leaked), fds.end()) << read(out) << " leaked " << leaked;

  auto missing = run({(tmp.path() / "no-such-program").string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("could not be started"), std::string::npos);
}

TEST(InstallerReplace, TheNewFileTakesTheOldOnesPlaceWithItsMode) {
  TempDir tmp;
  const auto image = tmp.path() / "sorvi.AppImage";
  std::ofstream(image) << "old version";
  ::chmod(image.c_str(), 0751);
  ASSERT_TRUE(replace(image, bytes_of("new version")));
  EXPECT_EQ(read(image), "new version");
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // 0751 is an unusual mode that a default would not match by chance. The mask 07777 also takes in
  // the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);  // nothing left beside it

  // Without an existing file to take the place of, replace() fails and creates nothing.
  auto none = replace(tmp.path() / "gone.AppImage", bytes_of("x"));
  ASSERT_FALSE(none);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "gone.AppImage"));
}

// A write that fails half-way (the file-size limit stands in for a full disk) leaves the running
// AppImage as it was and no half-written file beside it.
TEST(InstallerReplace, AFailedWriteLeavesTheOldFileUntouched) {
  TempDir tmp;
  const auto image = tmp.path() / "sorvi.AppImage";
  std::ofstream(image) << "old version";
  ::chmod(image.c_str(), 0755);
  // The limit is set in a child process because a lowered hard limit cannot be raised again
  // without privilege and would also bind the tests that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 4096 bytes returns an error instead of killing the
    // process. The 1 MiB written below is 256 times that limit.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string big(1 << 20, 'n');
    // A failed expectation in the child would not reach the parent's test run, so the verdict
    // travels as the exit status. _exit skips destructors, which leaves tmp to the parent.
    auto r = replace(image, bytes_of(big));
    ::_exit(!r && r.error().find("could not write") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail as expected";
  EXPECT_EQ(read(image), "old version");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

}  // namespace
}  // namespace updates::install
