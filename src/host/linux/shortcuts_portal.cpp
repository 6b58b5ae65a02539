// The capture shortcut on Wayland through the desktop portal's GlobalShortcuts interface: a
// session holds the one shortcut, bound with the accelerator as its preferred trigger; the
// portal's Activated and Deactivated signals are the key's presses and releases. Unregistering
// closes the session a moment later, so that the page's re-registering of the same shortcut on
// every load does not make the desktop ask the user again.
#include <cstdio>
#include <mutex>
#include <optional>

#include "host/linux/backends.h"

namespace host {

namespace {

using namespace std::chrono_literals;

constexpr const char* shortcut_id = "capture";
constexpr auto release_delay = 250ms;

// Callbacks given to the portal hold weak pointers and a path or generation number, since they may
// run after the object or the session they were made for is gone. m_op puts registrations and
// unregistrations in order, m_mutex guards the fields for short moments, and the two are taken in
// that order.
class PortalShortcuts : public Shortcuts, public std::enable_shared_from_this<PortalShortcuts> {
 public:
  explicit PortalShortcuts(std::shared_ptr<portal::Portal> portal) : m_portal(std::move(portal)) {}
  ~PortalShortcuts() override { close_session(); }

  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
  }

  util::Result<void> register_shortcut(const Accelerator& a) override {
    auto trigger = portal_trigger(a);
    if (!trigger) return util::fail("the key " + a.key + " has no name the desktop portal knows");
    std::lock_guard op(m_op);
    {
      std::lock_guard lock(m_mutex);
      // A new generation makes a delayed close from an earlier unregister_all void. If that call
      // left the counter at 5 and this one makes it 6, the timer still holds 5 and returns without
      // closing.
      ++m_generation;
      m_wanted = a;
      if (!m_session.empty() && m_bound == a) return {};  // still bound: nothing to ask again
    }
    // A session is kept for one accelerator, so a different one needs a new session. This also
    // drops the signal subscriptions of the old one.
    close_session();
    auto session = create_session();
    if (!session) return util::fail(session.error());
    // A weak pointer, because a strong one in the subscriptions would keep this object alive
    // through its own portal and the destructor would not run.
    auto self = weak_from_this();
    guint ids[2] = {0, 0};
    // Subscribed before BindShortcuts is sent, so that no press after the binding is missed. Index
    // 0 is Deactivated and index 1 is Activated, which is how the lambda knows a press from a
    // release.
    for (int pressed = 0; pressed < 2; ++pressed)
      ids[pressed] = m_portal->subscribe(portal::shortcuts_interface, pressed ? "Activated" : "Deactivated",
                                         [self, pressed](GVariant* parameters) {
                                           if (auto me = self.lock()) me->on_signal(parameters, pressed == 1);
                                         });
    {
      // The session is stored before the bind request goes out: on_signal drops signals whose
      // session is not m_session, and the reply below compares its path with it.
      std::lock_guard lock(m_mutex);
      m_session = *session;
      m_bound = a;
      m_signals[0] = ids[0];
      m_signals[1] = ids[1];
    }
    // Copies for the lambdas. The reply may come after this method has returned, so its lambda
    // captures the path by value.
    std::string path = *session;
    std::string text = *trigger;
    auto bound = m_portal->request_async(
        portal::shortcuts_interface, "BindShortcuts",
        [&](const std::string& token) {
          // The builders nest: details goes into the one shortcut entry, which goes into the
          // array. Each g_variant_new or add that takes a builder's address also ends that
          // builder, so none is cleared here.
          GVariantBuilder shortcuts, details, options;
          g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string("Take Screenshot"));
          g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(text.c_str()));
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id, &details);
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(oa(sa{sv})sa{sv})", path.c_str(), &shortcuts, "", &options);
        },
        [self, path](portal::Reply reply) {
          // Code 0 is success, and the state was already stored as bound before the request, so
          // nothing is left to do.
          if (reply.code == 0) return;
          auto me = self.lock();
          // A late refusal of an earlier session must not close the one that has replaced it,
          // hence the comparison of paths.
          if (!me || me->session() != path) return;
          std::fprintf(stderr, "the screenshot shortcut is off: the desktop did not bind it\n");
          me->close_session();
        });
    // The request could not be sent, so no reply will clean up. Without this close, m_bound would
    // still match and the next registration of the same key would report success at once.
    if (!bound) {
      close_session();
      return util::fail(bound.error());
    }
    return {};
  }

  util::Result<void> unregister_all() override {
    std::lock_guard op(m_op);
    unsigned generation;
    {
      std::lock_guard lock(m_mutex);
      // Clearing m_wanted silences the shortcut at once, although the desktop keeps it bound until
      // the delayed close.
      m_wanted.reset();
      generation = ++m_generation;
      if (m_session.empty()) return {};
    }
    auto self = weak_from_this();
    // The timer carries the generation of this call. Register, unregister and register again
    // within 250 ms finds m_bound equal and returns early, and the timer then sees a newer number.
    m_portal->after(release_delay, [self, generation] {
      auto me = self.lock();
      if (!me) return;
      {
        std::lock_guard lock(me->m_mutex);
        if (me->m_generation != generation) return;  // registered again meanwhile
      }
      me->close_session();
    });
    return {};
  }

 private:
  std::string session() {
    std::lock_guard lock(m_mutex);
    return m_session;
  }

  // Blocks for up to 25 seconds for the portal's answer, so callers hold m_op but not m_mutex,
  // which on_signal needs on its way to the handler.
  util::Result<std::string> create_session() {
    std::string session_token = m_portal->token();
    auto reply = m_portal->request(
        portal::shortcuts_interface, "CreateSession",
        [&](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        25s);
    if (!reply) return util::fail(reply.error());
    if (reply->code != 0) return util::fail("the desktop refused a shortcut session");
    std::string handle = reply->text("session_handle");
    // The handle later goes into a GVariant as type "o", which accepts only a valid object path,
    // so a malformed one is turned into an error here.
    if (handle.empty() || !g_variant_is_object_path(handle.c_str()))
      return util::fail("the desktop portal gave no shortcut session");
    return handle;
  }

  // Ends the session (the portal releases its shortcuts); safe on any thread.
  void close_session() {
    std::string path;
    guint ids[2];
    {
      // The fields are taken out in one step under the lock. When two threads close at once, the
      // second finds an empty path and sends no second Close.
      std::lock_guard lock(m_mutex);
      path = std::exchange(m_session, {});
      ids[0] = std::exchange(m_signals[0], 0);
      ids[1] = std::exchange(m_signals[1], 0);
      m_bound.reset();
    }
    for (guint id : ids) m_portal->unsubscribe(id);
    if (path.empty()) return;
    // Sent without a callback: nobody waits for the answer, and a failure to close is not
    // reported.
    g_dbus_connection_call(m_portal->connection(), portal::bus_name, path.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void on_signal(GVariant* parameters, bool pressed) {
    // g_variant_get needs a value that matches its format string, so a signal of another shape is
    // dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // The & in the format borrows the strings from parameters; they are not freed here and are
    // valid only during this call.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    ShortcutHandler handler;
    Accelerator accelerator;
    {
      std::lock_guard lock(m_mutex);
      // Only our session's shortcut, and none while paused.
      if (m_session != session || std::string_view(id) != shortcut_id || !m_wanted) return;
      // Handler and accelerator are copied so that the call happens without m_mutex. A handler
      // that calls set_handler would otherwise lock the same mutex twice.
      handler = m_handler;
      accelerator = *m_wanted;
    }
    if (handler) handler(accelerator, pressed ? KeyState::pressed : KeyState::released);
  }

  std::shared_ptr<portal::Portal> m_portal;
  std::mutex m_op;     // one registration at a time; never taken on the portal's thread
  std::mutex m_mutex;  // the fields below; never held while waiting for the portal
  ShortcutHandler m_handler;
  std::string m_session;
  std::optional<Accelerator> m_bound;
  std::optional<Accelerator> m_wanted;
  unsigned m_generation = 0;
  guint m_signals[2] = {0, 0};
};

// Stands in where no shortcut service works: a registration fails with the stored reason, while
// unregistering succeeds because nothing can be registered.
class UnavailableShortcuts : public Shortcuts {
 public:
  explicit UnavailableShortcuts(std::string why) : m_why(std::move(why)) {}
  void set_handler(ShortcutHandler) override {}
  util::Result<void> register_shortcut(const Accelerator&) override { return util::fail(m_why); }
  util::Result<void> unregister_all() override { return {}; }
  bool available() override { return false; }

 private:
  std::string m_why;
};

}  // namespace

std::shared_ptr<Shortcuts> make_portal_shortcuts(std::shared_ptr<portal::Portal> portal) {
  // The object must be owned by a shared_ptr: otherwise weak_from_this gives an empty pointer and
  // signals, timers and replies would do nothing.
  return std::make_shared<PortalShortcuts>(std::move(portal));
}

std::shared_ptr<Shortcuts> make_unavailable_shortcuts(std::string why) {
  return std::make_shared<UnavailableShortcuts>(std::move(why));
}

PortalOffer probe_portal(portal::Portal* portal) {
  if (!portal) return {};
  return {portal->offers(portal::screenshot_interface), portal->offers(portal::shortcuts_interface)};
}

}  // namespace host
