/*
 * Hands an address to xdg-open, or to GIO's default handler when no xdg-open is on the PATH, and
 * shows a file through the file manager's D-Bus call or else by opening its folder. reveal() ends
 * in open_with_system() whenever that call gives no reply. The opener runs as a child process, so
 * success means only that it started; a bad exit is reported later from the main loop.
 */
#include "host/linux/opener.h"

#include "host/linux/session_bus.h"

#include <gio/gio.h>

#include <cstdio>

namespace host::linux_host {

util::Result<void> open_with_system(const std::string& target) {
  // An argument vector, never a shell line; an option-like text is no address.
  if (target.empty() || target[0] == '-') return util::fail("not an address: " + target);
  auto failed = [&target](const std::string& why) {
    std::string text = "cannot open " + target + ": " + why;
    std::fprintf(stderr, "%s\n", text.c_str());
    return util::fail(std::move(text));
  };
  if (gchar* opener = g_find_program_in_path("xdg-open")) {
    const gchar* argv[] = {opener, target.c_str(), nullptr};
    GError* err = nullptr;
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status to the child watch below; without it GLib
    // would reap the child itself.
    gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                                &pid, &err);
    g_free(opener);
    if (ok) {
      // The watch runs from the default main context after this function has returned, so it gets
      // its own heap copy of the target and deletes it there.
      g_child_watch_add(
          pid,
          +[](GPid child, gint status, gpointer what) {
            auto* text = static_cast<std::string*>(what);
            GError* exit_error = nullptr;
            if (!g_spawn_check_wait_status(status, &exit_error)) {
              std::fprintf(stderr, "cannot open %s: xdg-open: %s\n", text->c_str(), exit_error->message);
              g_clear_error(&exit_error);
            }
            g_spawn_close_pid(child);
            delete text;
          },
          new std::string(target));
      return {};
    }
    std::string why = err ? err->message : "spawn failed";
    g_clear_error(&err);
    return failed("xdg-open: " + why);
  }
  // Reached only when no xdg-open is found; one that fails to start is reported above and not
  // retried here.
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) return {};
  std::string why = err ? err->message : "no handler";
  g_clear_error(&err);
  return failed("no xdg-open, and " + why);
}

util::Result<void> reveal(const std::filesystem::path& file) {
  if (!file.is_absolute()) return util::fail("not an absolute path: " + file.string());
  // The file manager's own "show this item" call where a session bus offers it.
  auto running = running_session_bus();
  if (GDBusConnection* bus = running ? *running : nullptr) {
    GVariant* reply = nullptr;
    if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr)) {
      const gchar* uris[] = {uri, nullptr};
      // Only a file manager already on the bus is asked, for at most three seconds; a null reply,
      // whatever its cause, leads on to the folder.
      reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000,
          nullptr, nullptr);
      g_free(uri);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  gchar* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  if (!folder_uri) return util::fail("cannot name the folder of " + file.string());
  std::string folder = folder_uri;
  g_free(folder_uri);
  return open_with_system(folder);
}

}  // namespace host::linux_host
