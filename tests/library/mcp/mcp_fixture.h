#pragma once
// Shared pieces of the agent server's tests: a temporary library folder and a session driver.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/mcp/mcp.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

namespace mcp_test {

using util::Json;
namespace fs = std::filesystem;

using test::TempDir;

// Runs one session over `input` and gives every line written.
inline std::vector<std::string> session_lines(const fs::path& root, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  library::mcp::run(in, out, root);
  std::vector<std::string> lines;
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) lines.push_back(line);
  if (!out.str().empty()) {
    EXPECT_EQ(out.str().back(), '\n') << "every reply ends with a line feed";
  }
  return lines;
}

// Runs one session and parses every reply.
inline std::vector<Json> session(const fs::path& root, const std::string& input) {
  std::vector<Json> replies;
  for (const auto& line : session_lines(root, input)) replies.push_back(Json::parse(line));
  return replies;
}

// The result of one tools/call, driven through the whole dispatch.
inline Json call_tool(const fs::path& root, const std::string& name, const Json& arguments = nullptr) {
  Json request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
               {"params", {{"name", name}, {"arguments", arguments}}}};
  auto reply = library::mcp::Session(root).handle(request);
  if (!reply) return Json();
  if (!reply->contains("result")) return *reply;
  return (*reply)["result"];
}

}  // namespace mcp_test
