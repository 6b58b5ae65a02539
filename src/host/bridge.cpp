// The platform-neutral half of the command bridge: one-shot answers, dispatch of the page's calls,
// and the page-side bridge and settle scripts.
#include "host/bridge.h"

#include <atomic>

#include "host/host.h"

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

// ---- Bridge script -------------------------------------------------------------------------------

std::string bridge_script() {
  // The page's side, in the top frame's own world. The page's calls wait in `calls` until their
  // answer comes back. Ids carry a random per-page prefix so that a late answer for a previous
  // page settles nothing here. A call travels to the bridge world as one synchronous DOM event on
  // this document, which only scripts of this page can dispatch; the bridge world takes it by
  // cancelling the event, and hands the answer back as another event on this document.
  return R"JS((function () {
  if (window.__sorvi) return;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var stop = Event.prototype.stopImmediatePropagation;
  var Custom = CustomEvent;
  var init = CustomEvent.prototype.initCustomEvent;
  var parse = JSON.parse;
  var name = ")JS" + std::string(bridge_event) + R"JS(";
  var spare = null;
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 0;
  var calls = new Map();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = page + ":" + (++next);
      var message;
      try {
        message = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) { reject(String(e)); return; }
      calls.set(id, { resolve: resolve, reject: reject });
      var taken = false;
      try {
        // One event object for every call, filled afresh (a call made while it is being
        // dispatched gets one of its own).
        var event = spare;
        spare = null;
        if (!event) event = new Custom(name, { cancelable: true });
        init.call(event, name, false, true, message);
        taken = !dispatch.call(doc, event);
        spare = event;
      } catch (e) { calls.delete(id); reject(String(e)); return; }
      if (!taken) { calls.delete(id); reject(")JS" + std::string(bridge_unavailable_text) + R"JS("); }
    });
  }
  function settle(id, ok, value) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }
  // Registered before any page script runs, so it sees each answer first and keeps it to itself.
  listen.call(doc, ")JS" + std::string(bridge_answer_event) + R"JS(", function (e) {
    if (e.target !== doc || typeof e.detail !== "string") return;
    stop.call(e);
    var answer;
    try { answer = parse(e.detail); } catch (x) { return; }
    if (answer && typeof answer.id === "string") settle(answer.id, answer.ok === true, answer.value);
  }, true);
  Object.defineProperty(window, "__sorvi", {
    value: Object.freeze({ invoke: invoke }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

std::string bridge_world_script() {
  // The bridge world's side, in the top frame only: the one script that sees the message channel.
  // It takes call events of its own document and nothing else (no window messages at all), and
  // gives each call's answer back to the page as an event. Answers come as the reply's message
  // text: a reply value would go through the script engine on the host's side, which costs more
  // than the rest of a short command.
  return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.)JS" + std::string(bridge_channel) + R"JS(;
  if (!channel || window.top !== window) return;
  var doc = document;
  var name = ")JS" + std::string(bridge_answer_event) + R"JS(";
  var spare = null;
  function deliver(text) {
    var event = spare;
    spare = null;
    if (!event) event = new CustomEvent(name);
    event.initCustomEvent(name, false, false, text);
    doc.dispatchEvent(event);
    spare = event;
  }
  // A call the host could not take: refused with the host's text.
  function refuse(message, text) {
    var id;
    try { id = JSON.parse(message).id; } catch (x) { return; }
    if (typeof id === "string") deliver(JSON.stringify({ id: id, ok: false, value: text }));
  }
  doc.addEventListener(")JS" + std::string(bridge_event) + R"JS(", function (e) {
    if (e.target !== doc || typeof e.detail !== "string") return;
    e.stopImmediatePropagation();
    e.preventDefault();
    var message = e.detail;
    channel.postMessage(message).then(function () {
      refuse(message, ")JS" + std::string(bridge_unavailable_text) + R"JS(");
    }, function (reply) {
      var text = typeof reply === "string" ? reply : String(reply && reply.message);
      if (text.slice(0, 7) === '{"id":"') deliver(text); else refuse(message, text);
    });
  }, true);
})();)JS";
}

static std::string js_json(const util::Json& v) {
  // Invalid UTF-8 from a body becomes U+FFFD, never a throw.
  return v.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::string answer_text(std::string_view id, bool ok, const util::Json& value) {
  return "{\"id\":" + js_json(std::string(id)) + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" +
         js_json(value) + "}";
}

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  util::Json j = util::Json::parse(text, nullptr, false);
  // A page's text cut inside an emoji holds half a surrogate pair: read as U+FFFD, not refused.
  if (j.is_discarded() && text.find("\\u") != std::string_view::npos)
    j = util::Json::parse(util::without_lone_surrogates(text), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || !id->is_string() || cmd == j.end() || !cmd->is_string()) return std::nullopt;
  BridgeMessage m{id->get<std::string>(), cmd->get<std::string>(), util::Json::object()};
  auto args = j.find("args");
  if (args != j.end() && !args->is_null()) m.args = *args;
  return m;
}

}  // namespace host
