#pragma once
// Start-up of the windowed program, the main window with its navigation rules, and the handlers
// the host calls for the window's events, a second launch and deep links.
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "config/context.h"
#include "shell/run_mode.h"
#include "host/host.h"
#include "updates/updates.h"
#include "util/result.h"
#include "util/url.h"


namespace app {

inline constexpr std::string_view start_script = "window.__SORVI_DESKTOP__ = true;";
inline constexpr std::string_view sign_in_path = "/desktop/sign-in";

// A launch that found sorvi running but got no answer from it ends with status 1 and this line.
inline constexpr std::string_view not_taken_text =
    "sorvi is already running but did not answer (it may be stopped or hung); not starting a second one";
// A launch that found sorvi running with more to hand over than a launch may carry: status 1, this line.
inline constexpr std::string_view too_large_text =
    "sorvi is already running, but this launch has too many or too long arguments to hand over to it; "
    "not starting a second one";

// Same origin, as the URL standard defines it; opaque origins never match.
bool is_app(const util::url::Url& url, const util::url::Url& home);

// What the main window does with a navigation to an address.
enum class Route { sign_in, load, open_in_browser, drop };
Route route(std::string_view url, const util::url::Url& home);

// The policies and hooks of the main window.
host::Navigation navigation_policy(host::Host& host, const util::url::Url& home, const std::string& url);
void new_window_policy(host::Host& host, const host::NewWindowRequest& request);
void page_load_hook(host::Host& host, host::Window& window, host::PageLoad event);
void window_event(host::Host& host, host::Window& window, host::WindowEvent event);

// The settings of the main window on `home`, shown unless `visible` is false.
host::WindowSettings main_window_settings(host::Host& host, const util::url::Url& home, bool visible);

// Restores, shows and focuses the main window; nullptr when there is none.
host::Window* bring_forward(host::Host& host);

// Handlers the host calls.
void on_second_launch(host::Host& host, host::SecondLaunch launch);
void on_deep_link(host::Host& host, const util::url::Url& home, const std::string& payload);

// The setup step, run once when the host's event loop is ready.
util::Result<void> setup(host::Host& host, const std::vector<std::string>& args);

// The host's settings for this program.
host::Settings host_settings();

// The permission check of page calls against the context's table.
host::Permission permission_of(std::shared_ptr<const config::ApplicationContext> context);

// Builds and runs the windowed program on `host`; returns the process's exit status.
int run(host::Host& host, const std::vector<std::string>& args);

}  // namespace app
