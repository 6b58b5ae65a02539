// A command of the end-to-end build only: it echoes its arguments, so the tests can drive the
// argument readers and async answers through the real bridge.
#include <filesystem>
#include <thread>

#include "shell/commands.h"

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
      // The restart an installed update ends with: this program again (or `program`), with `argument`.
      {"e2e_restart",
       {{"argument", Arg::text}, {"program", Arg::optional_text}},
       Runs::async,
       Errors::text,
       [](host::Host& host, const Args& a) -> Outcome {
         std::error_code ec;
         const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
         auto restarted = host.restart(a.optional_text("program").value_or(self.string()), {a.text("argument")});
         if (!restarted) return util::fail(Failure{restarted.error()});
         return util::Json();
       }},
  };
}

// A scheme that echoes its request, answered later from a thread of its own.
void extra_registrations(host::Host& host) {
  host.register_scheme("sorvi-e2e", [](host::Host&, host::SchemeRequest request, host::Responder responder) {
    std::thread([request = std::move(request), responder = std::move(responder)] {
      util::Json headers = util::Json::object();
      for (auto& [name, value] : request.headers) headers[name] = value;
      util::Json echo = {{"method", request.method}, {"url", request.url}, {"headers", headers}};
      int status = request.url.find("/missing") != std::string::npos ? 404 : 200;
      responder.respond({status,
                         {{"Content-Type", "application/json"},
                          {"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Expose-Headers", "X-Sorvi-E2e"},
                          {"X-Sorvi-E2e", "yes"}},
                         echo.dump()});
    }).detach();
  });
}

}  // namespace app::commands
