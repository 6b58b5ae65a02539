// The entry point: `sorvi mcp` serves the library to agents; every other start runs the window.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "host/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (app::choose_run_mode(args) == app::RunMode::agent_server) {
    std::fprintf(stderr, "sorvi: the agent server (sorvi mcp) is not part of this build\n");
    return 1;
  }
  // The host lives until the process ends: background tasks may still hold it at exit.
  host::Host* host = host::make_host(app::host_settings()).release();
  return app::run(*host, args);
}
