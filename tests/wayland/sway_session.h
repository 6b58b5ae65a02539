#pragma once
// A real headless sway session for the tests: a private session bus (with service activation, so
// the bus can start the desktop portal again), the compositor with no input devices, pipewire,
// wireplumber, the wlr and the main desktop portal, a virtual pointer, and the program itself.
// sway runs headless only as an unprivileged user: as root the session runs as the test user that
// scripts/setup-test.sh creates. Everything started is ended when the session ends.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace wayland {

using namespace std::chrono_literals;

// Whether a session can be started here, and if not, why.
struct Availability {
  bool available = false;
  std::string why;
};
Availability availability();

struct Output {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // layout (logical) pixels
  double scale = 1;
};

class SwaySession {
 public:
  SwaySession();  // check ok() afterwards; a failed start says why in error()
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  const std::string& bus_address() const { return m_bus_address; }
  const std::filesystem::path& home() const { return m_home; }
  GDBusConnection* bus() const { return m_bus; }

  // A sway command (swaymsg); its reply's JSON.
  util::Json sway(const std::string& command);
  util::Json tree();
  std::vector<Output> outputs();
  // Visible windows titled `title`: the output each is on.
  std::vector<std::string> visible(const std::string& title);
  bool wait_visible(const std::string& title, std::size_t count, std::chrono::milliseconds timeout = 20s);
  // Windows titled `title` anywhere in the tree, shown or not.
  std::size_t windows(const std::string& title) { return ids(title).size(); }
  // Their containers' ids.
  std::vector<long> ids(const std::string& title);

  // The virtual pointer: absolute moves in layout pixels, the left and right buttons.
  bool move(int x, int y);
  bool click(int x, int y);
  bool drag(int x0, int y0, int x1, int y1);
  bool right_click(int x, int y);
  // Keys through a virtual keyboard (wtype), e.g. "Escape".
  bool key(const std::string& name);

  // The portal's screenshots fail from now on (a grim that exits 1 on the portal's PATH), or work.
  void fail_screenshots(bool fail);
  // Ends the desktop portal (the main one, not its wlr back end).
  bool kill_portal();

  // Starts `argv` as the session's user in its environment, with `extra` variables; its standard
  // error goes to `stderr_file`. Returns its pid.
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {},
              const std::filesystem::path& stderr_file = {}, int stdin_fd = -1, int stdout_fd = -1);
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  // `path` where the session's user can run it: the build's own file, or (when the build lies in a
  // folder that user cannot enter, such as root's home) a copy with its "-window.so" beside it.
  std::string runnable(const std::string& path);

 private:
  bool start_session();
  std::optional<std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s);
  bool pointer(const std::string& command);

  std::string m_error;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  int m_lock = -1;
  std::filesystem::path m_dir, m_run, m_home;
  std::string m_bus_address, m_wayland, m_swaysock;
  GDBusConnection* m_bus = nullptr;
  std::vector<pid_t> m_pids;
  pid_t m_portal = -1;
  int m_pointer_in = -1, m_pointer_out = -1;
  std::string m_pointer_buffer;
  int m_width = 0, m_height = 0;  // the layout's size, for absolute moves
};

}  // namespace wayland
