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
#include "util/result.h"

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

// A monitor as a compositor reports it: its rectangle in logical units, its scale factor, and its
// size in its own pixels (0 when not known: the logical size at its scale).
struct LogicalMonitor {
  Rect logical;
  int scale = 1;
  int width = 0, height = 0;
};

// The monitors in the pixels of a picture of them all, at one scale for all: the virtual screen is
// their bounding box. `own` holds, for each monitor, its own pixels per picture pixel.
struct PhysicalLayout {
  int scale = 1;
  Rect screen;
  std::vector<Rect> monitors;
  std::vector<double> own;
};
// At `scale` picture pixels per logical unit; 0 takes the largest monitor scale, so that no
// monitor loses detail.
PhysicalLayout physical_layout(const std::vector<LogicalMonitor>& monitors, int scale = 0);
// The layout of a `width` x `height` picture of the monitors: it must cover their bounding box at a
// whole number of pixels per logical unit, the same across and down; otherwise the picture is of
// another layout than the monitors', and why.
util::Result<PhysicalLayout> fit_layout(const std::vector<LogicalMonitor>& monitors, int width, int height);
// The scale, in own pixels per picture pixel, at which the part `area` of the picture (picture
// coordinates) is delivered: the largest of the monitors it covers, so that none loses detail.
double delivery_scale(const PhysicalLayout& layout, const Rect& area);

// A 32-bit picture (rows top to bottom, 4 bytes a pixel) resampled to `to_width` × `to_height`:
// each pixel the average of the pixels it covers when shrinking, the nearest pixel when growing;
// returned unchanged when the size already matches.
std::vector<std::uint8_t> resample(std::vector<std::uint8_t> bits, int width, int height, int to_width,
                                   int to_height);

}  // namespace host
