#pragma once
// One instance per user: a lock file held for the life of the running instance and a local Unix
// socket beside it on which a second launch hands over its arguments and working folder. Both live
// in $XDG_RUNTIME_DIR or, without it, in a private per-user folder under /tmp. No session bus.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host::linux_host {

// The folder for the lock and socket: $XDG_RUNTIME_DIR when it is a private folder of this user,
// else /tmp/<identifier>-<uid> (created 0700; refused when it belongs to someone else).
util::Result<std::filesystem::path> runtime_dir(const std::string& identifier);

// The message a second launch sends, and its reader.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view text);

class SingleInstance {
 public:
  // Takes the lock or hands `launch` to the running instance. Ok(true): this is the running
  // instance and `on_launch` is called (on a listener thread) for every later launch.
  util::Result<bool> acquire(const std::string& identifier, const SecondLaunch& launch,
                             std::function<void(SecondLaunch)> on_launch);

 private:
  int m_lock_fd = -1;
  int m_listen_fd = -1;
};

}  // namespace host::linux_host
