// Text checks of the agent server's line loop and tools.
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "library/mcp_internal.h"
#include "library/unicode.h"

namespace library::mcp {

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = unicode::decode(text, at);
    // An empty text passes, since the loop never runs.
    if (!decoded.cp) return false;
    at += decoded.length;
  }
  return true;
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// Counts brackets in one pass without parsing, so the depth is known without recursion. For
// [{"a":"[["}] it answers 2, as brackets inside a string do not count.
int nesting_depth(std::string_view json) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

store::Result<Path> library_root() {
  if (const char* home = std::getenv("HOME"); home && *home) return Path(home) / ".sorvi";
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, but leaves found null. pw_dir points into buffer, so
  // the path is built before that goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return Path(found->pw_dir) / ".sorvi";
  }
  return store::fail(500, "No home folder");
}

}  // namespace library::mcp
