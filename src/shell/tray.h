#pragma once
// The tray icon with its menu, bringing the main window forward, and the tray's saved notice.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/host.h"
#include "host/tray.h"
#include "util/result.h"

namespace tray {

inline constexpr std::string_view id = "main";
inline constexpr std::string_view tooltip = "sorvi";

// Restores, shows and focuses the main window, in that order, and returns it; nullptr (and nothing
// done) when there is no main window. Any thread.
host::Window* bring_forward(host::Host& host);

// The saved notices, one count per host (registered at the first notice): only the timer of the
// latest notice puts the normal picture back.
struct Notices {
  std::atomic<std::uint64_t> shown{0};
};
// Shows the saved picture in the tray for 3 seconds (a timer of the host's loop).
void show_saved(host::Host& host);
// The same with another time before the normal picture comes back.
void show_saved(host::Host& host, std::chrono::milliseconds shown_for);
// How long the saved picture stays.
inline constexpr int saved_seconds = 3;

// Replaces the tray icon's picture; nothing when there is no tray or the bytes do not decode.
void set_icon(host::Host& host, std::span<const std::uint8_t> png);

// The two pictures of the tray icon (PNG, 32 x 32 RGBA).
std::span<const std::uint8_t> normal_picture();
std::span<const std::uint8_t> saved_picture();

// Builds the tray icon "main" with its menu and handlers; fails when an item, the picture or the
// icon cannot be made.
util::Result<host::Tray*> build(host::Host& host);

// Whether the desktop shows the tray icon "main" now; false without one.
bool shown(host::Host& host);

// The tray's own handlers.
void on_tray_event(host::Host& host, const host::TrayEvent& event);
void on_tray_menu(host::Host& host, std::string_view id);

}  // namespace tray
