#pragma once
// The page side of the command bridge as the host implementations see it: the message that
// bridge_script() posts, and how an answer travels back.
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

struct BridgeMessage {
  std::string id;        // the page's call id, echoed in the answer
  std::string command;
  util::Json args;       // always an object
};

// Reads one message posted by bridge_script(); nullopt for anything else (it is then dropped,
// since there is no call id to answer).
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace host
