// The entry point: `sorvi mcp` serves the library to agents; every other start runs the window.
// The windowed program lives in a private library loaded here only for a windowed run, so the
// agent server starts without loading the window toolkit.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "library/mcp/mcp.h"
#include "shell/run_mode.h"

#ifndef SORVI_WINDOW_LIBRARY
#error "SORVI_WINDOW_LIBRARY must name the windowed program's library file"
#endif
#ifndef SORVI_WINDOW_DIR
#error "SORVI_WINDOW_DIR must name the installed library's folder, relative to the executable's"
#endif

namespace {

using WindowMain = int (*)(int, char**);

// Beside the executable (the build tree), then in the installed private folder.
int run_window(int argc, char** argv) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string failures;
  if (!ec) {
    const auto dir = exe.parent_path();
    for (const auto& candidate : {dir / SORVI_WINDOW_LIBRARY, dir / SORVI_WINDOW_DIR / SORVI_WINDOW_LIBRARY}) {
      if (!std::filesystem::exists(candidate, ec)) continue;
      void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!library) {
        failures = dlerror();
        break;
      }
      auto entry = reinterpret_cast<WindowMain>(dlsym(library, "sorvi_window_main"));
      if (!entry) {
        failures = dlerror();
        break;
      }
      return entry(argc, argv);
    }
  }
  if (failures.empty()) {
    const auto dir = exe.parent_path();
    failures = std::string(SORVI_WINDOW_LIBRARY) + " is neither in " + dir.string() + " nor in " +
               (dir / SORVI_WINDOW_DIR).lexically_normal().string();
  }
  std::fprintf(stderr, "sorvi: the windowed program could not be loaded: %s\n", failures.c_str());
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The agent server touches nothing of the windowed program: no host, no context, no window.
  if (app::choose_run_mode(args) == app::RunMode::agent_server) {
    mcp();
    return 0;
  }
  return run_window(argc, argv);
}
