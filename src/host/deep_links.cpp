// Deep links: the launch arguments that are links of the program's schemes, and their listeners.
#include "host/host.h"

#include "util/url.h"

namespace host {

std::vector<std::string> deep_links(const std::vector<std::string>& args,
                                    const std::vector<std::string>& schemes) {
  if (args.size() != 2) return {};
  auto url = util::url::parse(args[1]);
  if (!url) return {};
  for (const auto& s : schemes) {
    if (url->scheme == s) return {args[1]};
  }
  return {};
}

void Host::on_deep_link(std::function<void(Host&, const std::string&)> listener) {
  std::lock_guard lock(m_deep_link_mutex);
  m_deep_link_listeners.push_back(std::move(listener));
}

void Host::handle_deep_link_args(const std::vector<std::string>& args) {
  auto urls = deep_links(args, m_settings.deep_link_schemes);
  if (urls.empty()) return;
  std::string payload = util::Json(urls).dump();
  std::vector<std::function<void(Host&, const std::string&)>> listeners;
  {
    std::lock_guard lock(m_deep_link_mutex);
    listeners = m_deep_link_listeners;
  }
  for (auto& l : listeners) l(*this, payload);
}

}  // namespace host
