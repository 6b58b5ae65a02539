#include "config/manifest.h"

#include <algorithm>

namespace config {
namespace {

std::string stem(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

PermissionRule allow_rule(std::string_view command) {
  PermissionRule r;
  r.identifier = allow_permission(command);
  r.allowed_commands.emplace_back(command);
  return r;
}

PermissionRule deny_rule(std::string_view command) {
  PermissionRule r;
  r.identifier = deny_permission(command);
  r.denied_commands.emplace_back(command);
  return r;
}

PermissionGroup default_group(std::vector<std::string> members) {
  return PermissionGroup{"default", "", std::move(members)};
}

// A manifest whose default group allows each of `commands` through one allow rule.
PermissionManifest allowing_by_default(const std::vector<std::string_view>& commands) {
  PermissionManifest m;
  std::vector<std::string> members;
  for (auto c : commands) {
    auto rule = allow_rule(c);
    members.push_back(rule.identifier);
    m.rules.emplace(rule.identifier, std::move(rule));
  }
  m.default_group = default_group(std::move(members));
  return m;
}

}  // namespace

const std::vector<CommandArea>& host_command_areas() {
  static const std::vector<CommandArea> areas = {
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
        "resolve_external_bin"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      // "host_version" is the area's query of the host's own version.
      {"app",
       {"bundle_type", "host_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
        "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
        "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
        "show_menu"}},
  };
  return areas;
}

const std::vector<std::string>& program_commands() {
  static const std::vector<std::string> commands = {
      "app_update",           "capture_failed",        "capture_saved",        "check_for_update",
      "install_update",       "library_download",      "library_info",         "library_page",
      "library_read",         "library_request",       "library_reveal",       "library_upload_finish",
      "library_upload_piece", "library_upload_start",  "pause_capture_shortcut", "preferences",
      "set_app_icon",         "set_capture_shortcut",  "set_open_at_login",    "set_save_to",
  };
  return commands;
}

std::string allow_permission(std::string_view command) { return "allow-" + stem(command); }
std::string deny_permission(std::string_view command) { return "deny-" + stem(command); }

PermissionManifest program_permission_manifest() {
  PermissionManifest m;
  for (const auto& c : program_commands()) m.rules.emplace(allow_permission(c), allow_rule(c));
  for (const auto& c : program_commands()) m.rules.emplace(deny_permission(c), deny_rule(c));
  return m;
}

PermissionManifests permission_manifests() {
  PermissionManifests all;
  all.emplace(program_manifest_key, program_permission_manifest());

  // The host's manifests carry what the program relies on: the core default set, whose area
  // groups grant exactly the local-only commands of the permission table, and start at login.
  PermissionManifest core;
  std::vector<std::string> area_groups;
  for (const auto& area : host_command_areas()) {
    area_groups.push_back("core:" + std::string(area.name) + ":default");
    all.emplace("core:" + std::string(area.name), allowing_by_default(area.default_commands));
  }
  core.default_group = default_group(std::move(area_groups));
  all.emplace("core", std::move(core));

  PermissionManifest autostart;
  const std::vector<std::string_view> login = {"enable", "disable", "is_enabled"};
  std::vector<std::string> members;
  for (auto c : login) {
    autostart.rules.emplace(allow_permission(c), allow_rule(c));
    autostart.rules.emplace(deny_permission(c), deny_rule(c));
    members.push_back(allow_permission(c));
  }
  autostart.default_group = default_group(std::move(members));
  all.emplace("autostart", std::move(autostart));

  for (const char* key : {"deep-link", "dialog", "global-shortcut", "opener", "updater", "window-state"})
    all.emplace(key, PermissionManifest{});
  return all;
}

}  // namespace config
