#pragma once
// The screen and shortcut services this host can make; which of them serves a session is decided
// once, in session.cpp, when they are first used.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/linux/portal.h"
#include "host/linux/x11_backends.h"
#include "host/screen.h"
#include "host/session.h"
#include "host/shortcuts.h"

namespace host {

// Through the desktop portal: the Screenshot interface and monitors from GDK, with an overlay of
// one full-screen window per monitor; the GlobalShortcuts interface.
std::shared_ptr<Screen> make_portal_screen(Host& host, std::shared_ptr<portal::Portal> portal);
std::shared_ptr<Shortcuts> make_portal_shortcuts(std::shared_ptr<portal::Portal> portal);

// The compositor's outputs as they are now (Wayland with xdg-output), in its registry's order;
// none elsewhere.
std::optional<std::vector<LogicalMonitor>> wayland_monitors();

// Services that are not there: every call fails with `why`.
std::shared_ptr<Screen> make_unavailable_screen(std::string why);
std::shared_ptr<Shortcuts> make_unavailable_shortcuts(std::string why);

// What the session's portal offers (nothing without a session bus or a portal).
PortalOffer probe_portal(portal::Portal* portal);

}  // namespace host
