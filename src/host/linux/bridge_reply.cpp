// The bridge's reply path: each page call is answered once, on the UI thread.
//
// A call's answer may come from the UI thread itself or from a worker. Right after a call is
// dispatched, the UI thread may wait a little for it (wait_for_answer), so that a short command on
// a worker answers without a main-loop turn. The pending reply's `state` settles who sends it:
//   waiting  nobody watches: a worker that answers swaps in done and queues the answer to the UI
//            thread.
//   watched  the UI thread spins for at most answer_wait: a worker that answers swaps in done and
//            leaves the sending to the spinning thread, which sees done and sends it (behind any job
//            queued before it). When the wait runs out, the UI thread swaps watched back to waiting;
//            if that fails, the answer arrived meanwhile and the UI thread sends it all the same.
//   done     the answer is written and exactly one side has taken its way back.
// An answer given on the UI thread with no job waiting there goes out at once. The UI thread waits
// only for the one call in flight, and not for a command whose last answer took longer than the
// wait (`quick`): with more calls, or a slow command, the wait would hold it up for nothing.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/bridge.h"
#include "host/linux/linux_host.h"
#include "host/linux/window.h"

namespace host::linux_host {
namespace {

// Sends `text` back as the reply's message. The bridge world reads every answer, success or not,
// from this text (a reply value would be serialized through the script engine here first), so the
// engine's error-message channel carries all of them.
void send_reply_text(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

// How long the UI thread waits for an async command's answer before it goes back to its loop.
// Waking a sleeping thread takes 30-50 µs on a desktop, more than a short command takes on a
// worker, and both the worker and the UI thread would otherwise sleep in each call.
constexpr auto answer_wait = std::chrono::microseconds(200);

// One call's reply, taken on the UI thread and given back there: a call whose resolver goes away
// unanswered is refused rather than left waiting.
struct PendingReply {
  enum State : int { waiting, watched, done };  // done: `text` is set and its way back is taken
  LinuxHost& host;
  int& unanswered;                    // the window's, UI thread only
  std::unordered_map<std::string, bool>& quick;
  const std::string command;
  const std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
  WebKitScriptMessageReply* reply;    // UI thread only; null once answered
  std::atomic<int> state{waiting};
  std::string text;                   // the answer, written before `state` leaves waiting or watched

  PendingReply(LinuxHost& h, int& n, std::unordered_map<std::string, bool>& q, std::string c,
               WebKitScriptMessageReply* r)
      : host(h), unanswered(n), quick(q), command(std::move(c)), reply(webkit_script_message_reply_ref(r)) {
    ++unanswered;
  }
  PendingReply(const PendingReply&) = delete;

  void answer() {
    if (!reply) return;
    if (state.load() == done) {
      if (quick.size() >= 64) quick.clear();
      quick[command] = std::chrono::steady_clock::now() - asked < answer_wait;
    }
    --unanswered;
    send_reply_text(reply, text);
    webkit_script_message_reply_unref(std::exchange(reply, nullptr));
  }
  ~PendingReply() {
    if (!reply) return;
    host.run_on_ui([r = reply, &n = unanswered] {
      --n;
      send_reply_text(r, "No answer");
      webkit_script_message_reply_unref(r);
    });
  }
};

Resolver LinuxWindow::reply_resolver(std::shared_ptr<PendingReply> pending, std::string id) {
  return Resolver([this, pending = std::move(pending), id = std::move(id)](bool ok, util::Json value) {
    pending->text = answer_text(id, ok, value);
    // An answer given on the UI thread goes out at once; the UI thread may be waiting for one
    // from a worker (wait_for_answer); any other keeps its place among the jobs queued for the
    // UI thread.
    if (m_host.idle_on_ui()) {
      pending->answer();
      return;
    }
    // Watched: the waiting UI thread takes it. Otherwise nobody watches any more, and it is queued.
    if (pending->state.exchange(PendingReply::done) == PendingReply::watched) return;
    ui([pending] { pending->answer(); });
  });
}

void LinuxWindow::wait_for_answer(const std::shared_ptr<PendingReply>& pending) {
  // Only for the one call in flight, of a command that answered within the wait last time: with
  // more, or a slow command, the wait would hold up the UI thread for nothing.
  if (!pending->reply || m_unanswered != 1) return;
  if (auto q = m_quick.find(pending->command); q != m_quick.end() && !q->second) return;
  int state = PendingReply::waiting;
  if (!pending->state.compare_exchange_strong(state, PendingReply::watched)) return;
  const auto until = pending->asked + answer_wait;
  while (pending->state.load() == PendingReply::watched && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  state = PendingReply::watched;
  if (pending->state.compare_exchange_strong(state, PendingReply::waiting)) return;  // it comes later
  // The answer is here, and nobody queued it; jobs already queued for this thread go first.
  in_order([pending] { pending->answer(); });
}

gboolean LinuxWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  std::optional<BridgeMessage> message;
  if (!w->m_error_shown && jsc_value_is_string(value)) {  // the error page has no bridge
    gchar* text = jsc_value_to_string(value);
    message = parse_bridge_message(text);
    g_free(text);
  }
  if (!message) {
    send_reply_text(reply, std::string(bridge_unavailable_text));
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(w->m_host, w->m_unanswered, w->m_quick, message->command, reply);
  // Who is calling comes from the webview, never from the message.
  const gchar* uri = webkit_web_view_get_uri(w->m_view);
  Invoke call{std::move(message->command), std::move(message->args), w->m_settings.label, uri ? uri : "",
              w->reply_resolver(pending, std::move(message->id))};
  w->m_host.dispatch(std::move(call));
  w->wait_for_answer(pending);
  return TRUE;
}

}  // namespace host::linux_host
