#pragma once
// The opener of the Linux host: the system's default handler for an address, the file manager for
// a file.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace host::linux_host {

// Hands `target` to the system's opener. A failure to start it, or an opener that ends with an
// error, is also written to standard error, since most callers have nobody to tell.
util::Result<void> open_with_system(const std::string& target);

// Shows `file` in the file manager: the file manager's own "show this item" call where a session
// bus offers it, else its folder through the opener.
util::Result<void> reveal(const std::filesystem::path& file);

}  // namespace host::linux_host
