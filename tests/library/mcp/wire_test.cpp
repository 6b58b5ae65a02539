// The agent server's line loop and dispatch: framing, batches, methods, error codes and texts.
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/mcp/internal.h"
#include "library/mcp/mcp.h"
#include "library/store.h"
#include "mcp_fixture.h"

namespace {

using mcp_test::Json;
using mcp_test::session;
using mcp_test::session_lines;
using mcp_test::TempDir;

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

std::string ping_with_params_depth(int depth) {
  // The request object itself is one level.
  return R"({"id":1,"method":"ping","params":)" + nested(depth - 1) + "}";
}

constexpr const char* PARSE_ERROR_LINE = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
constexpr const char* PONG_LINE = R"({"id":1,"jsonrpc":"2.0","result":{}})";

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> output;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class LineLoop : public testing::TestWithParam<LineCase> {};

TEST_P(LineLoop, WritesExactlyTheseLines) {
  TempDir home;
  EXPECT_EQ(session_lines(home.path() / ".sorvi", GetParam().input), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, LineLoop,
    testing::Values(
        LineCase{"empty_line", "\n", {}},
        LineCase{"spaces_and_tabs", "   \t \t\n", {}},
        LineCase{"no_break_space_only", "\xC2\xA0\n", {}},
        LineCase{"ideographic_space_and_cr", "\xE3\x80\x80\r\n", {}},
        LineCase{"ping", R"({"id":1,"method":"ping"})" "\n", {PONG_LINE}},
        LineCase{"crlf", R"({"id":1,"method":"ping"})" "\r\n", {PONG_LINE}},
        LineCase{"json_white_space_around", " \t" R"({"id":1,"method":"ping"})" " \r\n", {PONG_LINE}},
        LineCase{"no_final_line_feed", R"({"id":1,"method":"ping"})", {PONG_LINE}},
        LineCase{"two_values_on_one_line", R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})" "\n",
                 {PARSE_ERROR_LINE}},
        LineCase{"value_then_garbage", R"({"id":1,"method":"ping"} x)" "\n", {PARSE_ERROR_LINE}},
        LineCase{"syntax_error", "{\"id\":1,\n", {PARSE_ERROR_LINE}},
        LineCase{"no_break_space_around_value", "\xC2\xA0" R"({"id":1,"method":"ping"})" "\n", {PARSE_ERROR_LINE}},
        LineCase{"byte_order_mark_before_value", "\xEF\xBB\xBF" R"({"id":1,"method":"ping"})" "\n", {PARSE_ERROR_LINE}},
        LineCase{"nul_after_value", std::string(R"({"id":1,"method":"ping"})") + '\0' + "x\n", {PARSE_ERROR_LINE}},
        LineCase{"nul_at_end", std::string(R"({"id":1,"method":"ping"})") + '\0' + "\n", {PARSE_ERROR_LINE}},
        LineCase{"nul_inside_text", std::string(R"({"id":1,"method":"ping","x":"a)") + '\0' + "b\"}\n",
                 {PARSE_ERROR_LINE}},
        LineCase{"nul_alone", std::string(1, '\0') + "\n", {PARSE_ERROR_LINE}},
        LineCase{"nul_then_ping_on_next_line", std::string(R"({"id":1,"method":"ping"})") + '\0' + "\n" +
                 R"({"id":1,"method":"ping"})" "\n", {PARSE_ERROR_LINE, PONG_LINE}},
        LineCase{"number", "42\n", {}},
        LineCase{"text", "\"ping\"\n", {}},
        LineCase{"boolean", "true\n", {}},
        LineCase{"null", "null\n", {}},
        LineCase{"depth_127", ping_with_params_depth(127) + "\n", {PONG_LINE}},
        LineCase{"depth_128", ping_with_params_depth(128) + "\n", {PARSE_ERROR_LINE}},
        LineCase{"batch_depth_128", nested(128) + "\n", {PARSE_ERROR_LINE}},
        LineCase{"brackets_inside_strings_do_not_count",
                 R"({"id":1,"method":"ping","params":")" + std::string(300, '[') + R"(\"[["})" "\n", {PONG_LINE}},
        LineCase{"parse_error_does_not_stop_the_loop", "{\n" R"({"id":1,"method":"ping"})" "\n",
                 {PARSE_ERROR_LINE, PONG_LINE}},
        LineCase{"line_not_utf8_ends_the_loop", "\xFF\xFE\n" R"({"id":1,"method":"ping"})" "\n", {}},
        LineCase{"surrogate_utf8_ends_the_loop", "\"\xED\xA0\x80\"\n" R"({"id":1,"method":"ping"})" "\n", {}},
        LineCase{"utf8_past_last_code_point_ends_the_loop", "\"\xF4\x90\x80\x80\"\n" R"({"id":1,"method":"ping"})" "\n", {}},
        LineCase{"overlong_utf8_ends_the_loop", "\"\xC0\xAF\"\n" R"({"id":1,"method":"ping"})" "\n", {}},
        LineCase{"non_ascii_written_as_utf8", R"({"id":"h\u00e9 \u2026","method":"ping"})" "\n",
                 {"{\"id\":\"h\xC3\xA9 \xE2\x80\xA6\",\"jsonrpc\":\"2.0\",\"result\":{}}"}},
        LineCase{"empty_batch", "[]\n", {}},
        LineCase{"batch_of_notifications", R"([{"method":"ping"},{"id":null,"method":"initialize"}])" "\n", {}},
        LineCase{"mixed_batch",
                 R"([{"id":"a","method":"ping"},{"method":"ping"},{"id":"b","method":"nope"}])" "\n",
                 {R"([{"id":"a","jsonrpc":"2.0","result":{}},)"
                  R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":"b","jsonrpc":"2.0"}])"}},
        LineCase{"nested_batch_gets_no_reply_of_its_own",
                 R"([[{"id":1,"method":"ping"}],{"id":2,"method":"ping"}])" "\n",
                 {R"([{"id":2,"jsonrpc":"2.0","result":{}}])"}},
        LineCase{"only_nested_batch", R"([[{"id":1,"method":"ping"}]])" "\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, CopiesIdsOfEveryJsonTypeUnchanged) {
  TempDir home;
  for (const char* id : {"0", "-7", "1.5", "\"\"", "\"x-1\"", "true", "false", "{}", R"({"a":[1,{"b":null}]})",
                         "[1,\"two\"]", "18446744073709551615"}) {
    auto replies = session(home.path(), std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}\n");
    ASSERT_EQ(replies.size(), 1u) << id;
    EXPECT_EQ(replies[0]["id"], Json::parse(id)) << id;
    EXPECT_EQ(replies[0]["result"], Json::object()) << id;
  }
}

// A number's text is what the agent matches its reply by: it comes back byte for byte, also where a
// double could not hold it.
TEST(Dispatch, EchoesNumericIdsByteForByte) {
  TempDir home;
  struct Case {
    std::string id;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"-0", "-0"},
      {"1e2", "1e2"},
      {"1E-400", "1E-400"},
      {"1e400", "1e400"},
      {"-1.50e+3", "-1.50e+3"},
      {"0.000", "0.000"},
      {"7", "7"},
      {"\"x\"", "\"x\""},
      {"\"\\u0031\"", "\"1\""},
  };
  for (const auto& c : cases) {
    const std::string ping = R"({"jsonrpc":"2.0","method":"ping","id":)" + c.id + "}";
    const std::string unknown = R"({"method":"nope", "id" : )" + c.id + " }";
    EXPECT_EQ(session_lines(home.path(), ping + "\n"),
              std::vector<std::string>{R"({"id":)" + c.written + R"(,"jsonrpc":"2.0","result":{}})"})
        << c.id;
    EXPECT_EQ(session_lines(home.path(), unknown + "\n"),
              std::vector<std::string>{R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":)" +
                                       c.written + R"(,"jsonrpc":"2.0"})"})
        << c.id;
    EXPECT_EQ(session_lines(home.path(), "[" + ping + R"(,{"method":"ping"},)" + ping + "]\n"),
              std::vector<std::string>{R"([{"id":)" + c.written + R"(,"jsonrpc":"2.0","result":{}},{"id":)" +
                                       c.written + R"(,"jsonrpc":"2.0","result":{}}])"})
        << c.id;
  }
  // The last of repeated ids counts, as the parser reads it; a null id is still a notification.
  EXPECT_EQ(session_lines(home.path(), R"({"id":1e400,"method":"ping","id":12345678901234567890123})" "\n"),
            std::vector<std::string>{R"({"id":12345678901234567890123,"jsonrpc":"2.0","result":{}})"});
  EXPECT_TRUE(session_lines(home.path(), R"({"id":null,"method":"ping"})" "\n").empty());
  // Numbers outside JSON's grammar stay parse errors.
  for (const char* bad : {"01", "1.", ".5", "+1", "1e", "-", "0x10", "1e400e1"}) {
    EXPECT_EQ(session_lines(home.path(), std::string(R"({"id":)") + bad + R"(,"method":"ping"})" "\n"),
              std::vector<std::string>{PARSE_ERROR_LINE})
        << bad;
  }
}

