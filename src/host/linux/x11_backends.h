#pragma once
// The X11 screen and shortcut services (session.cpp chooses them for an X11 display).
#include <memory>

#include "host/screen.h"
#include "host/shortcuts.h"

namespace host {

std::shared_ptr<Screen> make_x11_screen(Host& host);
std::shared_ptr<Shortcuts> make_x11_shortcuts();

}  // namespace host
