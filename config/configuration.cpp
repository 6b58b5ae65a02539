/*
 * Builds the program's fixed configuration record and package details from constants and the
 * settings, and reads plug-in settings back out of that record. The plug-in settings are stored as
 * JSON under the plug-in's name, so the reader methods must use the same names and keys that
 * build_configuration writes. The configured web origin passes through one strict parse, and both
 * the front-end address and the updater endpoint derive from its result.
 */
#include "config/configuration.h"

#include "config/settings.h"

namespace config {
namespace {

using util::fail;

// Walks from the plug-in's settings down through `path`, one object key per step, and gives null
// when the plug-in, a key or an object on the way is missing. The pointer refers into `c.plugins`,
// so it is good only while that configuration lives and its entry is unchanged.
const util::Json* plugin_value(const AppConfiguration& c, const char* plugin, std::initializer_list<const char*> path) {
  auto it = c.plugins.find(plugin);
  if (it == c.plugins.end()) return nullptr;
  const util::Json* v = &it->second;
  for (const char* key : path) {
    // Checked before the indexing below, so a missing key ends the walk here and is never looked
    // up.
    if (!v->is_object() || !v->contains(key)) return nullptr;
    v = &(*v)[key];
  }
  return v;
}

// Takes null, as plugin_value may give, and values that are no array as an empty list; elements
// that are not text are dropped without an error.
std::vector<std::string> text_list(const util::Json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

util::Result<util::url::Url> parse_front_end_address() {
  const std::string origin(settings::web_origin());
  auto url = util::url::parse(origin);
  if (!url) return fail("the web origin \"" + origin + "\" is not a valid address: " + url.error());
  // The setting names an origin: an address with a host and nothing after it.
  if (!url->host || url->host->kind == util::url::HostKind::empty || url->includes_credentials() ||
      url->pathname() != "/" || url->query || url->fragment || (url->scheme != "https" && url->scheme != "http"))
    return fail("the web origin \"" + origin + "\" is not of the form http(s)://host[:port]");
  return url;
}

std::string web_app_base_address() {
  auto url = parse_front_end_address();
  // Has no way to report failure: a setting that is refused comes back as its raw text plus "/".
  // build_configuration does fail on the same setting.
  return url ? url->href() : std::string(settings::web_origin()) + "/";
}

std::vector<std::string> AppConfiguration::deep_link_schemes() const {
  return text_list(plugin_value(*this, "deep-link", {"desktop", "schemes"}));
}

std::vector<std::string> AppConfiguration::updater_endpoints() const {
  return text_list(plugin_value(*this, "updater", {"endpoints"}));
}

// Empty text stands for a missing key as well as for a value that is not text.
std::string AppConfiguration::updater_pubkey() const {
  auto v = plugin_value(*this, "updater", {"pubkey"});
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool AppConfiguration::updater_require_signed_version() const {
  auto v = plugin_value(*this, "updater", {"requireSignedVersion"});
  // A missing or non-boolean value reads as false, so the requirement holds only while
  // build_configuration writes it as true.
  return v && v->is_boolean() && v->get<bool>();
}

util::Result<AppConfiguration> build_configuration() {
  AppConfiguration c;
  c.product_name = product_name;
  c.version = version_text;
  c.identifier = std::string(settings::identifier());

  auto dev = util::url::parse("http://localhost:5173/");
  if (!dev) return fail("the development address does not parse: " + dev.error());
  c.development_address = std::move(*dev);
  auto front = parse_front_end_address();
  if (!front) return fail(front.error());
  c.front_end_address = std::move(*front);

  c.packaging.icon_files = {"icons/32x32.png", "icons/windows.ico"};
  c.packaging.webview_install_mode = "download-bootstrapper";

  util::Json schemes = util::Json::array({deep_link_scheme});
  util::Json desktop = {{"schemes", std::move(schemes)}};
  c.plugins.emplace("deep-link", util::Json{{"desktop", std::move(desktop)}});

  auto endpoint = util::url::parse("/releases/latest.json", &c.front_end_address);
  if (!endpoint) return fail("the updater endpoint does not parse: " + endpoint.error());
  util::Json updater = {
      {"endpoints", util::Json::array({endpoint->href()})},
      {"pubkey", std::string(settings::updater_pubkey())},
      {"requireSignedVersion", true},
  };
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

util::Result<PackageDetails> build_package_details() {
  // The configuration keeps this same constant as plain text; here it has to parse as a semantic
  // version, so a malformed one fails at this point.
  auto version = util::SemVer::parse(version_text);
  if (!version) return fail(version.error());
  return PackageDetails{product_name, std::move(*version), "", "", package_name};
}

}  // namespace config
