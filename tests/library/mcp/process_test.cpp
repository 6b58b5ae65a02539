// The agent server as a process: what reaches its standard output and error, and how it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_fixture.h"

#ifndef MCP_SERVER
#error "MCP_SERVER must name the server executable"
#endif

namespace {

using mcp_test::Json;

// A normal exit gives zero or more and a signal gives its number negated, so one comparison with 0
// rules out both an error exit and a kill. Death by SIGPIPE (13) would show as -13.
struct Finished {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};

// Starts the server with HOME set (unset when empty), writes `input` and closes its standard input, then collects
// everything it writes until it ends. With close_output, its standard output is closed before any reply.
Finished serve(const std::string& home, const std::string& input, bool close_output = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] as well: while any write end is open, its standard
    // input never reaches its end and the server would wait forever.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (home.empty()) unsetenv("HOME");
    else setenv("HOME", home.c_str(), 1);
    execl(MCP_SERVER, MCP_SERVER, "mcp", static_cast<char*>(nullptr));
    // Reached only if the exec fails. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  // The parent's copies of the write ends must go too, or the reads below would never see the end
  // of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Done before any input is sent, so no reply can slip out while a reader still exists.
  if (close_output) close(out[0]);
  // Small inputs fit the pipe's buffer, so writing everything first cannot block.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);

  Finished done;
  auto drain = [](int fd, std::string& into) {
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(n));
    close(fd);
  };
  if (!close_output) drain(out[0], done.out);
  drain(err[0], done.err);
  int status = 0;
  // Waiting comes after draining: a server with more output than a pipe holds could not exit until
  // someone read it.
  waitpid(pid, &status, 0);
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return done;
}

// The empty home makes serve unset HOME. Only initialize and ping are sent, so the test makes no
// tool call against the account's real home.
TEST(ServerProcess, StartsWithoutHomeFromThePasswordDatabase) {
  Finished done = serve("",
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                        "\n");
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  EXPECT_NE(done.out.find(R"("id":1)"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find(R"("id":2)"), std::string::npos) << done.out;
}

// Five lines go in and three replies come out: the notification and the blank line get none, while
// the last request is answered although it lacks a line feed.
TEST(ServerProcess, AnswersOnlyProtocolLinesAndEndsWithInput) {
  mcp_test::TempDir home;
  Finished done = serve(home.path().string(),
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                        "\n"
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_refs"}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  std::vector<Json> replies;
  std::size_t start = 0;
  // Each pass takes one line and moves start past its line feed. Text after the last line feed
  // would leave start short of the size, which the next check catches.
  for (std::size_t end; (end = done.out.find('\n', start)) != std::string::npos; start = end + 1) {
    replies.push_back(Json::parse(done.out.substr(start, end - start)));
  }
  EXPECT_EQ(start, done.out.size()) << "output ends with a line feed";
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "sorvi-local");
  EXPECT_EQ(replies[1]["id"], 2);
  // Searching where no library exists yet is a success, not a tool error.
  EXPECT_FALSE(replies[1]["result"].contains("isError"));
  EXPECT_EQ(replies[2]["id"], 3);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".sorvi")) << "the agent creates no library";
}

TEST(ServerProcess, EndsQuietlyWhenNobodyReadsItsOutput) {
  mcp_test::TempDir home;
  Finished done = serve(home.path().string(), R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})" "\n",
                        /*close_output=*/true);
  EXPECT_EQ(done.status, 0) << "a closed output ends the loop, not the process by a signal";
  EXPECT_EQ(done.err, "");
}

}  // namespace