TEST(Dispatch, NeverAnswersNotifications) {
  TempDir home;
  for (const char* request : {
           R"({"method":"initialize"})",
           R"({"id":null,"method":"ping"})",
           R"({"method":"no/such/method"})",
           R"({"id":null,"method":"tools/call","params":{"name":"nope"}})",
           R"({"method":"tools/call","params":{"name":"search_refs"}})",
       }) {
    EXPECT_TRUE(session(home.path(), std::string(request) + "\n").empty()) << request;
  }
}

TEST(Dispatch, MethodNotFoundNamesTheMethod) {
  TempDir home;
  struct Case {
    const char* request;
    const char* message;
  };
  for (auto [request, message] : {
           Case{R"({"id":1,"method":"tools/List"})", "Method not found: tools/List"},
           Case{R"({"id":1,"method":"shutdown"})", "Method not found: shutdown"},
           Case{R"({"id":1,"method":7})", "Method not found: "},
           Case{R"({"id":1})", "Method not found: "},
       }) {
    auto replies = session(home.path(), std::string(request) + "\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Json{{"error", {{"code", -32601}, {"message", message}}}, {"id", 1}, {"jsonrpc", "2.0"}}));
  }
}

TEST(Dispatch, UnknownToolsAreInvalidParamsAndNeverOpenTheLibrary) {
  TempDir home;
  auto root = home.path() / ".sorvi";
  struct Case {
    const char* params;
    const char* message;
  };
  for (auto [params, message] : {
           Case{R"({"name":"Search_Refs"})", "Unknown tool: Search_Refs"},
           Case{R"({"name":"delete_ref","arguments":{"id":"x"}})", "Unknown tool: delete_ref"},
           Case{R"({"name":3})", "Unknown tool: "},
           Case{R"({})", "Unknown tool: "},
           Case{R"("search_refs")", "Unknown tool: "},
       }) {
    auto replies = session(root, std::string(R"({"id":9,"method":"tools/call","params":)") + params + "}\n");
    ASSERT_EQ(replies.size(), 1u) << params;
    EXPECT_EQ(replies[0]["error"], (Json{{"code", -32602}, {"message", message}})) << params;
    EXPECT_EQ(replies[0]["id"], 9);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Dispatch, JsonrpcMemberIsNeverRead) {
  TempDir home;
  auto replies = session(home.path(), R"({"id":1,"method":"ping"})" "\n"
                                      R"({"id":1,"method":"ping","jsonrpc":"1.0"})" "\n"
                                      R"({"id":1,"method":"ping","jsonrpc":5})" "\n");
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) EXPECT_EQ(reply.dump(), PONG_LINE);
}

TEST(Initialize, AnswersCapabilitiesInstructionsAndServerInfo) {
  TempDir home;
  auto lines = session_lines(home.path(), R"({"id":1,"method":"initialize"})" "\n");
  ASSERT_EQ(lines.size(), 1u);
  Json result = Json::parse(lines[0])["result"];
  EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "sorvi-local"}, {"version", "0.1.11"}}));
  EXPECT_EQ(result["instructions"],
            library::store::here("sorvi-local holds the UI, interaction and motion references the user keeps "
                                 "privately on this Mac. Before designing or building a screen, search_refs for "
                                 "relevant refs, open the best ones with get_ref, and follow their style. Do not "
                                 "publish them or upload them anywhere unless the user asks."));
  EXPECT_EQ(result["instructions"].get<std::string>().find("Mac"), std::string::npos);
  // Members in ascending order at every depth, written compactly.
  EXPECT_EQ(lines[0].rfind(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
                           R"("instructions":)", 0),
            0u);
}

