// The program has no commands beyond its table.
#include "shell/commands.h"

namespace app::commands {

std::vector<Command> extra_commands() { return {}; }

void extra_registrations(host::Host&) {}

}  // namespace app::commands
