#pragma once
// Start at login: the entry that starts the program, in the background, when the user logs in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/autostart.h"
#include "host/host.h"
#include "util/result.h"

namespace login {

inline constexpr std::string_view argument = "--at-login";

// The start-at-login component: the platform's service with this program's entry.
struct Service {
  std::shared_ptr<host::Autostart> autostart;
  host::AutostartEntry entry;
};

// Registers the service under the product name with the launch argument "--at-login"; fails when the
// platform has no start-at-login service.
util::Result<void> plugin(host::Host& host);

// Whether this process was started by the entry: one argument (the program path included) is
// exactly "--at-login".
bool at_login(const std::vector<std::string>& args);

// Whether `path` is a settled location for the program: valid UTF-8 and not inside one of the
// platform's `unsettled` folders (compared part by part).
bool is_settled(std::string_view path, const std::vector<std::string>& unsettled = {});
// The running executable's path when it runs from a settled location; none otherwise.
std::optional<std::string> settled_program(host::Host& host);

// Switches start at login on when the program is settled; true when it tried (even if enabling failed).
bool first_launch(host::Host& host);
util::Result<void> set(host::Host& host, bool on);
// False also when the service reports an error.
bool enabled(host::Host& host);

}  // namespace login
