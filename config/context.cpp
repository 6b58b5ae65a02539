/*
 * Assembles the start-up context from the configuration, icon, package details and permission
 * data, and answers whether a page may call a command. A call check parses the page's address,
 * classifies it against the configured front-end address and the media scheme, then asks the
 * permission table. Those checks rely on the configuration and table that
 * build_application_context fills in.
 */
#include "config/context.h"

namespace config {

PageOrigin ApplicationContext::classify_page(const util::url::Url& page) const {
  // Pages of the media scheme are passed on as local ones, beside the front-end address. The call
  // below needs its `config::` because this method's name hides the namespace's function.
  static constexpr std::string_view local_schemes[] = {media_scheme};
  return config::classify_page(page, configuration.front_end_address, local_schemes);
}

util::Result<std::vector<Grant>> ApplicationContext::check_page_call(std::string_view key,
                                                                     std::string_view window_label,
                                                                     std::string_view page_address) const {
  auto page = util::url::parse(page_address);
  // The parser's own error is dropped; the caller gets the refusal message for `key` instead.
  if (!page) return util::fail(not_allowed_message(key));
  return permission_table.matching_grants(key, window_label, window_label, classify_page(*page));
}

// Stops at the first part that fails and returns its error, so no half-filled context gets out.
// Fields not set here, such as the tray icon and the plug-in scripts, keep their empty defaults.
util::Result<ApplicationContext> build_application_context(AssetProvider assets, IconSize standard_icon_size) {
  ApplicationContext context;
  auto configuration = build_configuration();
  if (!configuration) return util::fail(configuration.error());
  context.configuration = std::move(*configuration);
  context.assets = std::move(assets);
  // No icon is no error: the window then has the desktop's default.
  context.default_window_icon = load_icon(embedded_icons(), icon_side(standard_icon_size.width),
                                          icon_side(standard_icon_size.height));
  auto package = build_package_details();
  if (!package) return util::fail(package.error());
  context.package = std::move(*package);
  context.permission_manifests = permission_manifests();
  auto table = built_in_permission_table();
  if (!table) return util::fail(table.error());
  context.permission_table = std::move(*table);
  return context;
}

}  // namespace config
