#pragma once
// The application's menu ids: navigation scripts in the page, the update check, a capture.
#include <string>
#include <string_view>

#include "host/host.h"

namespace menu {

// The script that makes the web application route to `path` without reloading the page.
std::string navigation_script(std::string_view path);

// The application's menu handler; an unknown id does nothing.
void handle(host::Host& host, std::string_view id);

// Sends every menu event of `host` to handle() (the setup step does this once).
void listen(host::Host& host);
// A menu event, for whoever listens.
void emit(host::Host& host, const std::string& id);

}  // namespace menu
