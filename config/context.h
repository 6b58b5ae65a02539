#pragma once
// The application context: the fixed value the windowed program builds once at start-up and
// hands to the webview host before any window exists.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "config/icon.h"
#include "config/manifest.h"
#include "config/permissions.h"
#include "util/result.h"

namespace config {

// Files the host would serve itself. The program gives none.
struct AssetProvider {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> csp_hashes;
};

struct IconSize {
  int width = 0;   // the system's standard icon width; below 1 means 32
  int height = 0;
};

struct ApplicationContext {
  AppConfiguration configuration;
  PackageDetails package;
  std::optional<std::vector<std::uint8_t>> app_icon_bytes;  // none
  std::optional<RgbaImage> default_window_icon;             // none when the icon cannot be loaded
  std::optional<RgbaImage> tray_icon;                       // none
  PermissionManifests permission_manifests;                 // 18 manifests
  PermissionTable permission_table;                         // the host makes its permission state from both
  AssetProvider assets;
  std::vector<std::string> plugin_scripts;                  // none

  // The page classification with this context's front-end address and the program's schemes.
  PageOrigin classify_page(const util::url::Url& page) const;

  // The whole check of one page call: the page's address as the webview reports it is parsed
  // (one that does not parse is refused), classified, and looked up in the table. The window's
  // label stands for the webview's too, as every window holds one webview.
  util::Result<std::vector<Grant>> check_page_call(std::string_view key, std::string_view window_label,
                                                   std::string_view page_address) const;
  bool permits(std::string_view key, std::string_view window_label, std::string_view page_address) const {
    return check_page_call(key, window_label, page_address).has_value();
  }
};

// Builds the whole context from constants. Fails (fatal for start-up, exit status 101) only when
// a built-in address, version or pattern does not parse.
util::Result<ApplicationContext> build_application_context(AssetProvider assets, IconSize standard_icon_size);

}  // namespace config
