// The windowed program, built as a private library that the entry point loads only for a windowed
// run: the agent server's process never maps the window toolkit and the webview.
#include <string>
#include <vector>

#include "host/host.h"
#include "host/screen.h"
#include "host/shortcuts.h"
#include "host/services.h"
#include "shell/app.h"
#include "updates/updates.h"

extern "C" __attribute__((visibility("default"))) int sorvi_window_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The host lives until the process ends: background tasks may still hold it at exit.
  host::Host* host = host::make_host(app::host_settings()).release();
  host->manage(host::make_shortcuts());
  host->manage(host::make_screen(*host));
  host::add_desktop_services(*host);
  updates::plugin(*host, updates::Settings::built_in(args));
  return app::run(*host, args);
}
