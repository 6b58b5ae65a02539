// The XDG autostart entry: written, read back and removed, in a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gio/gdesktopappinfo.h>

#include "host/linux/autostart.h"
#include "util/home.h"

namespace {

using Args = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so comparisons fail with a visible
// difference instead of an exception.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searching with the newline in front keeps "TryExec=" from matching. The 6 skips "\nExec=": in
// "\nExec=/a\n" the match is at 0 and the line ends at 8, so two characters from 6 on, "/a", are
// returned. Without an Exec line the result is empty.
std::string exec_line(const std::string& text) {
  auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

class Autostart : public testing::Test {
 protected:
  // The process id keeps test processes running side by side apart, and removing the folder first
  // clears leftovers of an earlier run. The folder is not created here, so enable() has to make
  // the folders it needs, and tests that put files there first create it themselves.
  void SetUp() override {
    dir = std::filesystem::path(testing::TempDir()) / ("autostart-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  // The name gives the file name, sorvi.desktop, and the arguments follow the program on the Exec
  // line.
  host::AutostartEntry entry{"sorvi", {"--at-login"}};
};

TEST_F(Autostart, WrittenReadBackAndRemoved) {
  host::xdg::XdgAutostart a(dir / "autostart", "/usr/bin/sorvi");
  // No file yet: this has to read as a plain "off", not as an error.
  EXPECT_EQ(a.enabled(entry), false);
  ASSERT_TRUE(a.enable(entry));
  auto file = dir / "autostart" / "sorvi.desktop";
  EXPECT_EQ(read(file),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=sorvi\nExec=/usr/bin/sorvi --at-login\n"
            "TryExec=/usr/bin/sorvi\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(a.enabled(entry), true);
  ASSERT_TRUE(a.enable(entry));  // again: replaced whole, nothing left beside it
  // Counts everything in the folder, so a temporary file left beside the entry would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "autostart"), {}), 1);
  ASSERT_TRUE(a.disable(entry));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(a.enabled(entry), false);
  EXPECT_TRUE(a.disable(entry));  // already off
}

TEST_F(Autostart, APathWithBlanksAndQuotes) {
  // As a plain string the path is /opt/my apps/so"rvi\x: a blank, a quote and a backslash, each of
  // which needs care in an Exec value.
  std::string program = "/opt/my apps/so\"rvi\\x";
  host::xdg::XdgAutostart a(dir, program);
  ASSERT_TRUE(a.enable(entry));
  std::string exec = exec_line(read(dir / "sorvi.desktop"));
  // Two layers of escaping add up. Quoting the argument turns the quote into \" and the backslash
  // into \\; the desktop file's own string escaping then doubles each backslash, giving \\" and
  // \\\\.
  EXPECT_EQ(exec, R"("/opt/my apps/so\\"rvi\\\\x" --at-login)");
  EXPECT_EQ(host::xdg::exec_args(exec), (Args{program, "--at-login"}));
  // TryExec holds a bare path, not a command line, so only the string escaping applies: the
  // backslash is doubled, while the blank and the quote stay as they are.
  EXPECT_NE(read(dir / "sorvi.desktop").find("\nTryExec=/opt/my apps/so\"rvi\\\\x\n"), std::string::npos);
}

// The desktop's own reader takes the entry while the program is there and skips it once the
// program is gone; the entry validates.
TEST_F(Autostart, SkippedOnceTheProgramIsGone) {
  std::filesystem::create_directories(dir);
  const auto program = dir / "my sorvi";
  std::ofstream(program) << "#!/bin/sh\n";
  // The reader accepts TryExec only if it names an executable file, so the script needs its
  // execute bit.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  host::xdg::XdgAutostart a(dir / "autostart", program.string());
  ASSERT_TRUE(a.enable(entry));
  const auto file = dir / "autostart" / "sorvi.desktop";
  const std::string validate = "desktop-file-validate '" + file.string() + "'";
  EXPECT_EQ(std::system(validate.c_str()), 0) << read(file);
  auto open = [&] {
    // GLib returns null for an entry whose TryExec program cannot be found, which is the check a
    // desktop relies on to skip it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info) g_object_unref(info);
    return info != nullptr;
  };
  EXPECT_TRUE(open());
  std::filesystem::remove(program);
  EXPECT_FALSE(open());
}

// Whatever exec_value writes, exec_args must read back unchanged, including shell characters, a
// percent sign, a tab, a newline and an empty argument.
TEST(AutostartExec, QuotingRoundTrips) {
  for (const Args& args : {Args{"/usr/bin/sorvi", "--at-login"}, Args{"/a b/c", "--at-login"},
                           Args{"/x/$HOME`id`", "--at-login"}, Args{"/x/100%/sorvi", "--at-login"},
                           Args{"/x/it's;&|<>", "a"}, Args{"/x/tab\there\nnl", ""}}) {
    auto value = host::xdg::exec_value(args);
    // A raw newline would end the Exec line early and turn the rest of the path into a line of its
    // own.
    EXPECT_EQ(value.find('\n'), std::string::npos) << value;
    EXPECT_EQ(host::xdg::exec_args(value), args) << value;
  }
  // A percent sign starts a field code in Exec, so a literal one is doubled; that alone does not
  // call for quotes.
  EXPECT_EQ(host::xdg::exec_value({"/x/100%/sorvi"}), "/x/100%%/sorvi");
  // The dollar sign forces quotes and becomes \$, and the string escaping then doubles the
  // backslash to \\$.
  EXPECT_EQ(host::xdg::exec_value({"/x/$y"}), R"("/x/\\$y")");
  EXPECT_EQ(host::xdg::exec_args(R"("/unclosed)"), std::nullopt);
}

TEST_F(Autostart, SwitchedOffInTheDesktopsOwnListIsOff) {
  host::xdg::XdgAutostart a(dir, "/usr/bin/sorvi");
  std::filesystem::create_directories(dir);
  // Either key alone switches the entry off, although the file exists and its Exec line is the
  // expected one.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(dir / "sorvi.desktop") << "[Desktop Entry]\nType=Application\nExec=/usr/bin/sorvi --at-login\n"
                                         << line << "\n";
    EXPECT_EQ(a.enabled(entry), false) << line;
  }
}

TEST_F(Autostart, TheFolderComesFromTheEnvironment) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. Later saved only tells
  // whether the variable was set at all.
  std::string restore = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  host::xdg::XdgAutostart a;
  auto file = a.file(entry);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir / "autostart" / "sorvi.desktop");
  // No program was passed to the constructor, so this is the path it works out by itself; the Exec
  // line written below must name the same one.
  auto program = a.program();
  ASSERT_TRUE(program);
  EXPECT_TRUE(std::filesystem::path(*program).is_absolute());
  ASSERT_TRUE(a.enable(entry));
  auto exec = host::xdg::exec_args(exec_line(read(*file)));
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, (Args{*program, "--at-login"}));
  if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Autostart, WithoutHomeTheFolderIsInThePasswordDatabasesHomeFolder) {
  // An optional for each variable keeps "unset" apart from "set but empty", so only those that
  // existed are put back.
  std::optional<std::string> saved[2];
  const char* names[2] = {"XDG_CONFIG_HOME", "HOME"};
  for (int i = 0; i < 2; ++i) {
    if (const char* v = std::getenv(names[i])) saved[i] = v;
    ::unsetenv(names[i]);
  }
  {
    // The lookup is replaced for this block, so the home folder is the test's own and the user's
    // real autostart folder is not touched.
    util::UsePasswd passwd([&] { return std::optional<std::string>(dir.string()); });
    host::xdg::XdgAutostart a({}, "/usr/bin/sorvi");
    auto file = a.file(entry);
    ASSERT_TRUE(file);
    // Under a home folder ".config" is added, while XDG_CONFIG_HOME is used as the configuration
    // folder itself.
    EXPECT_EQ(*file, dir / ".config" / "autostart" / "sorvi.desktop");
    ASSERT_TRUE(a.enable(entry));
    EXPECT_EQ(a.enabled(entry), true);
  }
  for (int i = 0; i < 2; ++i)
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
}

// A program whose file is replaced while it runs, as a package upgrade does: the kernel's link
// then ends in " (deleted)", and the entry must name the new file at the old path.
TEST_F(Autostart, AReplacedExecutableIsNamedByItsPathWithoutTheDeletedSuffix) {
  std::filesystem::create_directories(dir / "bin");
  const auto program = dir / "bin" / "sorvi";
  // A real binary is needed, because for a script the kernel's link would name the interpreter;
  // sleep also stays alive long enough to be looked at.
  std::filesystem::copy_file("/bin/sleep", program);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "sorvi", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The link names the copy once the child has executed it.
  const auto link = std::filesystem::path("/proc") / std::to_string(child) / "exe";
  std::string exe;
  // Until the child has executed the copy, its link still names the test program. The loop polls
  // every 5 ms, up to 2000 times, so it gives up after about 10 seconds, and the error_code
  // overload keeps a failed read from throwing.
  for (int i = 0; i < 2000 && exe != program.string(); ++i) {
    std::error_code ec;
    exe = std::filesystem::read_symlink(link, ec).string();
    if (exe != program.string()) ::usleep(5000);
  }
  ASSERT_EQ(exe, program.string());
  // Removing the file does not stop the running child; the kernel just adds the suffix to the
  // link.
  std::filesystem::remove(program);
  exe = std::filesystem::read_symlink(link).string();
  EXPECT_EQ(exe, program.string() + " (deleted)");
  auto gone = host::xdg::program_path(nullptr, exe);
  ASSERT_FALSE(gone);  // nothing to start at that path: no entry may name it
  EXPECT_NE(gone.error().find(program.string()), std::string::npos) << gone.error();
  std::filesystem::copy_file("/bin/sleep", program);  // the new version arrives
  // The same string, suffix included, now resolves, because a file is back at the path without it.
  EXPECT_EQ(host::xdg::program_path(nullptr, exe), program.string());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Each row gives an APPIMAGE value (null when unset), the executable link's text and the path
// expected. APPIMAGE wins only as an absolute path to an existing file; otherwise the link
// decides, less its suffix, and must name an existing file.
TEST_F(Autostart, TheProgramPathTable) {
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "sorvi").string(), image = (dir / "sorvi.AppImage").string();
  std::ofstream(file) << "x";
  std::ofstream(image) << "x";
  const std::string missing = (dir / "nothing").string();
  struct Case {
    const char* appimage;
    std::string exe;
    std::optional<std::string> expected;  // none: fails
  } cases[] = {
      {nullptr, file, file},
      {nullptr, file + " (deleted)", file},
      {nullptr, missing, std::nullopt},
      {nullptr, missing + " (deleted)", std::nullopt},
      {image.c_str(), "/tmp/.mount_x/usr/bin/sorvi", image},  // run from an AppImage
      {missing.c_str(), file, file},                          // a stale APPIMAGE is not used
      {"", file, file},
      {"relative/sorvi.AppImage", file, file},
      {dir.c_str(), file, file},  // a folder is no program
  };
  for (const auto& c : cases) {
    auto got = host::xdg::program_path(c.appimage, c.exe);
    // value_or evaluates its argument even on success, so error() is asked for only when there is
    // one. A failure then shows its message in the comparison.
    if (c.expected) EXPECT_EQ(got.value_or("<failed: " + (got ? "" : got.error()) + ">"), *c.expected) << c.exe;
    else EXPECT_FALSE(got) << c.exe;
  }
}

TEST_F(Autostart, SwitchingOnWithoutAProgramFailsAndReadsOff) {
  // Overriding program() puts the object in the state of a running program whose file is gone,
  // without replacing a real executable.
  struct Gone : host::xdg::XdgAutostart {
    using XdgAutostart::XdgAutostart;
    util::Result<std::string> program() override { return host::xdg::program_path(nullptr, "/nowhere/sorvi (deleted)"); }
  } a(dir);
  auto r = a.enable(entry);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nowhere/sorvi"), std::string::npos) << r.error();
  EXPECT_EQ(a.enabled(entry), false);
  // The failure has to come before anything is written, or an entry naming no program would stay
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "sorvi.desktop"));
}

TEST(AutostartFolders, TheTemporaryFolderAndTheAppImageMountAreUnsettled) {
  const char* saved = std::getenv("APPDIR");
  std::string restore = saved ? saved : "";
  ::setenv("APPDIR", "/tmp/.mount_sorviQ", 1);
  // The object is built after APPDIR is set, so the mount folder can be found whether the variable
  // is read at construction or in the call.
  auto folders = host::xdg::XdgAutostart().unsettled_folders();
  EXPECT_NE(std::find(folders.begin(), folders.end(), "/tmp"), folders.end());
  EXPECT_NE(std::find(folders.begin(), folders.end(), "/tmp/.mount_sorviQ"), folders.end());
  if (saved) ::setenv("APPDIR", restore.c_str(), 1);
  else ::unsetenv("APPDIR");
}

TEST(AutostartName, NamesThatAreNotAFileName) {
  host::xdg::XdgAutostart a("/tmp/x", "/usr/bin/sorvi");
  // The name becomes part of a file name, so "a/b" would lead into a subfolder; for it, the empty
  // name and the dot names file() must return no path.
  for (const char* name : {"", "a/b", "..", "."}) EXPECT_FALSE(a.file({name, {}})) << name;
}

}  // namespace
