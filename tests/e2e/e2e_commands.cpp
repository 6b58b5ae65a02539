// A command of the end-to-end build only: it echoes its arguments, so the tests can drive the
// argument readers and async answers through the real bridge.
#include "commands.h"

namespace app::commands {

std::vector<Command> extra_commands() {
  return {
      {"e2e_echo",
       {{"text", Arg::text}, {"flag", Arg::boolean}, {"count", Arg::u64}, {"note", Arg::optional_text}},
       Runs::async,
       Errors::text,
       [](host::Host&, const Args& a) -> Outcome {
         if (a.text("text") == "fail") return util::fail(Failure{"echo failed"});
         util::Json note = a.optional_text("note") ? util::Json(*a.optional_text("note")) : util::Json();
         return util::Json{{"text", a.text("text")}, {"flag", a.boolean("flag")}, {"count", a.u64("count")},
                           {"note", note}};
       }},
  };
}

}  // namespace app::commands
