// The routing table of the page's commands: one entry per command, in the form
//
//   {"library_read", {{"id", Arg::text}, {"poster", Arg::boolean}, {"offset", Arg::u64}},
//    Runs::async, Errors::record,
//    [](host::Host& host, const Args& a) -> Outcome { ... a.text("id") ... }},
//
// The arguments are read in the listed order before the body runs; a body answers a JSON value or
// a Failure, which reaches the page in the entry's error form. A name missing here is answered
// "Command {} not found" by the host.
//
// The commands and their arguments, as their modules add them:
//   library_download   "parts" list, "referer" text, "kind" text             async  record
//   library_page       "url" text, "referer" text, "accept" text,
//                      "agent" optional text                                 async  record
//   library_read       "id" text, "poster" boolean, "offset" u64             async  record
//   library_reveal     "id" optional text                                    async  record
//   library_info       -                                                     async  record
//   library_upload_finish "upload", "name", "mime", "title", "notes" text,
//                      "collectionId" optional text, "link" optional value   async  record
//   library_upload_piece "upload" text, "data" text                          async  record
//   library_upload_start -                                                   async  record
//   library_request    "method" text, "path" text, "body" optional value     async  record
//   install_update     -                                                     ui     none
//   check_for_update   -                                                     async  text
//   app_update         -                                                     ui     none
//   capture_failed     -                                                     ui     none
//   capture_saved      -                                                     ui     none
//   set_save_to        "saveTo" optional text                                ui     text
//   set_open_at_login  "on" boolean                                          ui     text
//   set_app_icon       "icon" text                                           ui     text
//   pause_capture_shortcut "paused" boolean                                  ui     text
//   set_capture_shortcut "shortcut" text                                     ui     text
//   preferences        -                                                     ui     none
#include "commands.h"

namespace app::commands {

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      // No command body has landed yet.
  };
  return commands;
}

}  // namespace app::commands
