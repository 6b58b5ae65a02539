#pragma once
// The run-mode choice, on its own so the entry point can make it without the windowed program.
#include <string>
#include <vector>

namespace app {

enum class RunMode { agent_server, windowed };

// "mcp", exactly, as the first argument after the program path selects the agent server.
inline RunMode choose_run_mode(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "mcp") return RunMode::agent_server;
  return RunMode::windowed;
}

}  // namespace app
