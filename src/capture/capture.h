#pragma once
// The capture flow: a request for a screenshot (the shortcut, the tray item, the menu) starts one
// capture on a thread of its own, the picker chooses an area, and the PNG goes to the page through
// the inbox, with the save folder of the preferences. One capture at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "util/result.h"

namespace capture {

// The flow's state, one per host (registered at its first use).
struct Flow {
  // A capture is running (set when one is accepted, cleared when its thread ends).
  std::atomic<bool> busy{false};
  // A request came while a pick was open and ended it: the capture thread picks once more.
  std::atomic<bool> again{false};
  // Deliveries to a save folder plus the page's answers; a delivery watch compares it with its ticket.
  std::atomic<std::uint64_t> waiting{0};
};
std::shared_ptr<Flow> flow(host::Host& host);

inline constexpr std::chrono::nanoseconds tray_delay{300'000'000};

// One screenshot for the page.
struct Shot {
  std::string name;  // "Screenshot {stamp}.png"
  std::vector<std::uint8_t> data;
  std::optional<std::string> save_to;
  std::string mime = "image/png";
};

// What the flow calls of the rest of the program; registered with the host by plugin().
struct Hooks {
  // The picker: an error, nothing, or the PNG bytes (picker::pick when unset).
  std::function<util::Result<std::optional<std::vector<std::uint8_t>>>(host::Host&)> pick;
  std::function<void(host::Host&, Shot)> hand_over;  // inbox::deliver of one file
  std::function<void(host::Host&)> bring_forward;    // tray::bring_forward
  std::function<void(host::Host&)> show_saved;       // tray::show_saved
  std::function<std::string()> stamp;                 // picker::stamp when unset
  std::chrono::nanoseconds watch{std::chrono::seconds(20)};
};

// "Screenshot {stamp}.png".
std::string file_name(const std::string& stamp);

// Sets the capture shortcut's handler on the host's shortcut service (when there is one) and
// registers the hooks. No shortcut is registered here: the preferences do that.
void plugin(host::Host& host, Hooks hooks);

// Starts a capture after `delay` (a timer of the host's loop) unless one is running.
void start_after(host::Host& host, std::chrono::nanoseconds delay);
void start(host::Host& host);
void start_from_tray(host::Host& host);
// One capture on the calling thread, without delay and without the busy flag.
util::Result<void> take(host::Host& host);
// Names the PNG, starts the delivery watch when a save folder is set, and hands the file over.
void deliver(host::Host& host, std::vector<std::uint8_t> png);

// The page's answers.
void capture_saved(host::Host& host);
void capture_failed(host::Host& host);

}  // namespace capture
