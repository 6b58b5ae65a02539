// A library folder that takes no writes: on a full file system, on a read-only one (both mounted
// for the test, which needs the right to mount), and in a folder the user may not write. The
// window's listing and `sorvi mcp` still read it; a write says why it cannot be done.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/library.h"
#include "mcp_fixture.h"

#ifndef SORVI_PROGRAM
#error "SORVI_PROGRAM must name the sorvi executable"
#endif

namespace {

namespace fs = std::filesystem;
using mcp_test::Json;

// Runs a program with HOME set and `input` on its standard input; its standard output.
std::string run(const std::vector<std::string>& argv, const fs::path& home, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// The number of references `sorvi mcp` finds, or the text it answered instead.
std::string agent_total(const fs::path& home, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(SORVI_PROGRAM);
  argv.push_back("mcp");
  const std::string reply =
      run(argv, home, R"({"id":1,"method":"tools/call","params":{"name":"search_refs","arguments":{}}})" "\n");
  Json parsed = Json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("result")) return "no reply: " + reply;
  const std::string text = parsed["result"]["content"][0]["text"];
  Json found = Json::parse(text, nullptr, false);
  if (found.is_discarded()) return text;
  return std::to_string(found["total"].get<int>());
}

class Unwritable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(::mkdtemp(m_mount.data()), m_mount.data());
    if (::mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      fs::remove(m_mount);
      m_mount.clear();
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    m_home = fs::path(m_mount) / "home";
    fs::create_directories(m_home);
    const std::string seeded = run({MCP_SEED, (m_home / ".sorvi").string()}, m_home, "");
    ASSERT_FALSE(seeded.empty()) << "the library was seeded";
    ASSERT_EQ(agent_total(m_home), "2");
    ::setenv("HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HOME");
    if (m_mount.empty() || m_mount.find('X') != std::string::npos) return;
    ::umount2(m_mount.c_str(), MNT_DETACH);
    fs::remove(m_mount);
  }

  // The window's listing and a write, through the library's commands.
  void listing_reads_and_writes_fail_with(int status, const std::string& text) {
    library::State state{"http://media.test/"};
    auto listed = library::library_request(state, "GET", "/api/refs", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().error;
    EXPECT_EQ((*listed)["total"], 2);
    auto one = library::library_request(state, "GET", "/api/collections", std::nullopt);
    ASSERT_TRUE(one) << one.error().error;
    auto made = library::library_request(state, "POST", "/api/collections", Json{{"name", "Motion"}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().status, status);
    EXPECT_EQ(made.error().error, text);
    auto again = library::library_request(state, "GET", "/api/refs", std::nullopt);
    ASSERT_TRUE(again) << again.error().error;
    EXPECT_EQ((*again)["total"], 2) << "nothing lost";
  }

  std::string m_mount = (fs::temp_directory_path() / "sorvi-unwritable-XXXXXX").string();
  fs::path m_home;
};

TEST_F(Unwritable, FullFileSystemIsReadAndASaveSaysThereIsNoSpace) {
  {
    std::ofstream fill(fs::path(m_mount) / "fill", std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (fill.write(block.data(), block.size())) {
    }
  }
  EXPECT_EQ(agent_total(m_home), "2");
  listing_reads_and_writes_fail_with(507, library::store::here("This Mac has no free space left"));
  EXPECT_EQ(agent_total(m_home), "2");

  // With space again, the next save goes through.
  fs::remove(fs::path(m_mount) / "fill");
  library::State state{"http://media.test/"};
  auto made = library::library_request(state, "POST", "/api/collections", Json{{"name", "Motion"}});
  EXPECT_TRUE(made) << made.error().error;
}

TEST_F(Unwritable, ReadOnlyFileSystemIsReadAndASaveSaysWhy) {
  ASSERT_EQ(::mount(nullptr, m_mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(agent_total(m_home), "2");
  listing_reads_and_writes_fail_with(500, "The library folder could not be used: Read-only file system");
}

TEST_F(Unwritable, FolderTheUserMayNotWriteIsReadByTheAgent) {
  // Root writes whatever the modes say: the agent runs as another user, as a user would.
  const fs::path library = m_home / ".sorvi";
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
  }
  fs::permissions(library, fs::perms(0555));
  EXPECT_EQ(agent_total(m_home, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "2");
}

}  // namespace
