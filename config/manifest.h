#pragma once
// Permission manifests: the program's own (an allow and a deny permission per command) and the
// host's, keyed by manifest name.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace config {

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission or group identifiers
};

struct PermissionRule {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<util::Json>> scope_allow;
  std::optional<std::vector<util::Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<unsigned> version;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionRule> rules;
  std::map<std::string, PermissionGroup> groups;
  std::optional<util::Json> scope_schema;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

// The key under which the host keeps the program's own manifest.
inline constexpr std::string_view program_manifest_key = "__app__";

// A command area of the host and the commands of its default set ("plugin:<area>|<command>").
struct CommandArea {
  std::string_view name;
  std::vector<std::string_view> default_commands;
};

// The host's nine command areas in the order of the "core" manifest's default group.
const std::vector<CommandArea>& host_command_areas();

// The program's 20 commands, in ascending byte order.
const std::vector<std::string>& program_commands();

// "allow-" / "deny-" followed by the command name with every "_" written "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

PermissionManifest program_permission_manifest();

// All 18 manifests: the program's under program_manifest_key and the host's seventeen.
PermissionManifests permission_manifests();

}  // namespace config
