#include "shell/login.h"

#include <cstdio>

#include "util/encoding.h"

namespace login {
namespace {

Service& service(host::Host& host) { return host.state<Service>("login::Service"); }

}  // namespace

util::Result<void> plugin(host::Host& host) {
  auto autostart = host.try_state<host::Autostart>();
  if (!autostart) return util::fail("this desktop has no start-at-login service");
  auto s = std::make_shared<Service>(Service{autostart, {host.settings().product_name, {std::string(argument)}}});
  host.manage(s);
  return {};
}

bool at_login(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == argument) return true;
  return false;
}

bool is_settled(std::string_view path, const std::vector<std::string>& unsettled) {
  if (!util::is_utf8(path)) return false;
  for (std::string_view folder : unsettled) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty()) continue;
    if (folder == "/") return false;
    if (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/') return false;
  }
  return true;
}

std::optional<std::string> settled_program(host::Host& host) {
  // Asked by the library's information command too, which may run before the setup step.
  auto s = host.try_state<Service>();
  if (!s) return std::nullopt;
  auto program = s->autostart->program();
  if (!program || !is_settled(*program, s->autostart->unsettled_folders())) return std::nullopt;
  return *program;
}

bool first_launch(host::Host& host) {
  if (!settled_program(host)) return false;
  auto& s = service(host);
  if (auto r = s.autostart->enable(s.entry); !r) std::fprintf(stderr, "open at login stays off: %s\n", r.error().c_str());
  return true;
}

util::Result<void> set(host::Host& host, bool on) {
  auto& s = service(host);
  return on ? s.autostart->enable(s.entry) : s.autostart->disable(s.entry);
}

bool enabled(host::Host& host) {
  auto& s = service(host);
  auto on = s.autostart->enabled(s.entry);
  return on && *on;
}

}  // namespace login
