#pragma once
// The build-time settings of the program (CMake cache variables). They live in one small
// translation unit, so a build with another web origin recompiles only that file.
#include <string_view>

namespace config::settings {

std::string_view web_origin();      // "https://sorvi.app": scheme://host[:port], no path
std::string_view identifier();      // "app.sorvi.desktop"
std::string_view updater_pubkey();  // Base64 text of the minisign public-key file (152 characters)

}  // namespace config::settings
