// The command handler: argument readers with their exact error texts, the declared commands'
// dispatch and error forms, and the names that no body answers yet.
#include <gtest/gtest.h>

#include <atomic>

#include "shell/commands.h"
#include "host/fake/fake_host.h"

using app::commands::Arg;
using app::commands::Args;
using app::commands::ArgRule;
using util::Json;

namespace {

// One read of a single argument called "key". Each row sets either `error` or `value` and leaves
// the other nullptr, and the table test branches on `error` to decide which one to compare.
struct ReaderCase {
  const char* name;
  Arg type;
  const char* args;        // the call's JSON object
  const char* error;       // expected error text, nullptr when the read succeeds
  const char* value;       // expected value as JSON ("null" for none), when it succeeds
};

// Reads the one argument and turns the result back into JSON, so a single comparison serves all
// argument types. On failure the text goes to *error and a null is returned. On success *error
// stays untouched, which is why the caller can expect it to be empty.
Json read_one(const ReaderCase& c, std::string* error) {
  ArgRule arg{"key", c.type};
  auto r = Args::read(Json::parse(c.args), std::span(&arg, 1), "cmd");
  if (!r) {
    *error = r.error();
    return nullptr;
  }
  switch (c.type) {
    case Arg::text: return r->text("key");
    // An absent optional becomes JSON null, so rows write "null" for no value. optional_value
    // below does the same through value_or().
    case Arg::optional_text: return r->optional_text("key") ? Json(*r->optional_text("key")) : Json();
    case Arg::boolean: return r->boolean("key");
    case Arg::u64: return r->u64("key");
    case Arg::value:
    // A list is fetched with the same accessor as a plain value. The difference lies in
    // Args::read, which has by then refused anything that is not a sequence.
    case Arg::list: return r->value("key");
    case Arg::optional_value: return r->optional_value("key").value_or(Json());
  }
  // Not reached for the types handled above; it gives the function a result on every path.
  return nullptr;
}

// Shared by the rows where the key is not there at all. That includes a key in another case and
// arguments that are not an object, both of which count as a missing key and not as a wrong type.
const char* missing = "invalid args `key` for command `cmd`: command cmd missing required key key";

// Null is treated in three ways: a required text refuses it as a wrong type, an optional text
// reads it as absent, and Arg::value accepts it as the value. For u64, 18446744073709551615 is the
// largest possible number and must arrive exactly, which a detour through a double would not
// allow. -1 is an integer out of range, hence "invalid value", while 1.5 is an "invalid type".
const ReaderCase reader_cases[] = {
    {"text", Arg::text, R"({"key":"a"})", nullptr, R"("a")"},
    {"text missing", Arg::text, R"({})", missing, nullptr},
    {"text null is missing a value", Arg::text, R"({"key":null})",
     "invalid args `key` for command `cmd`: invalid type: null, expected a string", nullptr},
    {"text number", Arg::text, R"({"key":5})",
     "invalid args `key` for command `cmd`: invalid type: integer `5`, expected a string", nullptr},
    {"other case of key is not read", Arg::text, R"({"Key":"a"})", missing, nullptr},
    {"optional text absent", Arg::optional_text, R"({})", nullptr, "null"},
    {"optional text null", Arg::optional_text, R"({"key":null})", nullptr, "null"},
    {"optional text", Arg::optional_text, R"({"key":"x"})", nullptr, R"("x")"},
    {"optional text wrong type", Arg::optional_text, R"({"key":true})",
     "invalid args `key` for command `cmd`: invalid type: boolean `true`, expected a string", nullptr},
    {"boolean", Arg::boolean, R"({"key":false})", nullptr, "false"},
    {"boolean as text", Arg::boolean, R"({"key":"true"})",
     "invalid args `key` for command `cmd`: invalid type: string \"true\", expected a boolean", nullptr},
    {"boolean missing", Arg::boolean, R"({})", missing, nullptr},
    {"u64", Arg::u64, R"({"key":7})", nullptr, "7"},
    {"u64 largest", Arg::u64, R"({"key":18446744073709551615})", nullptr, "18446744073709551615"},
    {"u64 negative", Arg::u64, R"({"key":-1})",
     "invalid args `key` for command `cmd`: invalid value: integer `-1`, expected u64", nullptr},
    {"u64 fraction", Arg::u64, R"({"key":1.5})",
     "invalid args `key` for command `cmd`: invalid type: floating point `1.5`, expected u64", nullptr},
    {"u64 text", Arg::u64, R"({"key":"3"})",
     "invalid args `key` for command `cmd`: invalid type: string \"3\", expected u64", nullptr},
    {"value null is a value", Arg::value, R"({"key":null})", nullptr, "null"},
    {"value missing", Arg::value, R"({})", missing, nullptr},
    {"optional value absent", Arg::optional_value, R"({})", nullptr, "null"},
    {"optional value object", Arg::optional_value, R"({"key":{"a":1}})", nullptr, R"({"a":1})"},
    {"list", Arg::list, R"({"key":[1,2]})", nullptr, "[1,2]"},
    {"list of wrong type", Arg::list, R"({"key":{}})",
     "invalid args `key` for command `cmd`: invalid type: map, expected a sequence", nullptr},
    {"arguments not an object", Arg::text, R"([1])", missing, nullptr},
};

TEST(ArgumentReaders, Table) {
  for (const auto& c : reader_cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    Json got = read_one(c, &error);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "");
      // Compared as parsed JSON, so spacing in the expected text does not matter.
      EXPECT_EQ(got, Json::parse(c.value));
    }
  }
}

