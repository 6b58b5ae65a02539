/*
 * Decides which page may call which command. classify_page turns the calling page's address into a
 * local or remote origin, checks says whether a key has to pass the table at all, and
 * matching_grants looks the key up: a matching denial refuses the call, otherwise the grants that
 * fit both caller and label are returned. built_in_permission_table fills the table, with every
 * grant bound to the main window label. It leaves denied empty, so with that table a call is
 * refused only for want of a fitting grant.
 */
#include "config/permissions.h"

#include <algorithm>

#include "config/configuration.h"
#include "config/manifest.h"

namespace config {
namespace {

using util::fail;

// Plain HTTP on the loopback host, any port, any path: the name and both loopback addresses.
constexpr std::string_view loopback_pattern_source = R"(http://(localhost|127\.0\.0\.1|\[::1\]):*/*)";

// The two kinds never mix: a local grant does not admit a remote page, nor a remote grant a local
// one. A Remote caller without a pattern admits nobody.
bool caller_matches(const CallerKind& caller, const PageOrigin& page) {
  if (page.kind == PageOrigin::Kind::Local) return caller.kind == CallerKind::Kind::Local;
  return caller.kind == CallerKind::Kind::Remote && caller.remote && caller.remote->matches(page.address);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const LabelPattern& p) { return p.matches(label); });
}

}  // namespace

util::Result<RemotePattern> RemotePattern::compile(std::string_view source) {
  auto p = UrlPattern::compile(source);
  if (!p) return fail(p.error());
  return RemotePattern{std::string(source), std::move(*p)};
}

std::string not_allowed_message(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }
std::string not_found_message(std::string_view key) { return "Command " + std::string(key) + " not found"; }

util::Result<std::vector<Grant>> PermissionTable::matching_grants(std::string_view key, std::string_view window_label,
                                                                  std::string_view webview_label,
                                                                  const PageOrigin& page) const {
  // Denials are tried first and look only at the caller, not at the labels, so one matching denial
  // outweighs every grant for the key.
  if (auto d = denied.find(key); d != denied.end())
    for (const auto& g : d->second)
      if (caller_matches(g.caller, page)) return fail(not_allowed_message(key));
  auto a = allowed.find(key);
  if (a == allowed.end()) return fail(not_allowed_message(key));
  std::vector<Grant> kept;
  // One matching label is enough, webview or window. The built-in grants have no webview patterns,
  // so they fit by window label alone; a grant with both lists empty fits no call.
  for (const auto& g : a->second)
    if (caller_matches(g.caller, page) &&
        (any_matches(g.webview_patterns, webview_label) || any_matches(g.window_patterns, window_label)))
      kept.push_back(g);
  // A known key without a fitting grant gets the same refusal as an unknown key, so a successful
  // result always holds at least one grant.
  if (kept.empty()) return fail(not_allowed_message(key));
  return kept;
}

bool PermissionTable::checks(std::string_view key, const PageOrigin& page) const {
  return key.starts_with("plugin:") || program_manifest_present || page.kind == PageOrigin::Kind::Remote;
}

util::Result<PermissionTable> built_in_permission_table() {
  auto front = parse_front_end_address();
  if (!front) return fail(front.error());
  // The product's web origin, any path.
  const std::string origin_source = front->scheme + "://" + front->host_port() + "/*";

  auto window = LabelPattern::compile(main_window_label);
  if (!window) return fail(window.error());
  auto origin = RemotePattern::compile(origin_source);
  if (!origin) return fail(origin.error());
  auto loopback = RemotePattern::compile(loopback_pattern_source);
  if (!loopback) return fail(loopback.error());

  auto grant = [&](CallerKind caller) { return Grant{std::move(caller), {*window}, {}, std::nullopt}; };

  PermissionTable table;
  // Local pages: the host's default command sets.
  for (const auto& area : host_command_areas())
    for (auto command : area.default_commands)
      table.allowed["plugin:" + std::string(area.name) + "|" + std::string(command)].push_back(
          grant(CallerKind::local()));

  // Local pages and the two remote patterns: the program's commands and the drag-region commands.
  std::vector<std::string> shared = program_commands();
  shared.push_back("plugin:window|start_dragging");
  shared.push_back("plugin:window|internal_toggle_maximize");
  for (const auto& key : shared) {
    // The lookup creates the entry or extends it, so a key already filled from a default set keeps
    // its earlier grants.
    auto& grants = table.allowed[key];
    grants.push_back(grant(CallerKind::local()));
    grants.push_back(grant(CallerKind::remote_matching(*origin)));
    grants.push_back(grant(CallerKind::remote_matching(*loopback)));
  }
  table.program_manifest_present = true;
  return table;
}

PageOrigin classify_page(const util::url::Url& page, const util::url::Url& front_end_address,
                         std::span<const std::string_view> local_schemes) {
  if (std::find(local_schemes.begin(), local_schemes.end(), page.scheme) != local_schemes.end())
    return PageOrigin::local();
  // Same scheme, host and port as the front-end address, whatever the path.
  if (!page.has_opaque_path && page.scheme == front_end_address.scheme && page.host &&
      page.host == front_end_address.host && page.port_or_default() == front_end_address.port_or_default())
    return PageOrigin::local();
  return PageOrigin::remote(page);
}

}  // namespace config
