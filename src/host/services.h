#pragma once
// The desktop services beside the host (the tray, start at login), registered in its state registry.
#include "host/host.h"

namespace host {

// Registers this platform's host::TrayService and host::Autostart with `host`.
void add_desktop_services(Host& host);

}  // namespace host