TEST(ArgumentReaders, FirstUnreadableArgumentInDeclaredOrderWins) {
  const ArgRule rules[] = {{"upload", Arg::text}, {"notes", Arg::text}, {"collectionId", Arg::optional_text},
                           {"link", Arg::optional_value}};
  // Two arguments are wrong here: `notes` is a number and `upload` is missing. The rules list
  // `upload` first, so its error is the one returned, whatever the order of keys in the call.
  auto r = Args::read(Json{{"notes", 1}}, rules, "library_upload_finish");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `upload` for command `library_upload_finish`: command library_upload_finish missing "
            "required key upload");
  // The empty `notes` is still a text and is accepted; only absence, null or another type is
  // refused.
  auto ok = Args::read(Json{{"upload", "u"}, {"notes", ""}, {"collection_id", "c"}}, rules, "library_upload_finish");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->optional_text("collectionId"));  // another spelling of the key is not read
  EXPECT_FALSE(ok->optional_value("link"));
}

TEST(ArgumentReaders, DownloadPartsAreCheckedBeforeTheOtherArguments) {
  // Uses the declared command and not a copy of its rules, so the check of the parts is the one
  // the program runs. The pointer outlives the loop, so table() has to refer to lasting storage.
  const app::commands::Command* download = nullptr;
  for (const auto& c : app::commands::table())
    if (c.name == "library_download") download = &c;
  ASSERT_NE(download, nullptr);
  const std::string prefix = "invalid args `parts` for command `library_download`: ";
  // The parts are checked for shape while they are read, before `referer` and `kind` are looked
  // at. The url needs only to be text: "u" passes, and that row fails on its one-number range. An
  // empty list is a readable value, so the last row gets past the parts and reports the missing
  // `referer`.
  struct Case {
    Json args;
    std::string error;  // "" when the arguments are read
  } cases[] = {
      {{{"parts", Json::array({{{"url", "https://example.com/a.png"}}})}, {"referer", ""}, {"kind", "image"}}, ""},
      {{{"parts", Json::array({{{"url", "https://example.com/a.mp4"}, {"range", {0, 10}}}})},
        {"referer", ""}, {"kind", "video"}}, ""},
      // A broken part is refused even when a later argument is missing too.
      {{{"parts", Json::array({5})}}, prefix + "a part is an object"},
      {{{"parts", Json::array({Json::object()})}, {"referer", ""}, {"kind", "image"}},
       prefix + "a part needs its \"url\" text"},
      {{{"parts", Json::array({{{"url", "u"}, {"range", {1}}}})}, {"referer", ""}, {"kind", "image"}},
       prefix + "a range is a list of two numbers"},
      {{{"parts", Json::object()}}, prefix + "invalid type: map, expected a sequence"},
      {{{"parts", Json::array()}},
       "invalid args `referer` for command `library_download`: command library_download missing required key referer"},
  };
  for (const auto& c : cases) {
    auto r = Args::read(c.args, download->args, download->name);
    if (c.error.empty()) {
      // The error is fetched only if the read failed, because a successful result has none to
      // give.
      EXPECT_TRUE(r) << c.args.dump() << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Every command: its argument keys and types in reading order, where it runs and its error form.
TEST(CommandTable, EveryCommandWithItsArgumentsAndForms) {
  using app::commands::Errors;
  using app::commands::Runs;
  // The arguments are a list and not a map because their order is compared too: it decides which
  // error a call with several bad arguments receives.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Arg>> args;
    Runs runs;
    Errors errors;
  };
  // The library_ commands share one form: they run async and report errors as a record. A command
  // added to the program's table needs a row here, and a changed key, type or order has to be
  // changed here as well.
  const Row rows[] = {
      {"library_download", {{"parts", Arg::list}, {"referer", Arg::text}, {"kind", Arg::text}}, Runs::async,
       Errors::record},
      {"library_page",
       {{"url", Arg::text}, {"referer", Arg::text}, {"accept", Arg::text}, {"agent", Arg::optional_text}},
       Runs::async, Errors::record},
      {"library_read", {{"id", Arg::text}, {"poster", Arg::boolean}, {"offset", Arg::u64}}, Runs::async,
       Errors::record},
      {"library_reveal", {{"id", Arg::optional_text}}, Runs::async, Errors::record},
      {"library_info", {}, Runs::async, Errors::record},
      {"library_upload_finish",
       {{"upload", Arg::text}, {"name", Arg::text}, {"mime", Arg::text}, {"title", Arg::text}, {"notes", Arg::text},
        {"collectionId", Arg::optional_text}, {"link", Arg::optional_value}},
       Runs::async, Errors::record},
      {"library_upload_piece", {{"upload", Arg::text}, {"data", Arg::text}}, Runs::async, Errors::record},
      {"library_upload_start", {}, Runs::async, Errors::record},
      {"library_request", {{"method", Arg::text}, {"path", Arg::text}, {"body", Arg::optional_value}}, Runs::async,
       Errors::record},
      {"install_update", {}, Runs::ui, Errors::none},
      {"check_for_update", {}, Runs::async, Errors::text},
      {"app_update", {}, Runs::ui, Errors::none},
      {"capture_failed", {}, Runs::ui, Errors::none},
      {"capture_saved", {}, Runs::ui, Errors::none},
      {"set_save_to", {{"saveTo", Arg::optional_text}}, Runs::ui, Errors::text},
      {"set_open_at_login", {{"on", Arg::boolean}}, Runs::ui, Errors::text},
      {"set_app_icon", {{"icon", Arg::text}}, Runs::ui, Errors::text},
      {"pause_capture_shortcut", {{"paused", Arg::boolean}}, Runs::ui, Errors::text},
      {"set_capture_shortcut", {{"shortcut", Arg::text}}, Runs::ui, Errors::text},
      {"preferences", {}, Runs::ui, Errors::none},
  };
  // Works together with the lookup by name below. The count catches a command that has no row, and
  // the lookup catches a row whose command was renamed or removed.
  EXPECT_EQ(app::commands::table().size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const app::commands::Command* command = nullptr;
    for (const auto& c : app::commands::table())
      if (c.name == row.name) command = &c;
    ASSERT_NE(command, nullptr);
    std::vector<std::pair<std::string, Arg>> args;
    // Keys are copied into std::string so that the whole list can be compared with the row in one
    // step.
    for (const auto& a : command->args) args.emplace_back(std::string(a.key), a.type);
    EXPECT_EQ(args, row.args);
    EXPECT_EQ(command->runs, row.runs);
    EXPECT_EQ(command->errors, row.errors);
  }
}

// ---- Running declared commands ----------------------------------------------------------------

struct Settled {
  // Empty until the resolver is called, which keeps a call that was never answered apart from one
  // that was refused.
  std::optional<bool> ok;
  Json value;
};

// Builds a call whose answer is written into `out`. The resolver holds a reference, so `out` must
// live at least as long as the call; the test below declares it first in each round.
host::Invoke make_call(std::string command, Json args, Settled& out) {
  return host::Invoke{std::move(command), std::move(args), "main", "https://sorvi.app/",
                      host::Resolver([&out](bool ok, Json v) {
                        out.ok = ok;
                        out.value = std::move(v);
                      })};
}

TEST(CommandRun, ErrorFormsAndArgumentRefusals) {
  host::fake::FakeHost fake;
  std::atomic<int> bodies{0};
  // The return type is spelled out because the two returns differ, a failure and a JSON value, and
  // both have to convert to Outcome.
  auto body = [&](host::Host&, const Args& a) -> app::commands::Outcome {
    ++bodies;
    if (a.text("name").empty()) return util::fail(app::commands::Failure{"Name is required", 400});
    return Json{{"name", a.text("name")}};
  };
  // Both commands share the same body and rules, so a different answer to the same arguments can
  // come only from the error form.
  app::commands::Command record{"c_record", {{"name", Arg::text}}, app::commands::Runs::ui,
                                app::commands::Errors::record, body};
  app::commands::Command text{"c_text", {{"name", Arg::text}}, app::commands::Runs::ui, app::commands::Errors::text,
                              body};

  // For an empty name the record form answers with message and status, {"error": "Name is
  // required", "status": 400}, and the text form with the message alone. The last row lacks the
  // name altogether: the refusal is plain text even for the record form, and the body is never
  // entered, hence 0.
  struct Case {
    app::commands::Command* command;
    Json args;
    bool ok;
    Json value;
    int bodies;
  } cases[] = {
      {&record, {{"name", "a"}}, true, {{"name", "a"}}, 1},
      {&record, {{"name", ""}}, false, {{"error", "Name is required"}, {"status", 400}}, 1},
      {&text, {{"name", ""}}, false, "Name is required", 1},
      {&record, Json::object(), false,
       "invalid args `name` for command `c_record`: command c_record missing required key name", 0},
  };
  for (auto& c : cases) {
    // Reset for each row, since the counter is shared by both commands and would otherwise add up.
    bodies = 0;
    Settled s;
    auto call = make_call(std::string(c.command->name), c.args, s);
    // These commands run with Runs::ui, and the answer is expected by the time run() returns, so
    // nothing is drained or awaited before it is read.
    app::commands::run(fake, *c.command, call);
    // Fatal, because the next line reads the optional and must not do so when no answer came.
    ASSERT_TRUE(s.ok.has_value());
    EXPECT_EQ(*s.ok, c.ok);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(bodies, c.bodies);
  }
}

}  // namespace
