#pragma once
// One instance per user: a lock file held for the life of the running instance and a local Unix
// socket beside it on which a second launch hands over its arguments and working folder. Both live
// in $XDG_RUNTIME_DIR or, without it, in a private folder under the user's cache folder. No session
// bus.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host::linux_host {

// The folder for the lock and socket: $XDG_RUNTIME_DIR when it is a private folder of this user,
// else <$XDG_CACHE_HOME or ~/.cache>/<identifier>-instance, created 0700 or tightened to it. Never a
// shared folder such as /tmp, where another user could create it first. An error when it cannot
// be made private (it belongs to someone else, or is no folder).
util::Result<std::filesystem::path> runtime_dir(const std::string& identifier);

// The message a second launch sends, and its reader: its fields as bytes, since arguments and
// folders are file names, which need not be UTF-8.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view text);

// The largest launch message a second launch hands over (and the running instance reads).
inline constexpr std::size_t max_launch_message = std::size_t{1} << 20;

// How long a second launch waits for the running instance to take it, from the first try to
// connect to its answer; a stopped or hung instance takes nothing in that time.
inline constexpr std::chrono::milliseconds handover_timeout{10000};

// Takes a later launch in the running instance, on a listener thread: true when the instance took
// it. `still_waiting` tells whether the launching process still waits for the answer (a launch
// that has given up is not acted on).
using TakeLaunch = std::function<bool(SecondLaunch launch, const std::function<bool()>& still_waiting)>;

// How long the running instance gives itself to take a launch: well inside the launcher's wait,
// so that its answer arrives in time.
inline constexpr std::chrono::milliseconds take_timeout = handover_timeout / 2;

class SingleInstance {
 public:
  // Takes the lock or hands `launch` to the running instance. first: this is the running instance
  // and `take` is called for every later launch; a launch is answered only when it was taken.
  // not_taken: the lock is held but its holder did not answer within `timeout`. too_large: the lock
  // is held and `launch` is longer than a launch message may be; nothing was sent.
  util::Result<Instance> acquire(const std::string& identifier, const SecondLaunch& launch, TakeLaunch take,
                                 std::chrono::milliseconds timeout = handover_timeout);

 private:
  // Held for the life of the process, and close-on-exec: a restart's exec lets go of both.
  int m_lock_fd = -1;
  int m_listen_fd = -1;
};

}  // namespace host::linux_host
