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
  // A handle that reads the file alone would not see later writes: it serves this call only.
  if (m_library->refusal()) m_device = m_inode = 0;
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

namespace {

std::string dumped(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// A reply written out with a numeric id exactly as the request wrote it: the number keeps its
// digits, its sign and its exponent, however large or small.
std::string dumped(const Json& reply, std::string_view line, const std::optional<Span>& id) {
  if (!id || !reply.is_object()) return dumped(reply);
  std::string out = "{";
  for (const auto& [key, value] : reply.items()) {
    if (out.size() > 1) out += ',';
    out += Json(key).dump();
    out += ':';
    if (key == "id") out += line.substr(id->at, id->length);
    else append_compact(out, value);
  }
  return out + '}';
}

}  // namespace

std::optional<std::string> Session::answer_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  const std::string parse_error = dumped(failure(Json(), Fault{PARSE_ERROR, "Parse error"}));
  // The parser would skip a byte order mark, which is not JSON white space, and would stop at a NUL
  // byte as if the line ended there.
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos ||
      nesting_depth(line) >= MAX_DEPTH)
    return parse_error;
  // The parser turns numbers into doubles, and refuses one beyond a double's range: each numeric
  // id is read as 0 and written back in the reply from the line itself.
  // Other ids keep their value through the parser and are written like every other value.
  std::vector<Span> every;
  auto ids = id_spans(line, &every);
  auto numeric = [&](const Span& id) { return line[id.at] == '-' || (line[id.at] >= '0' && line[id.at] <= '9'); };
  std::string text(line);
  for (auto it = every.rbegin(); it != every.rend(); ++it) {
    if (numeric(*it)) text.replace(it->at, it->length, "0");
  }
  for (auto& id : ids) {
    if (id && !numeric(*id)) id.reset();
  }
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return parse_error;
  if (!message.is_array()) {
    auto reply = handle(message);
    if (!reply) return std::nullopt;
    return dumped(*reply, line, ids.empty() ? std::nullopt : ids.front());
  }
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto reply = handle(message[i]);
    if (!reply) continue;
    out += out.empty() ? '[' : ',';
    out += dumped(*reply, line, i < ids.size() ? ids[i] : std::nullopt);
  }
  if (out.empty()) return std::nullopt;
  return out + ']';
}

void run(std::istream& in, std::ostream& out, const Path& root) {
  Session session(root);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!util::is_utf8(line)) return;
    std::optional<std::string> reply = session.answer_line(line);
    if (!reply) continue;
    reply->push_back('\n');
    out.write(reply->data(), static_cast<std::streamsize>(reply->size()));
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