TEST(Initialize, EchoesAnyTextProtocolVersion) {
  TempDir home;
  struct Case {
    const char* params;
    const char* version;
  };
  for (auto [params, version] : {
           Case{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
           Case{R"({"protocolVersion":"1999-01-01"})", "1999-01-01"},
           Case{R"({"protocolVersion":""})", ""},
           Case{R"({"protocolVersion":20250618})", "2025-06-18"},
           Case{R"([1,2])", "2025-06-18"},
           Case{R"(null)", "2025-06-18"},
       }) {
    auto replies = session(home.path(), std::string(R"({"id":1,"method":"initialize","params":)") + params + "}\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["result"]["protocolVersion"], version) << params;
  }
}

TEST(ToolsCall, EmptyLibraryIsASuccessfulAnswerForEveryTool) {
  TempDir home;
  auto root = home.path() / ".sorvi";
  for (const char* tool : {"search_refs", "get_ref", "list_collections", "get_collection", "list_categories"}) {
    Json result = mcp_test::call_tool(root, tool, Json{{"id", "x"}});
    EXPECT_EQ(result, (Json{{"content", {library::mcp::say(library::store::here(
                                            "The library on this Mac is empty. The user saves refs to it in the "
                                            "sorvi app, in the space called \xE2\x80\x9COn this Mac\xE2\x80\x9D."))}}}))
        << tool;
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "the read-only open creates nothing";
}

TEST(ToolsList, ListsTheCatalogWhateverTheParams) {
  TempDir home;
  auto replies = session(home.path(), R"({"id":1,"method":"tools/list"})" "\n"
                                      R"({"id":2,"method":"tools/list","params":{"cursor":"x"}})" "\n");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"], (Json{{"tools", library::mcp::tools()}}));
  EXPECT_EQ(replies[1]["result"], replies[0]["result"]);
}

TEST(Say, IsATextItemWithSortedMembers) {
  EXPECT_EQ(library::mcp::say("hi").dump(), R"({"text":"hi","type":"text"})");
}

// Replies are written with plain strings copied as they are: the text is the compact dump's, byte
// for byte, whatever the strings hold.
TEST(Write, AppendCompactWritesWhatDumpWrites) {
  const Json values[] = {
      Json(),
      Json::object(),
      Json::array(),
      Json{{"data", std::string(5000, 'A') + "+/=="}, {"type", "image"}},
      Json{{"q\"uote", "back\\slash"}, {"ctl", std::string("a\x01\tb\n", 5)}, {"del", "\x7f"}},
      Json{{"utf8", "caf\xC3\xA9 \xE2\x80\x9C\xF0\x9F\x98\x80"}, {"bad", "a\xFF\xC3" "b"}, {"\xC3\xA9", 1}},
      Json::array({1, -2, 3.5, 1e300, -0.0, 18446744073709551615ull, true, false, nullptr, "", Json::array({Json::object()})}),
  };
  for (const auto& v : values) {
    std::string out = "x";
    library::mcp::append_compact(out, v);
    EXPECT_EQ(out, "x" + v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// A sink that accepts `room` bytes and then fails every write.
class FullSink : public std::streambuf {
 public:
  explicit FullSink(std::size_t room) : m_room(room) {}

 protected:
  int_type overflow(int_type c) override {
    if (m_room == 0) return traits_type::eof();
    --m_room;
    return c;
  }

 private:
  std::size_t m_room;
};

TEST(Run, StopsReadingWhenOutputFails) {
  TempDir home;
  std::string first = R"({"id":1,"method":"ping"})" "\n";
  std::istringstream in(first + first + first);
  FullSink sink(0);
  std::ostream out(&sink);
  library::mcp::run(in, out, home.path());
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(first.size())) << "the loop ended after the first reply";
}

TEST(Run, WithoutALibraryFolderWritesTheErrorAndReadsNothing) {
  std::istringstream in(R"({"id":1,"method":"ping"})" "\n");
  std::ostringstream out;
  std::ostringstream err;
  library::mcp::run(in, out, err, library::store::fail(500, "No home folder"));
  EXPECT_EQ(err.str(), "No home folder\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(in.tellg(), 0);
}

}  // namespace
