// The argument readers and the dispatch of the command handler. The routing table itself is in
// commands.cpp.
#include <cassert>
#include <limits>
#include <memory>

#include "shell/commands.h"
#include "util/runtime.h"

namespace app::commands {

namespace {

// What the page sent, as the reason of a type error names it.
std::string describe(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // dump adds the quotes and escapes. The replace handler puts U+FFFD in place of invalid UTF-8,
    // where the default strict handler would throw while an error text is being built.
    case util::Json::value_t::string: return "string " + v.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    // The JSON library keeps parsed negative integers as number_integer and the others as
    // number_unsigned. Both are called "integer" in the text, so the split stays out of the page's
    // messages.
    case util::Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case util::Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case util::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string missing(std::string_view key, std::string_view command) {
  // For `id` of `library_read` the whole text is "invalid args `id` for command `library_read`:
  // command library_read missing required key id".
  return invalid_args(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string wrong_type(std::string_view key, std::string_view command, const util::Json& got, std::string_view expected) {
  // A 5 sent where text is expected gives the reason "invalid type: integer `5`, expected a
  // string".
  return invalid_args(key, command, "invalid type: " + describe(got) + ", expected " + std::string(expected));
}

// The value under `key`, or nullptr when the arguments hold none (a non-object holds no keys).
const util::Json* find(const util::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer refers into `args`, so it holds only while that object lives unchanged. The
  // readers copy the value out before they return.
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

util::Result<std::string> text(const util::Json& args, std::string_view key, std::string_view command) {
  const util::Json* v = find(args, key);
  if (!v) return util::fail(missing(key, command));
  if (!v->is_string()) return util::fail(wrong_type(key, command, *v, "a string"));
  return v->get<std::string>();
}

util::Result<std::optional<std::string>> optional_text(const util::Json& args, std::string_view key,
                                                       std::string_view command) {
  const util::Json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  // Only absence and null count as none. A number or an object here still fails, so a mistyped
  // optional argument is not silently dropped.
  if (!v->is_string()) return util::fail(wrong_type(key, command, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

util::Result<bool> boolean(const util::Json& args, std::string_view key, std::string_view command) {
  const util::Json* v = find(args, key);
  if (!v) return util::fail(missing(key, command));
  if (!v->is_boolean()) return util::fail(wrong_type(key, command, *v, "a boolean"));
  return v->get<bool>();
}

util::Result<std::uint64_t> u64(const util::Json& args, std::string_view key, std::string_view command) {
  const util::Json* v = find(args, key);
  if (!v) return util::fail(missing(key, command));
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // numbers. So 7 is returned, -1 falls to the next branch as "invalid value", and 1.5 or "7" ends
  // as "invalid type".
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer())
    return util::fail(invalid_args(key, command, "invalid value: " + describe(*v) + ", expected u64"));
  return util::fail(wrong_type(key, command, *v, "u64"));
}

util::Result<util::Json> value(const util::Json& args, std::string_view key, std::string_view command) {
  const util::Json* v = find(args, key);
  if (!v) return util::fail(missing(key, command));
  // A null stored under the key is returned as a JSON null, since only a missing key makes find
  // return nullptr.
  return *v;
}

// The command's name goes unused because no input makes this reader fail. The parameter keeps its
// signature in line with the other readers.
util::Result<std::optional<util::Json>> optional_value(const util::Json& args, std::string_view key,
                                                       std::string_view) {
  const util::Json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<util::Json>();
  return std::optional<util::Json>(*v);
}

util::Result<util::Json> list(const util::Json& args, std::string_view key, std::string_view command) {
  const util::Json* v = find(args, key);
  if (!v) return util::fail(missing(key, command));
  if (!v->is_array()) return util::fail(wrong_type(key, command, *v, "a sequence"));
  return *v;
}

// ---- Args ----------------------------------------------------------------------------------------

util::Result<Args> Args::read(const util::Json& args, std::span<const ArgRule> rules, std::string_view command) {
  Args out;
  for (const ArgRule& arg : rules) {
    Value v;
    std::string error;
    // Puts either the converted value in `v` or the reader's message in `error`. Each reader has
    // its own result type, so both parameters are generic.
    auto take = [&](auto result, auto convert) {
      if (result) v = convert(std::move(*result));
      else error = std::move(result.error());
    };
    auto same = [](auto x) { return Value(std::move(x)); };
    switch (arg.type) {
      case Arg::text: take(commands::text(args, arg.key, command), same); break;
      case Arg::optional_text:
        // An absent optional is stored as the empty variant rather than left out, so at() finds an
        // entry for every declared key.
        take(commands::optional_text(args, arg.key, command),
             [](std::optional<std::string> x) { return x ? Value(std::move(*x)) : Value(); });
        break;
      case Arg::boolean: take(commands::boolean(args, arg.key, command), same); break;
      case Arg::u64: take(commands::u64(args, arg.key, command), same); break;
      case Arg::value: take(commands::value(args, arg.key, command), same); break;
      case Arg::optional_value:
        take(commands::optional_value(args, arg.key, command),
             [](std::optional<util::Json> x) { return x ? Value(std::move(*x)) : Value(); });
        break;
      case Arg::list: take(commands::list(args, arg.key, command), same); break;
    }
    // The check sees only JSON values. An absent optional_value holds the empty variant, so get_if
    // gives nullptr and the check is skipped.
    if (error.empty() && arg.check) {
      if (auto* json = std::get_if<util::Json>(&v)) {
        if (auto reason = arg.check(*json)) error = invalid_args(arg.key, command, *reason);
      }
    }
    // An empty `error` stands for success. That works because every message here is built by
    // invalid_args and so is never empty.
    if (!error.empty()) return util::fail(std::move(error));
    out.m_values.emplace(std::string(arg.key), std::move(v));
  }
  return out;
}

// `key` must be one that the command's rules list. read stores an entry for each of them, so such
// a lookup cannot miss.
const Args::Value& Args::at(std::string_view key) const {
  auto it = m_values.find(key);
  assert(it != m_values.end() && "argument not declared for this command");
  return it->second;
}

// std::get throws std::bad_variant_access when the entry holds another type, so the accessor has
// to match the declared Arg. An argument declared optional_text needs optional_text(), as it may
// hold no string.
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(at(key)); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Value& v = at(key);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

bool Args::boolean(std::string_view key) const { return std::get<bool>(at(key)); }

std::uint64_t Args::u64(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }

// The reference points into this Args and ends with it. Work that goes on after the body returns
// needs its own copy.
const util::Json& Args::value(std::string_view key) const { return std::get<util::Json>(at(key)); }

std::optional<util::Json> Args::optional_value(std::string_view key) const {
  const Value& v = at(key);
  if (auto* j = std::get_if<util::Json>(&v)) return *j;
  return std::nullopt;
}

// ---- Dispatch ------------------------------------------------------------------------------------

util::Json error_value(Errors form, const Failure& failure) {
  // A record failure reaches the page as {"error": "...", "status": 500}. The other two forms give
  // the bare text as a JSON string and leave the status out.
  if (form == Errors::record) return util::Json{{"error", failure.error}, {"status", failure.status}};
  return failure.error;
}

void run(host::Host& host, const Command& command, host::Invoke& call) {
  auto args = Args::read(call.args, command.args, command.name);
  if (!args) {
    // Argument errors do not pass through error_value, so the page gets plain text here even from
    // a command whose own failures are records.
    call.resolver.reject(args.error());
    return;
  }
  // `later` is tested first, and `body` is not called when it is set. `args` is a local of this
  // function, so a later body must copy out what its deferred work needs before it returns.
  if (command.later) {
    // The answer may be large (a page's text): it is sent from a worker, not from the thread that
    // finished the work.
    command.later(host, *args, [resolver = call.resolver, form = command.errors](Outcome outcome) {
      // Behind the shared pointer, copying the task's closure copies a pointer and not the answer.
      // The task moves the answer out, so it can deliver it only once.
      auto answer = std::make_shared<Outcome>(std::move(outcome));
      util::Runtime::global().spawn([resolver, form, answer] {
        if (*answer) resolver.resolve(std::move(**answer));
        else resolver.reject(error_value(form, answer->error()));
      });
    });
    return;
  }
  Outcome outcome = command.body(host, *args);
  if (outcome) call.resolver.resolve(std::move(*outcome));
  else call.resolver.reject(error_value(command.errors, outcome.error()));
}

namespace {

const std::vector<Command>& extra() {
  // Built on the first call, which the language makes thread-safe, and unchanged afterwards.
  // lookup hands out pointers into this vector, and tasks keep them, so its entries must stay
  // where they are.
  static const std::vector<Command> commands = extra_commands();
  return commands;
}

const Command* lookup(std::string_view name) {
  // The main table is searched first, so an extra command with the same name would never be
  // reached.
  for (const Command& c : table())
    if (c.name == name) return &c;
  for (const Command& c : extra())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool is_extra(std::string_view name) {
  for (const Command& c : extra())
    if (c.name == name) return true;
  return false;
}

bool handle(host::Host& host, host::Invoke& call) {
  const Command* command = lookup(call.command);
  // `call` is untouched at this point, so the host still has it whole when it hears that the name
  // was not handled.
  if (!command) return false;
  if (command->runs == Runs::ui) {
    run(host, *command, call);
    return true;
  }
  // The task may run after this function has returned, so it owns the call through the shared
  // pointer. `call` is moved from once this returns true for an async command. `host` is captured
  // by reference and must outlive the task.
  auto task = std::make_shared<host::Invoke>(std::move(call));
  util::Runtime::global().spawn([&host, command, task] { run(host, *command, *task); });
  return true;
}

}  // namespace app::commands
