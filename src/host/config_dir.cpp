// The program's configuration folder.
#include <cstdlib>

#include "host/host.h"
#include "util/home.h"

namespace host {

util::Result<std::filesystem::path> config_dir_for(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is invalid by the XDG rules and is ignored.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  if (auto home = util::home_folder()) return *home / ".config" / identifier;
  return util::fail("No home folder");
}

}  // namespace host
