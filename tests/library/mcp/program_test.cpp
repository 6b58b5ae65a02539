// The installed command's agent run: `sorvi mcp` answers without mapping any library of the window
// toolkit or the webview, which only a windowed run loads.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "mcp_fixture.h"

#ifndef SORVI_PROGRAM
#error "SORVI_PROGRAM must name the sorvi executable"
#endif

namespace {

TEST(ProgramAgentRun, MapsNoWindowLibraries) {
  mcp_test::TempDir home;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    setenv("HOME", home.path().c_str(), 1);
    execl(SORVI_PROGRAM, SORVI_PROGRAM, "mcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // A tool call as well as a ping: the server is past its start and has touched the library code.
  const std::string request =
      R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"tools/call","params":{"name":"list_categories"}})" "\n";
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string replies;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::count(replies.begin(), replies.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    replies.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(std::count(replies.begin(), replies.end(), '\n'), 2) << replies;

  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  int lines = 0;
  bool window_library = false;
  while (std::getline(maps, line)) {
    ++lines;
    for (const char* name : {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk", "sorvi-window"}) {
      if (line.find(name) != std::string::npos) {
        ADD_FAILURE() << "sorvi mcp maps " << line;
        window_library = true;
      }
    }
  }
  EXPECT_GT(lines, 0) << "the maps of the running server were read";
  EXPECT_FALSE(window_library);

  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
}

}  // namespace
