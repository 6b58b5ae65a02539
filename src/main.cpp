// The entry point: `sorvi mcp` serves the library to agents; every other start runs the window.
#include <string>
#include <vector>

#include "shell/app.h"
#include "host/host.h"
#include "host/screen.h"
#include "host/shortcuts.h"
#include "host/services.h"
#include "library/mcp/mcp.h"
#include "updates/updates.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The agent server touches nothing of the windowed program: no host, no context, no window.
  if (app::choose_run_mode(args) == app::RunMode::agent_server) {
    mcp();
    return 0;
  }
  // The host lives until the process ends: background tasks may still hold it at exit.
  host::Host* host = host::make_host(app::host_settings()).release();
  host->manage(host::make_shortcuts());
  host->manage(host::make_screen(*host));
  host::add_desktop_services(*host);
  updates::plugin(*host, updates::Settings::built_in(args));
  return app::run(*host, args);
}
