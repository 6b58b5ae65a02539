// The files the program reads at start, damaged in every way a folder can hold them: the program
// still opens its window, with defaults, and says once on standard error what it could not read.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> make;
  bool said;  // the program says on standard error that it could not read the file
};

void text(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

// A socket bound at the path; the descriptor stays open until the process ends.
void socket_at(const fs::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(file.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, file.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << file;
}

std::vector<Damage> damages() {
  std::vector<Damage> all = {
      {"folder", [](const fs::path& f) { fs::create_directories(f / "inside"); }, true},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
      {"socket", socket_at, true},
      {"symlink_loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }, true},
      // A sparse file: huge to stat, nothing on the disk.
      {"huge", [](const fs::path& f) {
         text(f, "{}");
         fs::resize_file(f, std::uintmax_t{4} << 30);
       }, true},
      {"deep_nesting", [](const fs::path& f) { text(f, std::string(500'000, '[') + std::string(500'000, ']')); }, false},
      {"deep_nesting_unclosed", [](const fs::path& f) { text(f, std::string(900'000, '{') ); }, false},
      {"garbage", [](const fs::path& f) { text(f, std::string("\xFF\x00{\"main\":", 9)); }, false},
  };
  // Root reads whatever the mode says.
  if (::geteuid() != 0)
    all.push_back({"unreadable", [](const fs::path& f) {
                     text(f, "{}");
                     fs::permissions(f, fs::perms::none);
                   }, true});
  return all;
}

TEST(StartFiles, DamagedWindowStateOrPreferencesNeverBlockOrEndTheStart) {
  e2e::Xvfb x;
  e2e::Server server;
  server.page("/", "<!doctype html><title>sorvi e2e</title>");
  for (const char* file : {".window-state.json", "preferences.json"}) {
    for (const auto& damage : damages()) {
      SCOPED_TRACE(std::string(file) + " " + damage.name);
      // The last case's window is gone before this one counts windows.
      ASSERT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const auto& w) { return w.empty(); }));
      e2e::Home home;
      fs::create_directories(home.config_dir());
      const auto path = home.config_dir() / file;
      damage.make(path);
      e2e::Program program(home, x);
      EXPECT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const std::vector<e2e::XWindow>& w) {
        return w.size() == 1 && w[0].viewable;
      }, 30s)) << program.stderr_text();
      EXPECT_TRUE(program.running()) << program.stderr_text();
      const std::string said = program.stderr_text();
      if (damage.said) {
        EXPECT_NE(said.find(path.string() + " cannot be read"), std::string::npos) << said;
        EXPECT_EQ(said.find(path.string()), said.rfind(path.string())) << "said once: " << said;
      }
      EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
    }
  }
}

}  // namespace

namespace {

// A saved place off every monitor (one since unplugged) opens on the screen; one on it as saved.
TEST(StartFiles, SavedWindowPlaceOffTheScreenOpensOnIt) {
  e2e::Xvfb x("1600x1000x24");
  e2e::Server server;
  server.page("/", "<!doctype html><title>sorvi e2e</title>");
  struct Case {
    const char* name;
    std::string saved;
    int x, y, width;
  } cases[] = {
      {"off_screen", R"({"x":-5000,"y":-5000,"width":800,"height":600})", 400, 200, 800},
      {"on_screen", R"({"x":200,"y":150,"width":760,"height":540})", 200, 150, 760},
      {"huge", R"({"x":100,"y":80,"width":2147483647,"height":600})", 100, 80, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(e2e::wait_windows(x.display(), "sorvi", [](const auto& w) { return w.empty(); }));
    e2e::Home home;
    fs::create_directories(home.config_dir());
    text(home.config_dir() / ".window-state.json", std::string(R"({"main":)") + c.saved + "}");
    e2e::Program program(home, x);
    std::vector<e2e::XWindow> seen;
    const bool placed = e2e::wait_windows(x.display(), "sorvi", [&](const std::vector<e2e::XWindow>& w) {
      seen = w;
      return w.size() == 1 && w[0].viewable && w[0].x == c.x && w[0].y == c.y && w[0].width == c.width;
    }, 30s);
    EXPECT_TRUE(placed) << (seen.empty() ? std::string("no window")
                                         : std::to_string(seen[0].x) + "," + std::to_string(seen[0].y) + " " +
                                               std::to_string(seen[0].width) + "x" + std::to_string(seen[0].height))
                        << "\n" << program.stderr_text();
  }
}

}  // namespace
