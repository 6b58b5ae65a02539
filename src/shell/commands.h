#pragma once
// The command handler: the page's commands by name, each with its arguments (read by key and type,
// in order), where it runs (the UI thread or the async runtime) and the form of its errors.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/host.h"
#include "util/json.h"
#include "util/result.h"

namespace app::commands {

// ---- Argument readers --------------------------------------------------------------------------
// A missing key of an optional argument, or null, gives none. A missing required key, or a value
// of the wrong JSON type, fails with "invalid args `{key}` for command `{command}`: {reason}".

util::Result<std::string> text(const util::Json& args, std::string_view key, std::string_view command);
util::Result<std::optional<std::string>> optional_text(const util::Json& args, std::string_view key,
                                                       std::string_view command);
util::Result<bool> boolean(const util::Json& args, std::string_view key, std::string_view command);
util::Result<std::uint64_t> u64(const util::Json& args, std::string_view key, std::string_view command);
// Any JSON value (null included) under a required key.
util::Result<util::Json> value(const util::Json& args, std::string_view key, std::string_view command);
// Any JSON value; absent or null gives none.
util::Result<std::optional<util::Json>> optional_value(const util::Json& args, std::string_view key,
                                                       std::string_view command);
// A JSON array under a required key (its items are the body's to read).
util::Result<util::Json> list(const util::Json& args, std::string_view key, std::string_view command);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// ---- Declaring a command -----------------------------------------------------------------------

enum class Runs { ui, async };

// How a body's failure reaches the page: the library's error record {"error": text, "status": n},
// a JSON text, or no failure at all.
enum class Errors { record, text, none };

enum class Arg { text, optional_text, boolean, u64, value, optional_value, list };

// A further check of a read value (the items of a list, say): the reason it is refused, or none.
using ArgCheck = std::optional<std::string> (*)(const util::Json&);

struct ArgRule {
  std::string_view key;
  Arg type;
  ArgCheck check = nullptr;  // only for value and list arguments
};

// The arguments of one call, read in their declared order before the body runs.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, util::Json>;

  // Reads every argument of `rules`; the first that cannot be read gives its error text.
  static util::Result<Args> read(const util::Json& args, std::span<const ArgRule> rules, std::string_view command);

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  const util::Json& value(std::string_view key) const;  // value and list
  std::optional<util::Json> optional_value(std::string_view key) const;

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> m_values;
};

// A body's failure: the message, and for the library's errors its status number.
struct Failure {
  std::string error;
  int status = 500;
};

using Outcome = util::Result<util::Json, Failure>;
using Body = std::function<Outcome(host::Host&, const Args&)>;
// A body that answers later: it hands its work on (to the network thread, say) and returns; the
// work calls `settle` once, from any thread, and the thread that ran the body is free meanwhile.
using Settle = std::function<void(Outcome)>;
using LaterBody = std::function<void(host::Host&, const Args&, Settle)>;

struct Command {
  std::string_view name;
  std::vector<ArgRule> args;
  Runs runs;
  Errors errors;
  Body body;
  LaterBody later = nullptr;  // in place of body
};

// The table of the program's commands (commands.cpp), plus the test build's extra ones.
const std::vector<Command>& table();
std::vector<Command> extra_commands();
bool is_extra(std::string_view name);
// The test build's other registrations with the host (custom schemes); nothing in a release build.
void extra_registrations(host::Host& host);

// The error value the page receives for `failure` under `form`.
util::Json error_value(Errors form, const Failure& failure);

// Reads the arguments, runs the body and settles the call. Runs on the calling thread; a later body
// settles the call when its work is done, through a task on util::Runtime::global().
void run(host::Host& host, const Command& command, host::Invoke& call);

// The host's invoke handler: false (not handled) for a name that is not in the table. UI commands
// run before it returns; async commands run as tasks on util::Runtime::global().
bool handle(host::Host& host, host::Invoke& call);

}  // namespace app::commands
