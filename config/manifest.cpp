/*
 * Builds the permission manifests: for the program's own commands, the host's core areas and its
 * other services, each command gets an allow and a deny rule. Static tables name the commands, and
 * the ones listed as defaults also go into a default group that refers to rules by identifier.
 * permission_manifests joins the parts under their keys, building the area manifests before the
 * core group that collects them and the services before the opener's extra scope. A command added
 * to a table gets its rules without further code.
 */
#include "config/manifest.h"

#include <algorithm>
#include <map>

namespace config {
namespace {

// Permission identifiers use hyphens where commands use underscores: "open_url" becomes
// "open-url", and its allow rule "allow-open-url".
std::string stem(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

PermissionRule allow_rule(std::string_view command) {
  PermissionRule r;
  r.identifier = allow_permission(command);
  // The command keeps its underscores here; only the identifier is rewritten.
  r.allowed_commands.emplace_back(command);
  return r;
}

// The counterpart of allow_rule: the command goes into the denied list and the allowed list stays
// empty.
PermissionRule deny_rule(std::string_view command) {
  PermissionRule r;
  r.identifier = deny_permission(command);
  r.denied_commands.emplace_back(command);
  return r;
}

// Members are identifiers, not rules: of rules in the same manifest for an area or service, of
// other manifests' groups for the core set.
PermissionGroup default_group(std::vector<std::string> members) {
  return PermissionGroup{"default", "", std::move(members)};
}

// A host manifest: an allow and a deny rule for each command; its default group allows `defaults`.
PermissionManifest host_manifest(const std::vector<std::string_view>& defaults,
                                 const std::vector<std::string_view>& others) {
  PermissionManifest m;
  std::vector<std::string> members;
  for (const auto& list : {defaults, others})
    for (auto c : list) {
      m.rules.emplace(allow_permission(c), allow_rule(c));
      m.rules.emplace(deny_permission(c), deny_rule(c));
    }
  // Only allow rules of the default commands join the group; the other commands and the deny rules
  // exist but must be named to take effect. For the opener's three commands this gives six rules
  // and two members.
  for (auto c : defaults) members.push_back(allow_permission(c));
  m.default_group = default_group(std::move(members));
  return m;
}

// The commands of each core area beyond its default set.
const std::vector<std::string_view>& other_area_commands(std::string_view area) {
  // The keys must match the names in host_command_areas. An area with nothing further still needs
  // its empty entry, as the lookup below throws for an unknown name.
  static const std::map<std::string_view, std::vector<std::string_view>> others = {
      {"path", {}},
      {"event", {}},
      {"window",
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
        "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
        "unmaximize", "unminimize", "set_traffic_light_position"}},
      {"webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"app",
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
        "restart", "set_activation_policy", "set_app_theme", "set_dock_visibility"}},
      {"image", {}},
      {"resources", {}},
      {"menu", {}},
      {"tray", {}},
  };
  return others.at(area);
}

// The host's other services: the commands their default groups allow, then the rest.
struct ServiceManifest {
  // The manifest's key in the final map, without the "core:" prefix that areas get. These views
  // point at string literals, which outlast the static table.
  std::string_view key;
  std::vector<std::string_view> defaults;
  std::vector<std::string_view> others;
};

// An empty first list is meaningful: global-shortcut still gets a default group, but one with no
// members, so its commands have to be granted by name.
const std::vector<ServiceManifest>& service_manifests() {
  static const std::vector<ServiceManifest> services = {
      {"autostart", {"enable", "disable", "is_enabled"}, {}},
      {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
      {"dialog", {"message", "open", "save"}, {"ask", "confirm"}},
      {"global-shortcut", {}, {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      {"window-state", {"filename", "restore_state", "save_window_state"}, {}},
  };
  return services;
}

// The opener's default addresses: a scope, not a command.
constexpr std::string_view default_urls = "allow-default-urls";

PermissionRule default_urls_rule() {
  PermissionRule r;
  // Unlike the identifiers from allow_permission, this one is a fixed name, used both as the
  // rule's key and as its entry in the opener's default group.
  r.identifier = default_urls;
  // The rule carries address patterns and leaves its command lists empty, so it widens what
  // addresses are in scope without allowing a command itself. Mail, telephone and web addresses
  // are covered.
  r.scope_allow = std::vector<util::Json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                          {{"url", "https://*"}}};
  return r;
}

}  // namespace

// The commands listed here are each area's defaults; the remaining ones are in other_area_commands
// under the same name. Moving a command between the two tables changes what the default groups
// grant, while its allow and deny rules stay. The name also forms the manifest key, "window"
// giving "core:window".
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

// Names are written with underscores, as the rules carry them. Adding one here creates its two
// rules in program_permission_manifest, but grants nothing by itself.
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

// Rule keys, rule identifiers and group members all come from these two functions, so they agree
// as long as nothing spells an identifier by hand.
std::string allow_permission(std::string_view command) { return "allow-" + stem(command); }
std::string deny_permission(std::string_view command) { return "deny-" + stem(command); }

// Leaves the default group unset, unlike the host manifests: there is no group through which a
// program command could be granted as a set.
PermissionManifest program_permission_manifest() {
  PermissionManifest m;
  for (const auto& c : program_commands()) m.rules.emplace(allow_permission(c), allow_rule(c));
  for (const auto& c : program_commands()) m.rules.emplace(deny_permission(c), deny_rule(c));
  return m;
}

// Gives 18 manifests: the program's own, nine core areas, the core set and seven services.
PermissionManifests permission_manifests() {
  PermissionManifests all;
  all.emplace(program_manifest_key, program_permission_manifest());

  // The core default set: its area groups grant exactly the local-only commands of the permission
  // table.
  PermissionManifest core;
  std::vector<std::string> area_groups;
  for (const auto& area : host_command_areas()) {
    const std::string key = "core:" + std::string(area.name);
    // A member of the core group names another manifest's group by key and group name, such as
    // "core:window:default".
    area_groups.push_back(key + ":default");
    all.emplace(key, host_manifest(area.default_commands, other_area_commands(area.name)));
  }
  // The core manifest has no rules of its own; it consists of this group of groups.
  core.default_group = default_group(std::move(area_groups));
  all.emplace("core", std::move(core));

  for (const auto& service : service_manifests())
    all.emplace(service.key, host_manifest(service.defaults, service.others));
  // Has to follow the loop above, since `at` throws when the opener's manifest is not there yet.
  auto& opener = all.at("opener");
  opener.rules.emplace(default_urls, default_urls_rule());
  // host_manifest has already set the default group, so it can be dereferenced. Its members become
  // allow-open-url, allow-reveal-item-in-dir and allow-default-urls; without the last, the default
  // set would hold the commands but not the address scope.
  opener.default_group->members.emplace_back(default_urls);
  return all;
}

}  // namespace config
