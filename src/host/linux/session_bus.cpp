/*
 * Finds the address of a session bus that is already there, from the environment variable first
 * and the socket in the runtime folder second, and opens a connection of its own to it.
 */
#include "host/linux/session_bus.h"

#include <sys/stat.h>

#include <string>

namespace host::linux_host {
namespace {

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

util::Result<GDBusConnection*> running_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string addr = address ? address : "";
  if (addr.empty()) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // A missing bus is a null success; only a failed connection gives an error.
    if (!runtime || !*runtime) return nullptr;
    std::string socket = std::string(runtime) + "/bus";
    if (!is_socket(socket)) return nullptr;
    // Characters special in a D-Bus address are escaped: a space in the folder's name becomes %20.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    addr = std::string("unix:path=") + escaped;
    g_free(escaped);
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "unknown error";
    g_clear_error(&err);
    return util::fail(std::move(why));
  }
  return bus;
}

}  // namespace host::linux_host
