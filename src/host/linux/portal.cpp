/*
 * Speaks to the desktop portal over a bus connection with its own thread, whose main context
 * receives all the signals subscribed here. Method calls block the calling thread, while
 * subscriptions are made on the portal's thread through on_thread(), because GDBus delivers
 * signals to the context of the thread that subscribed. For a Request, send() starts listening at
 * a predicted path, makes the call, and on_response() hands the answer over once. request() waits
 * for that answer; request_async() leaves it to a callback.
 */
#include "host/linux/portal.h"

#include <unistd.h>

#include <future>
#include <mutex>

#include "host/linux/session_bus.h"

namespace host::portal {

namespace {

// Takes over `err` and frees it, so the caller's pointer must not be used afterwards; a null error
// gives the other text.
std::string error_text(GError* err, const char* otherwise) {
  std::string out = err ? err->message : otherwise;
  g_clear_error(&err);
  return out;
}

// One Request in flight: its Response reaches `done` once.
struct Pending {
  std::function<void(Reply)> done;
  std::once_flag fired;
  guint ids[2] = {0, 0};
  GDBusConnection* bus = nullptr;
};

// Runs on the portal's thread. Both of a Request's subscriptions may lead here, and call_once lets
// only the first well-formed Response through.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  // A copy of the shared pointer, since unsubscribing below gives up the references the
  // subscriptions hold while this function still uses the state.
  auto pending = *static_cast<std::shared_ptr<Pending>*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  std::call_once(pending->fired, [&] {
    Reply reply;
    // The "@a{sv}" form returns a new reference, which Reply owns and releases.
    g_variant_get(parameters, "(u@a{sv})", &reply.code, &reply.results);
    for (guint& id : pending->ids)
      if (id) g_dbus_connection_signal_unsubscribe(pending->bus, std::exchange(id, 0));
    if (pending->done) pending->done(std::move(reply));
  });
}

struct Handler {
  std::function<void(GVariant*)> f;
};

}  // namespace

