#pragma once
// The library agent server: JSON-RPC 2.0 messages, one per line, on standard input and output,
// with five read-only tools over the local library. Single-threaded and synchronous. A session keeps
// one read-only connection from call to call; every call reads the state committed when it runs, so
// the windowed program may keep writing the library meanwhile.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/store.h"
#include "util/json.h"
#include "util/result.h"

// Entry of the agent run mode ("sorvi mcp"): serves standard input and output until input ends.
// Writes nothing but replies to standard output; the only standard-error line is the library
// folder's failure.
void mcp();

namespace library::mcp {

using util::Json;
using Path = std::filesystem::path;

inline constexpr std::string_view SERVER_NAME = "sorvi-local";
inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";

// Arrays and objects nested this deep (or deeper) are refused as a parse error.
inline constexpr int MAX_DEPTH = 128;

// search_refs matches the first this many words of its query.
inline constexpr std::size_t QUERY_WORDS = 32;

// The largest picture get_ref attaches.
inline constexpr std::uintmax_t IMAGE_LIMIT = 4'194'304;

// A JSON-RPC error reply's code and message.
struct Fault {
  int code = 0;
  std::string message;
  friend bool operator==(const Fault&, const Fault&) = default;
};

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;

// One agent session: the library folder, and the read-only handle kept from one tool call to the
// next while the folder's "library.db" is the same file and still a library of this version.
class Session {
 public:
  explicit Session(Path root);

  // One line as read (without its line end) to the reply line to write, if any. Blank lines give
  // none. Each reply's "id" is the request's; a numeric one is written exactly as the request wrote it.
  std::optional<std::string> answer_line(std::string_view line);
  // One request to its reply; notifications (no "id", or "id" null) and non-objects get none.
  std::optional<Json> handle(const Json& request);
  // The result of "tools/call" for one tool name and its arguments (null when absent); an unknown
  // tool is the -32602 fault. Failures inside a tool are results with "isError" true.
  util::Result<Json, Fault> call(std::string_view tool, const Json& arguments);

  // The handle kept since the last call, if any (for tests).
  const store::Library* kept() const { return m_library ? &*m_library : nullptr; }

 private:
  // The handle for this call; null when there is no library yet.
  store::Result<store::Library*> library();

  Path m_root;
  std::optional<store::Library> m_library;
  std::uintmax_t m_device = 0;
  std::uintmax_t m_inode = 0;
};

// The line loop: reads one message per line from `in` and writes each reply as one line of compact
// JSON to `out`, flushed at once. Ends at end of input, on a read error or a line that is not UTF-8,
// and when writing fails.
void run(std::istream& in, std::ostream& out, const Path& root);

// The library folder, or its failure, for a run: writes the failure's text to `err` and reads nothing.
void run(std::istream& in, std::ostream& out, std::ostream& err, const store::Result<Path>& root);


// The text content item {"text", "type": "text"}.
Json say(std::string_view text);

// ---- tools --------------------------------------------------------------------------------------

// Content items of one tool result.
using Content = std::vector<Json>;

store::Result<Content> search_refs(store::Library& library, const Json& arguments);
store::Result<Content> get_ref(store::Library& library, const Json& arguments);
store::Result<Content> list_collections(store::Library& library, const Json& arguments);
store::Result<Content> get_collection(store::Library& library, const Json& arguments);
store::Result<Content> list_categories(store::Library& library, const Json& arguments);

// A collection by id or by name (white space around it and letter case ignored); "unsorted" in any
// letter case stands for the references without a collection.
struct Found {
  std::string id;
  Json record;
};
store::Result<Found> find(store::Library& library, std::string_view wanted);

// The summary of one reference record that the tools show.
Json brief(const Json& ref);

// A text item holding the value as indented JSON.
Json text(const Json& value);

// The catalog of "tools/list": the five tool descriptions.
Json tools();

}  // namespace library::mcp
