#include "shell/menu.h"

#include "capture/capture.h"
#include "host/tray.h"
#include "shell/tray.h"
#include "updates/updates.h"
#include "util/json.h"

namespace menu {
namespace {

// Brings the window forward and runs `script` in its page; nothing without a main window.
void run_script(host::Host& host, std::string script) {
  if (host::Window* w = tray::bring_forward(host)) w->eval(std::move(script));
}

}  // namespace

std::string navigation_script(std::string_view path) {
  // A JSON string is a double-quoted JavaScript string literal.
  std::string literal = util::Json(std::string(path)).dump(-1, ' ', false, util::Json::error_handler_t::replace);
  return "history.pushState(null, '', " + literal + "); dispatchEvent(new PopStateEvent('popstate'));";
}

void handle(host::Host& host, std::string_view id) {
  if (id == "back") run_script(host, "history.back();");
  else if (id == "forward") run_script(host, "history.forward();");
  else if (id == "reload") run_script(host, "location.reload();");
  else if (id == "add-ref") run_script(host, "dispatchEvent(new Event('sorvi:add'));");
  else if (id == "settings") run_script(host, navigation_script("/settings"));
  else if (id == "feedback") run_script(host, navigation_script("/requests"));
  else if (id == "changelog") run_script(host, navigation_script("/changelog"));
  else if (id == "check-updates") {
    updates::check_now(host);
  } else if (id == "take-screenshot") {
    capture::start_after(host, std::chrono::nanoseconds(0));
  }
}

void listen(host::Host& host) {
  auto events = host.try_state<host::MenuEvents>();
  if (!events) {
    events = std::make_shared<host::MenuEvents>();
    host.manage(events);
  }
  events->listen([&host](const std::string& id) { handle(host, id); });
}

void emit(host::Host& host, const std::string& id) {
  if (auto events = host.try_state<host::MenuEvents>()) events->emit(id);
}

}  // namespace menu
