#pragma once
// Shared pieces of the agent server's tests: a temporary library folder and a session driver.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/mcp/mcp.h"
#include "util/encoding.h"

namespace mcp_test {

using util::Json;
namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() : m_path(fs::temp_directory_path() / ("sorvi-mcp-" + util::uuid_v4())) {
    fs::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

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
