#pragma once
// The fixed configuration of the windowed program and its package details.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/semver.h"
#include "util/url.h"

namespace config {

struct SecuritySettings {
  std::optional<std::string> content_security_policy;      // none
  std::optional<std::string> dev_content_security_policy;  // none
  std::map<std::string, std::string> response_headers;     // none
  std::vector<std::string> capabilities;                   // none: the permission table has its own constants
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_paths;           // empty
  bool disable_policy_rewriting = false;
  bool isolation_layer = false;
  bool freeze_prototype = false;
};

struct PackagingSettings {
  bool active = true;                    // every package kind
  std::vector<std::string> icon_files;   // "icons/32x32.png", "icons/windows.ico"
  std::string webview_install_mode;      // "download-bootstrapper"
  bool webview_install_silent = true;
};

struct AppConfiguration {
  std::string product_name;                    // "sorvi"
  std::string version;                         // "0.1.11"
  std::string identifier;                      // reverse-domain application identifier
  std::optional<std::string> executable_name;  // none
  std::optional<std::string> schema;           // none

  util::url::Url development_address;  // http://localhost:5173/ (never read by a release build)
  util::url::Url front_end_address;    // the root of the product's web origin

  std::vector<std::string> declared_windows;  // none: the shell creates the main window
  bool declared_tray_icon = false;            // the shell builds the tray
  SecuritySettings security;
  bool global_script_interface = false;
  bool macos_private_interfaces = false;

  PackagingSettings packaging;

  // Plug-in name -> settings: "deep-link" and "updater".
  std::map<std::string, util::Json> plugins;

  // Readers of the plug-in settings.
  std::vector<std::string> deep_link_schemes() const;  // {"sorvi"}
  std::vector<std::string> updater_endpoints() const;  // {"<origin>/releases/latest.json"}
  std::string updater_pubkey() const;
  bool updater_require_signed_version() const;        // true
};

struct PackageDetails {
  std::string name;          // "sorvi"
  util::SemVer version;      // 0.1.11
  std::string authors;       // ""
  std::string description;   // ""
  std::string package_name;  // "sorvi-desktop"
};

inline constexpr const char* product_name = "sorvi";
inline constexpr const char* version_text = "0.1.11";
inline constexpr const char* package_name = "sorvi-desktop";
inline constexpr const char* deep_link_scheme = "sorvi";

// The web application's base address: the product's web origin with the root path, as text
// ("https://sorvi.app/"). The shell parses it at setup.
std::string web_app_base_address();

// The front-end address: the configured web origin with the root path. Fails when the setting is
// not of the form http(s)://host[:port].
util::Result<util::url::Url> parse_front_end_address();

// Builds the record from the constants; fails only when a constant does not parse.
util::Result<AppConfiguration> build_configuration();
util::Result<PackageDetails> build_package_details();

}  // namespace config
