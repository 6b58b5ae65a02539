// The routing table of the page's commands: one entry per command, in the form
//
//   {"library_read", {{"id", Arg::text}, {"poster", Arg::boolean}, {"offset", Arg::u64}},
//    Runs::async, Errors::record,
//    [](host::Host& host, const Args& a) -> Outcome { ... a.text("id") ... }},
//
// The arguments are read in the listed order before the body runs; a body answers a JSON value or
// a Failure, which reaches the page in the entry's error form. A name missing here is answered
// "Command {} not found" by the host.
#include "shell/commands.h"

#include <cassert>

#include "capture/capture.h"
#include "library/library.h"
#include "library/net/net.h"
#include "capture/preferences.h"
#include "shell/login.h"
#include "updates/updates.h"
#include "util/runtime.h"

namespace app::commands {

namespace {

// The library's error record as the bridge sends it.
Outcome library_answer(library::Result<util::Json> result) {
  // Carries over both the text and the status, because the commands that use this answer in the
  // record form, which sends the two together.
  if (!result) return util::fail(Failure{result.error().error, result.error().status});
  return std::move(*result);
}

library::State& library_state(host::Host& host) { return host.state<library::State>("library::State"); }

// The page's "parts" list must be a list of part records.
std::optional<std::string> parts_check(const util::Json& parts) {
  // Parses the list only to learn whether it can be read. The parsed parts are dropped, and the
  // argument stays raw JSON until the body parses it again.
  auto read = library::net::parts_of(parts);
  if (!read) return read.error();
  return std::nullopt;
}

// A preferences command's answer: null, or its error text.
Outcome done(util::Result<void> result) {
  // The status keeps its default of 500, which the page does not see, as the commands that use
  // this answer in the text form.
  if (!result) return util::fail(Failure{result.error()});
  // Success with nothing to report is still an answer: the page's call resolves with null.
  return util::Json(nullptr);
}

std::optional<std::filesystem::path> settled_program(host::Host& host) {
  auto program = login::settled_program(host);
  if (!program) return std::nullopt;
  return std::filesystem::path(*program);
}

}  // namespace

const std::vector<Command>& table() {
  // Each entry fills Command in order: name, args, runs, errors, body, later. A nullptr in fifth
  // place leaves `body` empty and makes the function after it the `later` one, which run tests for
  // first.
  static const std::vector<Command> commands = {
      {"library_download", {{"parts", Arg::list, parts_check}, {"referer", Arg::text}, {"kind", Arg::text}},
       Runs::async, Errors::record, nullptr,
       [](host::Host& h, const Args& a, Settle settle) {
         // Reads the same JSON that parts_check has already accepted, so this second parse has a
         // value to take. Removing the check from the entry above would take away that guarantee.
         auto parts = library::net::parts_of(a.value("parts"));
         assert(parts && "checked when the arguments were read");
         auto net = library::net::net();
         // A later body has no return value to answer with, so every path has to call settle,
         // early exits included. A path that skipped it would leave the page's call unanswered.
         if (!net) return settle(library_answer(util::fail(net.error())));
         library::State& state = library_state(h);
         // The closure refers to the library's state itself and not to a local of this body, so it
         // stays usable after the body returns. The state has to live as long as the transfer may
         // call it.
         auto start = [&state] { return library::with(state, library::net::start_upload); };
         // The client is never destroyed once made, so the transfer may outlive this call.
         library::net::library_download(**net, start, std::move(*parts), a.text("referer"), a.text("kind"),
                                        [settle](library::Result<util::Json> r) { settle(library_answer(std::move(r))); });
       }},
      {"library_page",
       {{"url", Arg::text}, {"referer", Arg::text}, {"accept", Arg::text}, {"agent", Arg::optional_text}},
       Runs::async, Errors::record, nullptr,
       [](host::Host&, const Args& a, Settle settle) {
         auto net = library::net::net();
         if (!net) return settle(library_answer(util::fail(net.error())));
         // The texts are passed while `a` is still alive, as Args goes away soon after this body
         // returns. An absent or null agent becomes an empty string.
         library::net::library_page(**net, a.text("url"), a.text("referer"), a.text("accept"),
                                    a.optional_text("agent").value_or(""),
                                    [settle](library::Result<util::Json> r) { settle(library_answer(std::move(r))); });
       }},
      {"library_read", {{"id", Arg::text}, {"poster", Arg::boolean}, {"offset", Arg::u64}}, Runs::async,
       Errors::record,
       [](host::Host& h, const Args& a) -> Outcome {
         // The three arguments were read and type-checked before this runs. A negative or
         // fractional offset is refused there and never reaches the library.
         return library_answer(library::library_read(library_state(h), a.text("id"), a.boolean("poster"), a.u64("offset")));
       }},
      {"library_reveal", {{"id", Arg::optional_text}}, Runs::async, Errors::record,
       [](host::Host& h, const Args& a) -> Outcome {
         // The library is given a plain yes or no, so the host's own error text for a failed
         // reveal is dropped here.
         auto reveal = [&h](const std::filesystem::path& file) { return h.reveal(file).has_value(); };
         return library_answer(library::library_reveal(library_state(h), a.optional_text("id"), reveal));
       }},
      {"library_info", {}, Runs::async, Errors::record,
       [](host::Host& h, const Args&) -> Outcome {
         // The program's path may be none, and it is passed on as none rather than turned into a
         // failure.
         return library_answer(library::library_info(library_state(h), settled_program(h)));
       }},
      {"library_upload_finish",
       {{"upload", Arg::text},
        {"name", Arg::text},
        {"mime", Arg::text},
        {"title", Arg::text},
        {"notes", Arg::text},
        {"collectionId", Arg::optional_text},
        {"link", Arg::optional_value}},
       Runs::async, Errors::record,
       [](host::Host& h, const Args& a) -> Outcome {
         // The members are filled by position, and the first four are all strings. Swapping two of
         // them would still compile and would store, say, the title as the notes.
         library::FinishArgs args{a.text("name"), a.text("mime"), a.text("title"), a.text("notes"),
                                  a.optional_text("collectionId"), a.optional_value("link")};
         return library_answer(library::library_upload_finish(library_state(h), a.text("upload"), args));
       }},
      {"library_upload_piece", {{"upload", Arg::text}, {"data", Arg::text}}, Runs::async, Errors::record,
       [](host::Host& h, const Args& a) -> Outcome {
         return library_answer(library::library_upload_piece(library_state(h), a.text("upload"), a.text("data")));
       }},
      {"library_upload_start", {}, Runs::async, Errors::record,
       [](host::Host& h, const Args&) -> Outcome {
         return library_answer(library::library_upload_start(library_state(h)));
       }},
      {"library_request", {{"method", Arg::text}, {"path", Arg::text}, {"body", Arg::optional_value}}, Runs::async,
       Errors::record,
       [](host::Host& h, const Args& a) -> Outcome {
         // A body that is absent and one that is null both arrive as none, so the page cannot ask
         // for a request whose body is the JSON value null.
         return library_answer(
             library::library_request(library_state(h), a.text("method"), a.text("path"), a.optional_value("body")));
       }},
      {"capture_failed", {}, Runs::ui, Errors::none,
       [](host::Host& h, const Args&) -> Outcome {
         // As a UI command this runs to its end before handle returns, so long work here would
         // hold up the UI thread. The body has no failing path, which is why its entry can declare
         // Errors::none.
         capture::capture_failed(h);
         return util::Json(nullptr);
       }},
      {"capture_saved", {}, Runs::ui, Errors::none,
       [](host::Host& h, const Args&) -> Outcome {
         capture::capture_saved(h);
         return util::Json(nullptr);
       }},
      {"set_save_to", {{"saveTo", Arg::optional_text}}, Runs::ui, Errors::text,
       [](host::Host& h, const Args& a) -> Outcome { return done(preferences::set_save_to(h, a.optional_text("saveTo"))); }},
      {"set_open_at_login", {{"on", Arg::boolean}}, Runs::ui, Errors::text,
       [](host::Host& h, const Args& a) -> Outcome { return done(preferences::set_open_at_login(h, a.boolean("on"))); }},
      {"set_app_icon", {{"icon", Arg::text}}, Runs::ui, Errors::text,
       [](host::Host& h, const Args& a) -> Outcome { return done(preferences::set_app_icon(h, a.text("icon"))); }},
      {"pause_capture_shortcut", {{"paused", Arg::boolean}}, Runs::ui, Errors::text,
       [](host::Host& h, const Args& a) -> Outcome { return done(preferences::listen(h, !a.boolean("paused"))); }},
      {"set_capture_shortcut", {{"shortcut", Arg::text}}, Runs::ui, Errors::text,
       [](host::Host& h, const Args& a) -> Outcome {
         // A refusal comes back through done as the setter's own text, and the page receives it as
         // a plain string.
         return done(preferences::set_capture_shortcut(h, a.text("shortcut")));
       }},
      {"preferences", {}, Runs::ui, Errors::none,
       [](host::Host& h, const Args&) -> Outcome { return preferences::preferences(h); }},
      {"install_update", {}, Runs::ui, Errors::none,
       [](host::Host& h, const Args&) -> Outcome {
         // The null answer says only that the call returned. It carries nothing about how the
         // installation went.
         updates::install_update(h);
         return nullptr;
       }},
      {"check_for_update", {}, Runs::async, Errors::text, nullptr,
       [](host::Host& h, const Args&, Settle settle) {
         // The check waits on the network: it runs on the pool for blocking work, not on a worker.
         util::Runtime::global().spawn_blocking([&h, settle] {
           // `h` is captured by reference and must outlive the check, while `settle` is copied
           // because this body returns at once. The answer then goes from the blocking pool back
           // to a worker, where run's callback resolves the call.
           auto status = updates::check_for_update(h);
           // The return keeps the failing path from going on to the second settle, so the call is
           // answered once.
           if (!status) return settle(util::fail(Failure{status.error()}));
           settle(std::move(*status));
         });
       }},
      {"app_update", {}, Runs::ui, Errors::none,
       [](host::Host& h, const Args&) -> Outcome { return updates::app_update(h); }},
  };
  return commands;
}

}  // namespace app::commands
