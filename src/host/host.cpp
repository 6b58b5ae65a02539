// The platform-neutral parts of the host: one-shot answers, the bridge's dispatch, deep links,
// window-state file, configuration folder and the page-side bridge script.
#include "host/host.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/bridge.h"
#include "util/url.h"

namespace host {

// ---- Resolver / Responder ----------------------------------------------------------------------

struct Resolver::State {
  std::atomic<bool> done{false};
  Send send;
};

Resolver::Resolver(Send send) : m_state(std::make_shared<State>()) { m_state->send = std::move(send); }

void Resolver::settle(bool ok, util::Json value) const {
  if (!m_state || m_state->done.exchange(true)) return;
  if (m_state->send) m_state->send(ok, std::move(value));
}

bool Resolver::settled() const { return !m_state || m_state->done.load(); }

struct Responder::State {
  std::atomic<bool> done{false};
  Send send;
  ~State() {
    // Nobody answered: fail the request rather than leave the page waiting.
    if (!done.exchange(true) && send) send(SchemeResponse{500, {{"Content-Type", "text/plain"}}, "No answer"});
  }
};

Responder::Responder(Send send) : m_state(std::make_shared<State>()) { m_state->send = std::move(send); }

void Responder::respond(SchemeResponse response) const {
  if (!m_state || m_state->done.exchange(true)) return;
  if (m_state->send) m_state->send(std::move(response));
}

// ---- Dispatch ----------------------------------------------------------------------------------

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

void Host::dispatch(Invoke call) {
  if (!m_permission || !m_permission(call.command, call.window, call.page_url)) {
    call.resolver.reject(not_allowed_text(call.command));
    return;
  }
  bool handled = call.command.starts_with("plugin:") ? host_command(call)
                                                      : (m_invoke && m_invoke(*this, call));
  if (!handled) call.resolver.reject(not_found_text(call.command));
}

bool Host::host_command(Invoke& call) {
  Window* w = window(call.window);
  if (!w) return false;
  if (call.command == "plugin:window|start_dragging") {
    w->start_dragging();
  } else if (call.command == "plugin:window|internal_toggle_maximize") {
    w->toggle_maximize();
  } else {
    return false;
  }
  call.resolver.resolve(nullptr);
  return true;
}

// ---- Deep links --------------------------------------------------------------------------------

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

// ---- Window state ------------------------------------------------------------------------------

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  util::Json j = util::Json::parse(in, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    WindowState s;
    auto num = [&](const char* k, int& dst) {
      auto it = v.find(k);
      if (it != v.end() && it->is_number_integer()) dst = it->get<int>();
    };
    auto flag = [&](const char* k, bool& dst) {
      auto it = v.find(k);
      if (it != v.end() && it->is_boolean()) dst = it->get<bool>();
    };
    num("width", s.width);
    num("height", s.height);
    if (v.contains("x") && v.contains("y") && v["x"].is_number_integer() && v["y"].is_number_integer()) {
      num("x", s.x);
      num("y", s.y);
      s.has_position = true;
    }
    flag("maximized", s.maximized);
    flag("decorated", s.decorated);
    flag("fullscreen", s.fullscreen);
    if (s.width <= 0 || s.height <= 0) continue;  // nothing usable
    out.emplace(label, s);
  }
  return out;
}

util::Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  util::Json j = util::Json::object();
  for (const auto& [label, s] : states) {
    util::Json v = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized},
                    {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
    if (s.has_position) {
      v["x"] = s.x;
      v["y"] = s.y;
    }
    j[label] = std::move(v);
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return util::fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  auto tmp = file;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump();
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return util::fail("cannot write " + tmp.string());
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return util::fail("cannot write " + file.string() + ": " + ec.message());
  }
  return {};
}

// ---- Configuration folder ------------------------------------------------------------------------

util::Result<std::filesystem::path> config_dir_for(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is invalid by the XDG rules and is ignored.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / identifier;
  return util::fail("No home folder");
}

// ---- Bridge script -------------------------------------------------------------------------------

std::string bridge_script() {
  // The page's calls wait in `calls` until the host evaluates settle_script(). Ids carry a random
  // per-page prefix so that a late answer for a previous page settles nothing here.
  return R"JS((function () {
  if (window.__sorvi) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.sorvi;
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 0;
  var calls = new Map();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject("The desktop bridge is not available"); return; }
      var id = page + ":" + (++next);
      var message;
      try {
        message = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) { reject(String(e)); return; }
      calls.set(id, { resolve: resolve, reject: reject });
      try { channel.postMessage(message); } catch (e) { calls.delete(id); reject(String(e)); }
    });
  }
  function settle(id, ok, value) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }
  Object.defineProperty(window, "__sorvi", {
    value: Object.freeze({ invoke: invoke, __settle: settle }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

static std::string js_json(const util::Json& v) {
  // JSON text is a JavaScript expression; invalid UTF-8 from a body becomes U+FFFD, never a throw.
  return v.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::string settle_script(std::string_view id, bool ok, const util::Json& value) {
  return "window.__sorvi&&window.__sorvi.__settle(" + js_json(std::string(id)) + "," +
         (ok ? "true" : "false") + "," + js_json(value) + ");";
}

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  util::Json j = util::Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || !id->is_string() || cmd == j.end() || !cmd->is_string()) return std::nullopt;
  BridgeMessage m{id->get<std::string>(), cmd->get<std::string>(), util::Json::object()};
  auto args = j.find("args");
  if (args != j.end() && !args->is_null()) m.args = *args;
  return m;
}

Resolver eval_resolver(Window& window, std::string id) {
  Window* w = &window;  // windows live until the process ends
  return Resolver([w, id = std::move(id)](bool ok, util::Json value) {
    w->eval(settle_script(id, ok, value));
  });
}

void Host::abort_unmanaged(std::string_view type_name) {
  std::fprintf(stderr, "state not managed for the type %.*s\n", static_cast<int>(type_name.size()), type_name.data());
  std::abort();
}

Window* bring_forward(Host& host, std::string_view label) {
  Window* w = host.window(label);
  if (!w) return nullptr;
  w->unminimize();
  w->show();
  w->set_focus();
  return w;
}

}  // namespace host
