// Deep links: the launch arguments that are links of the program's schemes, and their listeners.
#include "host/host.h"

#include <cstdio>

#include "util/encoding.h"
#include "util/url.h"

namespace host {

namespace {

// The one argument after the program path, when it is a link of one of `schemes`.
const std::string* link_argument(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  if (args.size() != 2) return nullptr;
  auto url = util::url::parse(args[1]);
  if (!url) return nullptr;
  for (const auto& s : schemes) {
    if (url->scheme == s) return &args[1];
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> deep_links(const std::vector<std::string>& args,
                                    const std::vector<std::string>& schemes) {
  const std::string* link = link_argument(args, schemes);
  if (!link || !util::is_utf8(*link)) return {};  // launch arguments are bytes; only text is a link
  return {*link};
}

void Host::on_deep_link(std::function<void(Host&, const std::string&)> listener) {
  std::lock_guard lock(m_deep_link_mutex);
  m_deep_link_listeners.push_back(std::move(listener));
}

void Host::handle_deep_link_args(const std::vector<std::string>& args) {
  const std::string* link = link_argument(args, m_settings.deep_link_schemes);
  if (!link) return;
  if (!util::is_utf8(*link)) {
    // Not the link itself: it may carry a sign-in code.
    std::fprintf(stderr, "deep link ignored: it is not valid UTF-8\n");
    return;
  }
  std::string payload = util::Json(std::vector<std::string>{*link}).dump();
  std::vector<std::function<void(Host&, const std::string&)>> listeners;
  {
    std::lock_guard lock(m_deep_link_mutex);
    listeners = m_deep_link_listeners;
  }
  for (auto& l : listeners) l(*this, payload);
}

}  // namespace host