// A value of any other type reads as empty too, just like a missing key.
std::string Reply::text(const char* key) const {
  if (!results) return {};
  GVariant* v = g_variant_lookup_value(results, key, nullptr);
  if (!v) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

util::Result<std::shared_ptr<Portal>> Portal::connect() {
  auto bus = linux_host::running_session_bus();
  if (!bus) return util::fail("no session bus: " + bus.error());
  if (!*bus) return util::fail("no session bus: no address");
  // With exit-on-close set, GIO would end the whole process when the bus connection is lost.
  g_dbus_connection_set_exit_on_close(*bus, FALSE);
  return std::shared_ptr<Portal>(new Portal(*bus));
}

// Returns only once the new thread holds the context, which is what on_thread() tests for. The
// wait also keeps the local promise alive while the thread refers to it.
Portal::Portal(GDBusConnection* bus) : m_bus(bus) {
  m_context = g_main_context_new();
  m_loop = g_main_loop_new(m_context, FALSE);
  std::promise<void> running;
  auto started = running.get_future();
  m_thread = std::thread([this, &running] {
    g_main_context_push_thread_default(m_context);
    // Pushing the context has made this thread its owner, so the callback runs at once, before the
    // loop starts.
    g_main_context_invoke(
        m_context, +[](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
  });
  started.wait();
}

// The thread is joined before the connection, loop and context it uses are released. It must
// therefore run on some other thread than the portal's.
Portal::~Portal() {
  g_main_loop_quit(m_loop);
  if (m_thread.joinable()) m_thread.join();
  g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
  g_object_unref(m_bus);
  g_main_loop_unref(m_loop);
  g_main_context_unref(m_context);
}

// A call from the portal's own thread runs the job directly; queueing it and waiting would block
// the very thread that has to run it.
void Portal::on_thread(std::function<void()> job) {
  if (g_main_context_is_owner(m_context)) {
    job();
    return;
  }
  // The call can live on this stack because the function does not return before the job has
  // finished.
  struct Call {
    std::function<void()> job;
    std::promise<void> done;
  } call{std::move(job), {}};
  auto done = call.done.get_future();
  g_main_context_invoke(
      m_context, +[](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->job();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.wait();
}

// Does not wait. The source owns the copied job and deletes it after its single run, or unrun if
// the context goes first.
void Portal::after(std::chrono::milliseconds delay, std::function<void()> job) {
  GSource* source = g_timeout_source_new(guint(delay.count()));
  g_source_set_callback(
      source,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, m_context);
  g_source_unref(source);
}

// Takes over a floating `parameters`; on success the caller owns the reply and has to unref it.
util::Result<GVariant*> Portal::call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                     const GVariantType* reply_type, int timeout_ms) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(m_bus, bus_name, path, interface, method, parameters, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (!reply) {
    // Drops GDBus's "GDBus.Error:name:" prefix so that only the portal's own message remains.
    if (err) g_dbus_error_strip_remote_error(err);
    return util::fail(error_text(err, "no reply"));
  }
  return reply;
}

// Any failure counts as not offered, a timeout included.
bool Portal::offers(const char* interface) {
  auto reply = call(object_path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"),
                    G_VARIANT_TYPE("(v)"));
  if (!reply) return false;
  g_variant_unref(*reply);
  return true;
}

// Asks the bus who holds the name, and only if nobody does pings the portal to have it started and
// asks again. This can block for several call timeouts in a row.
util::Result<std::string> Portal::owner() {
  auto ask = [&]() -> util::Result<std::string> {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
    if (!reply) {
      if (err) g_dbus_error_strip_remote_error(err);
      return util::fail(error_text(err, "no owner"));
    }
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string out = name;
    g_variant_unref(reply);
    return out;
  };
  if (auto name = ask()) return name;
  // Not running (it may have ended since): a call by its well-known name has the bus start it.
  GError* err = nullptr;
  GVariant* pong = g_dbus_connection_call_sync(m_bus, bus_name, object_path, "org.freedesktop.DBus.Peer", "Ping",
                                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
  if (!pong) {
    if (err) g_dbus_error_strip_remote_error(err);
    return util::fail("the desktop portal is not running: " + error_text(err, "no owner"));
  }
  g_variant_unref(pong);
  auto name = ask();
  if (!name) return util::fail("the desktop portal is not running: " + name.error());
  return name;
}

// The process id and a counter that starts at 1 make the token: process 4242 ends its first one in
// "4242_1". The counter is atomic, so threads may ask at the same time.
std::string Portal::token() { return "sorvi" + std::to_string(getpid()) + "_" + std::to_string(++m_tokens); }

// Follows the portal's rule for handle paths: the sender ":1.42" becomes "1_42", so a request ends
// in "/request/1_42/" and the token.
std::string Portal::path_for(const char* kind, const std::string& token) const {
  std::string sender = g_dbus_connection_get_unique_name(m_bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(object_path) + "/" + kind + "/" + sender + "/" + token;
}

// The subscription is bound to the unique name the portal holds at this moment. The handler is
// freed by GDBus once the subscription has gone.
guint Portal::subscribe(const char* interface, const char* member, std::function<void(GVariant*)> handler) {
  auto from = owner();
  if (!from) return 0;
  guint id = 0;
  on_thread([&] {
    id = g_dbus_connection_signal_subscribe(
        m_bus, from->c_str(), interface, member, object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer p) { static_cast<Handler*>(p)->f(parameters); },
        new Handler{std::move(handler)}, +[](gpointer p) { delete static_cast<Handler*>(p); });
  });
  return id;
}

void Portal::unsubscribe(guint id) {
  if (id) on_thread([&] { g_dbus_connection_signal_unsubscribe(m_bus, id); });
}

util::Result<void> Portal::request_async(const char* interface, const char* method, const Parameters& parameters,
                                         std::function<void(Reply)> done) {
  // Dropping this reference is fine: the subscriptions hold their own until the Response arrives.
  std::shared_ptr<void> pending;
  return send(interface, method, parameters, std::move(done), pending);
}

// On success up to two subscriptions are open, at the predicted path and at the returned one if it
// differs; `state` lets the caller end them early.
util::Result<void> Portal::send(const char* interface, const char* method, const Parameters& parameters,
                                std::function<void(Reply)> done, std::shared_ptr<void>& state) {
  auto from = owner();
  if (!from) return util::fail(from.error());
  std::string token = this->token();
  std::string predicted = path_for("request", token);
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  pending->bus = m_bus;
  state = pending;
  auto listen = [&](const std::string& path, guint& id) {
    on_thread([&] {
      id = g_dbus_connection_signal_subscribe(
          m_bus, from->c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_response, new std::shared_ptr<Pending>(pending),
          +[](gpointer p) { delete static_cast<std::shared_ptr<Pending>*>(p); });
    });
  };
  // Listening before the call: the Response may come before the call's own reply.
  listen(predicted, pending->ids[0]);
  auto reply = call(object_path, interface, method, parameters(token), G_VARIANT_TYPE("(o)"));
  if (!reply) {
    // The call failed, so no Response will come and the early subscription is removed.
    unsubscribe(std::exchange(pending->ids[0], 0));
    return util::fail(reply.error());
  }
  const gchar* handle = nullptr;
  g_variant_get(*reply, "(&o)", &handle);
  // Portals older than the handle tokens make a path of their own.
  if (predicted != handle) listen(handle, pending->ids[1]);
  // `handle` points into the reply, so the reply is released only after its last use.
  g_variant_unref(*reply);
  return {};
}

// Must not be called on the portal's thread: the wait would keep that thread from delivering the
// Response, and the request would time out.
util::Result<Reply> Portal::request(const char* interface, const char* method, const Parameters& parameters,
                                    std::chrono::milliseconds timeout) {
  // Shared with the callback, so the promise still exists if a Response arrives just as the wait
  // gives up.
  auto answer = std::make_shared<std::promise<Reply>>();
  auto future = answer->get_future();
  std::shared_ptr<void> pending;
  auto sent = send(interface, method, parameters, [answer](Reply r) { answer->set_value(std::move(r)); }, pending);
  if (!sent) return util::fail(sent.error());
  if (future.wait_for(timeout) != std::future_status::ready) {
    // No Response will be waited for any more: stop listening for it.
    auto* p = static_cast<Pending*>(pending.get());
    // Done on the portal's thread, where on_response() also clears the ids, so the two cannot
    // interleave and an id is removed only once.
    on_thread([&] {
      for (guint& id : p->ids)
        if (id) g_dbus_connection_signal_unsubscribe(m_bus, std::exchange(id, 0));
    });
    return util::fail("the desktop portal did not answer");
  }
  return future.get();
}

}  // namespace host::portal
