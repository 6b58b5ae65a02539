#pragma once
// The command permission table: which page, in which window, may call which native command.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/url_pattern.h"
#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

namespace config {

// A compiled URL pattern together with its source text.
struct RemotePattern {
  std::string source;
  UrlPattern pattern;

  static util::Result<RemotePattern> compile(std::string_view source);
  bool matches(const util::url::Url& url) const { return pattern.matches(url); }
};

// Who a grant admits: any local page, or remote pages whose address matches the pattern.
struct CallerKind {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<RemotePattern> remote;  // set exactly when kind is Remote

  static CallerKind local() { return {}; }
  static CallerKind remote_matching(RemotePattern pattern) { return {Kind::Remote, std::move(pattern)}; }
};

struct Grant {
  CallerKind caller;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope;  // a key of PermissionTable::command_scopes
};

// What the host knows of the calling page.
struct PageOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  util::url::Url address;  // Remote only

  static PageOrigin local() { return {}; }
  static PageOrigin remote(util::url::Url address) { return {Kind::Remote, std::move(address)}; }
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

struct PermissionTable {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, util::Json> command_scopes;
  std::map<std::string, util::Json, std::less<>> global_scopes;
  bool program_manifest_present = false;

  // The grants that allow the call, in table order, or the refusal text
  // "Command <key> not allowed by ACL". Keys compare byte for byte.
  util::Result<std::vector<Grant>> matching_grants(std::string_view key, std::string_view window_label,
                                                   std::string_view webview_label,
                                                   const PageOrigin& page) const;

  // Whether a call with this key is checked against the table at all: "plugin:" keys always;
  // the program's own commands when the program ships its manifest or the page is remote.
  bool checks(std::string_view key, const PageOrigin& page) const;
};

std::string not_allowed_message(std::string_view key);  // "Command <key> not allowed by ACL"
std::string not_found_message(std::string_view key);    // "Command <key> not found"

// The window label of the program's only window with a page.
inline constexpr std::string_view main_window_label = "main";

// The program's custom URI schemes whose pages count as local.
inline constexpr std::string_view media_scheme = "sorvi-media";

// Builds the table from its constants; fails only when a built-in pattern does not compile.
util::Result<PermissionTable> built_in_permission_table();

// Classifies the calling page for the table. `page` is the address the call carries (the page's
// address, or the request's Origin header parsed as a URL). Local: same scheme, host and port as
// `front_end_address` (any path), or a page of one of `local_schemes`. Everything else is Remote.
PageOrigin classify_page(const util::url::Url& page, const util::url::Url& front_end_address,
                         std::span<const std::string_view> local_schemes);

}  // namespace config
