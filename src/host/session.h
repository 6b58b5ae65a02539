#pragma once
// Which screen and shortcut services serve this desktop session, and the platform-neutral pieces
// of the desktop portal's backends: the shortcut's trigger text and the physical layout of the
// monitors that a compositor reports in logical units.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/screen.h"
#include "host/shortcuts.h"

namespace host {

enum class DisplayKind { x11, wayland };

// What the session's desktop portal offers.
struct PortalOffer {
  bool screenshot = false;
  bool global_shortcuts = false;
};

enum class Backend { x11, portal, none };

struct Backends {
  Backend screen = Backend::x11;
  Backend shortcuts = Backend::x11;
  std::string notice;  // one line for standard error when a service is unavailable, else empty
};

// X11 keeps its own services; a Wayland session has only what its portal offers.
Backends choose_backends(DisplayKind display, const PortalOffer& portal);

// The portal's trigger text ("CTRL+ALT+SHIFT+t": modifier names, then the key's keysym name), or
// none for a key that has no keysym name.
std::optional<std::string> portal_trigger(const Accelerator& accelerator);

// A monitor as a compositor reports it: its rectangle in logical units and its scale factor.
struct LogicalMonitor {
  Rect logical;
  int scale = 1;
};

// The monitors in physical pixels of one scale for all (the largest monitor scale, so that no
// monitor loses detail): the virtual screen is their bounding box.
struct PhysicalLayout {
  int scale = 1;
  Rect screen;
  std::vector<Rect> monitors;
};
PhysicalLayout physical_layout(const std::vector<LogicalMonitor>& monitors);

// A 32-bit picture (rows top to bottom, 4 bytes a pixel) resampled to `to_width` × `to_height` by
// taking the nearest pixel; returned unchanged when the size already matches.
std::vector<std::uint8_t> resample(std::vector<std::uint8_t> bits, int width, int height, int to_width,
                                   int to_height);

}  // namespace host
