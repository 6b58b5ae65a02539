#pragma once
// The desktop portal on the session bus: a connection of our own, a thread whose main context
// receives the portal's signals, and the Request/Response exchange that most portal methods use.
// Signals are taken only from the portal's current owner (its unique name), never from the
// well-known name alone, so that no other peer on the bus can answer in its place.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/result.h"

namespace host::portal {

inline constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* object_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* screenshot_interface = "org.freedesktop.portal.Screenshot";
inline constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";

// A Request's Response: 0 success, 1 cancelled by the user, 2 ended otherwise.
struct Reply {
  std::uint32_t code = 2;
  GVariant* results = nullptr;  // a{sv}, owned
  Reply() = default;
  Reply(Reply&& o) noexcept : code(o.code), results(std::exchange(o.results, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept {
    std::swap(code, o.code);
    std::swap(results, o.results);
    return *this;
  }
  ~Reply() {
    if (results) g_variant_unref(results);
  }
  // A string (or object path) result, empty when absent.
  std::string text(const char* key) const;
};

// Builds a method's parameters around the handle token the exchange chose (floating reference).
using Parameters = std::function<GVariant*(const std::string& token)>;

class Portal : public std::enable_shared_from_this<Portal> {
 public:
  // A connection of its own to the session bus, or why there is none.
  static util::Result<std::shared_ptr<Portal>> connect();
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Whether the portal serves `interface` (its "version" property can be read). Starts the
  // portal where the bus activates it.
  bool offers(const char* interface);

  // Calls `method` and waits up to `timeout` for its Response.
  util::Result<Reply> request(const char* interface, const char* method, const Parameters& parameters,
                              std::chrono::milliseconds timeout);
  // Calls `method` and hands its Response to `done` later, on the portal's thread.
  util::Result<void> request_async(const char* interface, const char* method, const Parameters& parameters,
                                   std::function<void(Reply)> done);

  // Signals `member` of `interface` on the portal's object, from the portal's current owner, to
  // `handler` on the portal's thread. Returns the subscription's id (0 when there is no owner).
  guint subscribe(const char* interface, const char* member, std::function<void(GVariant* parameters)> handler);
  void unsubscribe(guint id);

  // Runs `job` on the portal's thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> job);

  // A method call without a Request; the reply or the bus's error text.
  util::Result<GVariant*> call(const char* path, const char* interface, const char* method, GVariant* parameters,
                               const GVariantType* reply_type, int timeout_ms = 25000);

  // A fresh handle token, and the object path of the Request or Session it names.
  std::string token();
  std::string path_for(const char* kind, const std::string& token) const;

  GDBusConnection* connection() const { return m_bus; }

 private:
  Portal(GDBusConnection* bus);
  // The portal's unique name; starts it through the bus when it is not running.
  util::Result<std::string> owner();
  // Listens for the Response, then calls; `pending` is the Request's state, to stop listening.
  util::Result<void> send(const char* interface, const char* method, const Parameters& parameters,
                          std::function<void(Reply)> done, std::shared_ptr<void>& pending);
  void on_thread(std::function<void()> job);  // runs `job` on the portal's thread and waits for it

  GDBusConnection* m_bus = nullptr;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
  std::atomic<unsigned> m_tokens{0};
};

}  // namespace host::portal
