#pragma once
// Start at login: an entry that starts this program when the user logs in. Platform-neutral; the
// real service is registered in the host's state registry as host::Autostart by whoever makes the
// host (see host/services.h).
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace host {

// What the entry starts: the running program with `args`, stored under the application's `name`.
struct AutostartEntry {
  std::string name;
  std::vector<std::string> args;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual util::Result<void> enable(const AutostartEntry& entry) = 0;
  virtual util::Result<void> disable(const AutostartEntry& entry) = 0;
  // Off also when the user switched the entry off in the desktop's own list of start-up programs.
  virtual util::Result<bool> enabled(const AutostartEntry& entry) = 0;
  // The path that starts this program again: an existing file, or an error saying why there is none.
  virtual util::Result<std::string> program() = 0;
  // Folders where a program runs only for a while (a temporary copy, a mounted image): a program
  // under one of them is not in a settled location.
  virtual std::vector<std::string> unsettled_folders() const { return {}; }
};

}  // namespace host
