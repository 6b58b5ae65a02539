// The agent server's line loop and dispatch: framing, batches, the four methods and the tool call.
#include "library/mcp/mcp.h"

#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "library/library.h"
#include "library/mcp/internal.h"
#include "util/encoding.h"

#ifndef SORVI_VERSION
#error "SORVI_VERSION must name the program's version"
#endif

namespace library::mcp {

namespace {

// Where the records' media addresses point. The agent never sees them (summaries leave them out),
// so any absolute base will do.
constexpr std::string_view MEDIA_BASE = "sorvi-media://localhost";

constexpr std::string_view INSTRUCTIONS =
    "sorvi-local holds the UI, interaction and motion references the user keeps privately on this "
    "Mac. Before designing or building a screen, search_refs for relevant refs, open the best ones "
    "with get_ref, and follow their style. Do not publish them or upload them anywhere unless the "
    "user asks.";

constexpr std::string_view EMPTY_LIBRARY =
    "The library on this Mac is empty. The user saves refs to it in the sorvi app, in the space "
    "called \xE2\x80\x9COn this Mac\xE2\x80\x9D.";

using ToolFn = store::Result<Content> (*)(store::Library&, const Json&);

struct ToolEntry {
  std::string_view name;
  ToolFn run;
};

constexpr std::array<ToolEntry, 5> TOOLS{{
    {"search_refs", &search_refs},
    {"get_ref", &get_ref},
    {"list_collections", &list_collections},
    {"get_collection", &get_collection},
    {"list_categories", &list_categories},
}};

Json success(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json failure(const Json& id, const Fault& fault) {
  return Json{{"error", {{"code", fault.code}, {"message", fault.message}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

Json initialized(const Json& params) {
  const Json* asked = member(params, "protocolVersion");
  return Json{
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"instructions", store::here(INSTRUCTIONS)},
      {"protocolVersion", asked && asked->is_string() ? *asked : Json(PROTOCOL_VERSION)},
      {"serverInfo", {{"name", SERVER_NAME}, {"version", SORVI_VERSION}}},
  };
}

Json error_result(std::string_view message) {
  return Json{{"content", Json::array({say(message)})}, {"isError", true}};
}

}  // namespace

Json say(std::string_view text) { return Json{{"text", text}, {"type", "text"}}; }

Session::Session(Path root) : m_root(std::move(root)) {}

store::Result<store::Library*> Session::library() {
  // A library folder removed, or a database put in place of the old one, is read afresh, as a
  // fresh open at every call would.
  struct stat file {};
  const auto path = m_root / "library.db";
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
    m_library.reset();
    return nullptr;
  }
  if (m_library && m_device == file.st_dev && m_inode == file.st_ino) {
    auto readable = m_library->still_readable();
    if (readable && *readable) return &*m_library;
    m_library.reset();
    if (!readable) return tl::unexpected(readable.error());
    return nullptr;
  }
  m_library.reset();
  auto opened = store::Library::open_to_read(m_root, std::string(MEDIA_BASE));
  if (!opened) return tl::unexpected(opened.error());
  if (!*opened) return nullptr;
  m_library = std::move(**opened);
  m_device = file.st_dev;
  m_inode = file.st_ino;
  return &*m_library;
}

util::Result<Json, Fault> Session::call(std::string_view tool, const Json& arguments) {
  const ToolEntry* entry = nullptr;
  for (const auto& t : TOOLS) {
    if (t.name == tool) entry = &t;
  }
  if (!entry) return util::fail(Fault{INVALID_PARAMS, "Unknown tool: " + std::string(tool)});

  auto opened = library();
  if (!opened) return error_result(opened.error().error);
  if (!*opened) return Json{{"content", Json::array({say(store::here(EMPTY_LIBRARY))})}};

  // A dependency's exception (allocation, a JSON type mismatch) must not end the session: the agent
  // sees it like any other failed call.
  store::Result<Content> content = [&]() -> store::Result<Content> {
    try {
      return entry->run(**opened, arguments);
    } catch (const std::exception& e) {
      return tl::unexpected(store::Error{500, e.what()});
    }
  }();
  if (!content) return error_result(content.error().error);
  return Json{{"content", Json(std::move(*content))}};
}

std::optional<Json> Session::handle(const Json& request) {
  const Json* id = member(request, "id");
  if (!id || id->is_null()) return std::nullopt;
  Json params = copied(request, "params");
  std::string method = text_member(request, "method");

  if (method == "ping") return success(*id, Json::object());
  if (method == "initialize") return success(*id, initialized(params));
  if (method == "tools/list") return success(*id, Json{{"tools", tools()}});
  if (method == "tools/call") {
    auto result = call(text_member(params, "name"), copied(params, "arguments"));
    if (!result) return failure(*id, result.error());
    return success(*id, std::move(*result));
  }
  return failure(*id, Fault{METHOD_NOT_FOUND, "Method not found: " + method});
}

std::optional<Json> Session::answer(const Json& message) {
  if (!message.is_array()) return handle(message);
  Json replies = Json::array();
  for (const auto& element : message) {
    if (auto reply = handle(element)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return std::nullopt;
  return replies;
}

std::optional<Json> Session::answer_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  std::optional<Json> message;
  // The parser would skip a byte order mark, which is not JSON white space, and would stop at a NUL
  // byte as if the line ended there.
  if (!line.starts_with("\xEF\xBB\xBF") && line.find('\0') == std::string_view::npos &&
      nesting_depth(line) < MAX_DEPTH) {
    Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) message = std::move(parsed);
  }
  if (!message) return failure(Json(), Fault{PARSE_ERROR, "Parse error"});
  return answer(*message);
}

void run(std::istream& in, std::ostream& out, const Path& root) {
  Session session(root);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!util::is_utf8(line)) return;
    std::optional<Json> reply = session.answer_line(line);
    if (!reply) continue;
    std::string text;
    append_compact(text, *reply);
    text.push_back('\n');
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return;
  }
}

void run(std::istream& in, std::ostream& out, std::ostream& err, const store::Result<Path>& root) {
  if (!root) {
    err << root.error().error << '\n';
    err.flush();
    return;
  }
  run(in, out, *root);
}

}  // namespace library::mcp

void mcp() {
  // A reader that went away must end the loop, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  library::mcp::run(std::cin, std::cout, std::cerr, library::root());
}
