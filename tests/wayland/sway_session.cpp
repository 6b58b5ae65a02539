/*
 * Runs a private headless sway desktop for tests, with its own session bus, portal, audio and
 * video services and virtual pointer. The constructor takes a machine-wide lock, builds a
 * temporary folder and calls start_session(), which brings the parts up in the order in which they
 * need each other. Programs are started through start(), which gives them the environment from
 * environment(); the runtime folder named in it is also the mark by which the destructor finds the
 * processes to end. Queries go through swaymsg with run(), and input goes as text lines to the
 * pointer helper. A failed start leaves its reason in m_error.
 */
#include "sway_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "harness.h"

namespace wayland {

namespace fs = std::filesystem;

namespace {

constexpr const char* test_user = "sorvi-test";

// A file that cannot be read gives an empty string, which suits logs that do not exist yet and
// processes that end while /proc is being read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// PATH is not consulted: only these two folders count, the second because the portals live there
// and not among the ordinary commands.
bool installed(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/libexec/"})
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  return false;
}

// lchown changes a symbolic link itself and not its target, so nothing outside the tree changes
// owner.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  if (::lchown(root.c_str(), uid, gid) != 0) return;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (::lchown(e.path().c_str(), uid, gid) != 0) return;
}

// Every process whose environment holds `mark`: the session's own, also those the bus started.
std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the folders with purely numeric names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = read_file(entry.path() / "environ");
    // The entries of environ are separated by zero bytes. Each is compared whole, so a mark ending
    // in /run does not match a process whose entry ends in /run2.
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, mark) == 0) {
        out.push_back(pid_t(std::stol(name)));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace

Availability availability() {
  for (const char* p : {"sway", "swaymsg", "xdg-desktop-portal", "xdg-desktop-portal-wlr", "pipewire", "wireplumber",
                        "grim", "wtype", "dbus-daemon"})
    if (!installed(p)) return {false, std::string(p) + " is not installed (scripts/setup-test.sh installs it)"};
  // As root the session is run under the test user, so that account must exist; any other user
  // runs it under their own.
  if (::geteuid() == 0 && !::getpwnam(test_user))
    return {false, std::string("sway runs only as an unprivileged user and there is no user ") + test_user +
                       " (scripts/setup-test.sh creates it)"};
  return {true, {}};
}

// Nothing is thrown on failure: m_error is set and the constructor returns early, so the
// destructor must cope with any field still unset.
SwaySession::SwaySession() {
  if (auto a = availability(); !a.available) {
    m_error = a.why;
    return;
  }
  m_uid = ::geteuid();
  m_gid = ::getegid();
  if (m_uid == 0) {
    // Not null here, because availability() has already refused a root run without this user.
    const passwd* pw = ::getpwnam(test_user);
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
  }
  // The wlr portal always writes /tmp/out.png: one session at a time on this machine.
  m_lock = ::open("/tmp/sorvi-sway-session.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // flock waits until another session lets go. The chmod undoes the umask, so that a run under
  // another user can open the same file. O_CLOEXEC keeps the descriptor out of the started
  // programs, which would otherwise hold the lock beyond the life of this object.
  if (m_lock >= 0) {
    ::fchmod(m_lock, 0666);
    ::flock(m_lock, LOCK_EX);
  }
  struct stat st{};
  if (::stat("/tmp/out.png", &st) == 0 && st.st_uid != m_uid) {
    m_error = "/tmp/out.png belongs to another user: the portal of this session could not write its pictures";
    return;
  }
  // mkdtemp writes the final name over the X characters, so it needs a string of its own that can
  // be changed.
  std::string t = (fs::temp_directory_path() / "sorvi-sway-XXXXXX").string();
  m_dir = ::mkdtemp(t.data());
  m_run = m_dir / "run";
  m_home = m_dir / "home";
  // environment() hands these folders out as runtime folder, home, XDG folders and first entry of
  // PATH.
  for (const char* d : {"run", "home", "home/config", "home/data", "home/cache", "bin"}) fs::create_directories(m_dir / d);
  ::chmod(m_dir.c_str(), 0755);
  ::chmod(m_run.c_str(), 0700);
  // The portal runs grim from its PATH: this one fails while the file "grim-fails" exists.
  fs::path grim = m_dir / "bin" / "grim";
  // The real grim is called by its full path; by name alone the script would find itself again
  // through PATH.
  std::ofstream(grim) << "#!/bin/sh\n[ -e '" << (m_dir / "grim-fails").string()
                      << "' ] && { echo 'grim: refused by the test' >&2; exit 1; }\nexec /usr/bin/grim \"$@\"\n";
  fs::permissions(grim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::path opener = m_dir / "bin" / "xdg-open";
  // Does nothing and reports success, so a link opened in the session starts no browser.
  std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
  fs::permissions(opener, fs::perms::owner_all);
  // Must come after everything above has been created: in a root run those files belong to root
  // until now, and the session could not write to its own folders.
  chown_tree(m_dir, m_uid, m_gid);
  // start_session() gives a reason for most failures but not for a failed pipe, so a general one
  // is filled in.
  if (!start_session() && m_error.empty()) m_error = "the session did not start";
}

SwaySession::~SwaySession() {
  if (m_bus) {
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
  }
  if (m_pointer_in >= 0) ::close(m_pointer_in);
  if (m_pointer_out >= 0) ::close(m_pointer_out);
  if (!m_run.empty()) {
    // The program and the clients first, the compositor and the bus last.
    std::string mark = "XDG_RUNTIME_DIR=" + m_run.string();
    // The list is read afresh in each round, since a process may start others while it ends.
    // Rounds are 100 ms apart: the first 25, about 2.5 seconds, ask with SIGTERM, the rest use
    // SIGKILL.
    for (int round = 0; round < 50; ++round) {
      auto left = marked(mark);
      if (left.empty()) break;
      for (pid_t p : left) ::kill(p, round < 25 ? SIGTERM : SIGKILL);
      // Collects the children that have ended; for one already collected the call just fails.
      for (pid_t p : m_pids) ::waitpid(p, nullptr, WNOHANG);
      std::this_thread::sleep_for(100ms);
    }
    for (pid_t p : m_pids) ::waitpid(p, nullptr, 0);
  }
  if (!m_dir.empty()) {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    // What the session's portal may have left behind.
    struct stat st{};
    // Removed only if it is a regular file of the session's user; lstat makes a symbolic link fail
    // that test.
    if (::lstat("/tmp/out.png", &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == m_uid) ::unlink("/tmp/out.png");
  }
  // Released last, so that the next session starts only after the shared picture is gone.
  if (m_lock >= 0) ::close(m_lock);
}

// The list is complete: nothing is inherited from the test's own environment, so the developer's
// desktop, bus and home stay out of the session.
std::vector<std::string> SwaySession::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "HOME=" + m_home.string(),
      "USER=" + std::string(test_user),
      "XDG_RUNTIME_DIR=" + m_run.string(),
      "XDG_CONFIG_HOME=" + (m_home / "config").string(),
      "XDG_DATA_HOME=" + (m_home / "data").string(),
      "XDG_CACHE_HOME=" + (m_home / "cache").string(),
      "XDG_CURRENT_DESKTOP=sway",
      "XDG_SESSION_TYPE=wayland",
      "DBUS_SESSION_BUS_ADDRESS=" + m_bus_address,
      "PATH=" + (m_dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  // Both are empty until start_session() has found the sockets, so the bus and sway itself start
  // without them.
  if (!m_wayland.empty()) env.push_back("WAYLAND_DISPLAY=" + m_wayland);
  if (!m_swaysock.empty()) env.push_back("SWAYSOCK=" + m_swaysock);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Forks and runs argv as the session's user, and returns the pid, or a negative value if the fork
// fails. The pid is noted in m_pids so that the destructor can collect it. Streams without a
// descriptor go to /dev/null.
pid_t SwaySession::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                         const fs::path& stderr_file, int stdin_fd, int stdout_fd) {
  auto env = environment(extra);
  bool as_other = ::geteuid() == 0;
  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) m_pids.push_back(pid);
    return pid;
  }
  ::setpgid(0, 0);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(stdin_fd >= 0 ? stdin_fd : devnull, 0);
  ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
  // Opened before the change of user below, so the log is created with the rights of the test.
  int err = stderr_file.empty() ? devnull : ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(err, 2);
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // If any step fails the child exits with 126 rather than run the program as root.
  if (as_other && (::setgroups(0, nullptr) != 0 || ::setresgid(m_gid, m_gid, m_gid) != 0 ||
                   ::setresuid(m_uid, m_uid, m_uid) != 0))
    ::_exit(126);
  // exec wants arrays that end in a null pointer. With glibc, execvpe looks for the program in the
  // PATH of the calling process, not in the one passed along; the grim script is therefore found
  // by the session's programs, not by this call.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  ::execvpe(a[0], a.data(), e.data());
  ::_exit(127);
}

// Returns what the command wrote to its standard output, or nothing if it timed out, was killed or
// exited with a code other than 0. Its error output is added to commands.log.
std::optional<std::string> SwaySession::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  // The parent closes its copy of the write end right after this; with it open, read would never
  // report the end of the output.
  pid_t pid = start(argv, {}, m_dir / "commands.log", -1, out[1]);
  ::close(out[1]);
  std::string text;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew for each chunk, so the timeout covers the whole command and a slow trickle
    // of output cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  // Already collected, so it must leave the list: the destructor would otherwise wait for a pid
  // that may by then belong to another process.
  std::erase(m_pids, pid);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return text;
}

bool SwaySession::start_session() {
  // The bus: the standard session services (the portals are activatable), and the test, which may
  // run as root, may connect too.
  fs::path config = m_dir / "bus.conf";
  // Set before the first start(), because environment() passes it on to every program.
  m_bus_address = "unix:path=" + (m_run / "bus").string();
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        << "<busconfig><type>session</type><listen>" << m_bus_address
                        << "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
                        << "<policy context=\"default\"><allow user=\"*\"/>"
                        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                        << "<allow own=\"*\"/></policy></busconfig>\n";
  ::chmod(config.c_str(), 0644);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  // --nofork keeps the daemon under the pid that start() noted. It prints its address once it
  // listens, so the arrival of that line is the sign that the bus is up; the text itself is not
  // needed.
  start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {},
        m_dir / "bus.log", -1, out[1]);
  ::close(out[1]);
  std::string buffer;
  auto line = e2e::read_line(out[0], buffer, 20s);
  ::close(out[0]);
  if (!line) {
    m_error = "the session bus did not start: " + read_file(m_dir / "bus.log");
    return false;
  }

  fs::path sway_config = m_dir / "sway.conf";
  // One output of fixed size and no borders, so that positions in the tests can be worked out
  // beforehand.
  std::ofstream(sway_config) << "output HEADLESS-1 resolution 1280x800 position 0 0\n"
                             << "xwayland disable\n"
                             << "default_border none\n";
  ::chmod(sway_config.c_str(), 0644);
  // The headless backend needs no screen or input device, and pixman renders in software without a
  // GPU.
  start({"sway", "-c", sway_config.string()},
        {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}, m_dir / "sway.log");
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && (m_wayland.empty() || m_swaysock.empty())) {
    std::this_thread::sleep_for(50ms);
    std::error_code ec;
    // Sway picks the socket names itself, so they are read from the runtime folder: wayland-1 is
    // taken, for instance, and wayland-1.lock is not.
    for (const auto& e : fs::directory_iterator(m_run, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) m_wayland = name;
      if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) m_swaysock = e.path().string();
    }
  }
  if (m_wayland.empty() || m_swaysock.empty()) {
    m_error = "sway did not start: " + read_file(m_dir / "sway.log");
    return false;
  }
  // The compositor answers once its outputs exist.
  until = std::chrono::steady_clock::now() + 20s;
  while (outputs().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (outputs().empty()) {
    m_error = "sway has no output: " + read_file(m_dir / "sway.log");
    return false;
  }
  // Services started by the bus get the bus's environment, which dates from before sway ran; this
  // hands them the display and the sway socket. It must therefore precede the portals.
  if (!run({"dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "SWAYSOCK"})) {
    m_error = "dbus-update-activation-environment failed";
    return false;
  }
  start({"pipewire"}, {}, m_dir / "pipewire.log");
  start({"wireplumber"}, {}, m_dir / "wireplumber.log");
  start({"/usr/libexec/xdg-desktop-portal-wlr"}, {}, m_dir / "portal-wlr.log");
  // The pid is kept for kill_portal().
  m_portal = start({"/usr/libexec/xdg-desktop-portal"}, {}, m_dir / "portal.log");

  GError* err = nullptr;
  // The second flag makes GLib say hello to the bus, without which the daemon would not accept any
  // calls.
  m_bus = g_dbus_connection_new_for_address_sync(
      m_bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!m_bus) {
    m_error = std::string("cannot connect to the session bus: ") + (err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  // The portal serves once its Screenshot interface answers.
  until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // NO_AUTO_START keeps the bus from launching a portal of its own, so only the one started
    // above can answer. A failed call returns null and is tried again until the 30 seconds are
    // over.
    GVariant* v = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.portal.Screenshot", "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (v) {
      g_variant_unref(v);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      m_error = "the desktop portal did not serve Screenshot: " + read_file(m_dir / "portal.log") +
                read_file(m_dir / "portal-wlr.log");
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }

  // The seat's pointer: a client of the virtual pointer protocol, kept running.
  int in[2], from[2];
  // The first pipe carries commands to the helper, the second its replies. The ends given to the
  // helper are closed here after the start, so that its death shows as the end of the stream.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
  start({runnable(SORVI_VIRTUAL_POINTER)}, {}, m_dir / "pointer.log", in[0], from[1]);
  ::close(in[0]);
  ::close(from[1]);
  m_pointer_in = in[1];
  m_pointer_out = from[0];
  auto ready = e2e::read_line(m_pointer_out, m_pointer_buffer, 20s);
  if (!ready || *ready != "ready") {
    m_error = "the virtual pointer did not start: " + read_file(m_dir / "pointer.log");
    return false;
  }
  return true;
}

// Returns a path from which the session's user can run the program: the given one, or a copy in
// the session's bin folder when, in a root run, that user cannot reach it.
std::string SwaySession::runnable(const std::string& path) {
  if (::geteuid() != 0) return path;
  pid_t pid = ::fork();
  if (pid == 0) {
    // access() judges by the real user id, and root would pass nearly every check, so a child
    // takes on the test user's identity to ask.
    bool as_user = ::setgroups(0, nullptr) == 0 && ::setresgid(m_gid, m_gid, m_gid) == 0 &&
                   ::setresuid(m_uid, m_uid, m_uid) == 0;
    ::_exit(as_user && ::access(path.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return path;
  fs::path from(path), to = m_dir / "bin" / from.filename();
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  // A companion library that shares the program's name must lie next to the copy under the
  // matching name.
  fs::path window = from.string() + "-window.so";
  if (fs::exists(window)) fs::copy_file(window, to.string() + "-window.so", fs::copy_options::overwrite_existing, ec);
  chown_tree(m_dir / "bin", m_uid, m_gid);
  return to.string();
}

util::Json SwaySession::sway(const std::string& command) {
  auto out = run({"swaymsg", "-s", m_swaysock, "-r", command});
  if (!out) return nullptr;
  return util::Json::parse(*out, nullptr, false);
}

util::Json SwaySession::tree() {
  auto out = run({"swaymsg", "-s", m_swaysock, "-r", "-t", "get_tree"});
  if (!out) return nullptr;
  return util::Json::parse(*out, nullptr, false);
}

// The list is empty both when sway does not answer and when it has no active output;
// start_session() relies on this to wait for the first one.
std::vector<Output> SwaySession::outputs() {
  std::vector<Output> out;
  auto reply = run({"swaymsg", "-s", m_swaysock, "-r", "-t", "get_outputs"});
  if (!reply) return out;
  auto j = util::Json::parse(*reply, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& o : j) {
    if (!o.value("active", false)) continue;
    const auto& r = o["rect"];
    out.push_back({o.value("name", ""), r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0),
                   o.value("scale", 1.0)});
  }
  return out;
}

// Gives the name of the output once for each visible window with this title, so two windows on
// HEADLESS-1 list it twice. Sorting makes the result independent of the order in the tree.
std::vector<std::string> SwaySession::visible(const std::string& title) {
  std::vector<std::string> on;
  // A lambda cannot name itself, so it receives itself as an argument in order to recurse. The
  // output's name is handed down from the output node to the windows below it.
  auto walk = [&](auto& self, const util::Json& node, const std::string& output) -> void {
    std::string here = node.value("type", "") == "output" ? node.value("name", "") : output;
    if (node.value("name", "") == title && node.value("visible", false) && node.contains("pid")) on.push_back(here);
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) self(self, child, here);
  };
  auto t = tree();
  if (t.is_object()) walk(walk, t, "");
  std::sort(on.begin(), on.end());
  return on;
}

// Unlike visible(), this also counts windows on hidden workspaces.
std::vector<long> SwaySession::ids(const std::string& title) {
  std::vector<long> n;
  auto walk = [&](auto& self, const util::Json& node) -> void {
    if (node.value("name", "") == title && node.contains("pid")) n.push_back(node.value("id", 0L));
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) self(self, child);
  };
  auto t = tree();
  if (t.is_object()) walk(walk, t);
  return n;
}

// Waits for exactly this many, so a count of 0 waits for the windows to go away.
bool SwaySession::wait_visible(const std::string& title, std::size_t count, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (visible(title).size() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Strictly one reply per command: each call reads the answer to its own line before the next is
// sent.
bool SwaySession::pointer(const std::string& command) {
  std::string line = command + "\n";
  if (::write(m_pointer_in, line.data(), line.size()) != ssize_t(line.size())) return false;
  auto reply = e2e::read_line(m_pointer_out, m_pointer_buffer, 10s);
  return reply && *reply == "ok";
}

bool SwaySession::move(int x, int y) {
  // Absolute moves are fractions of the whole layout.
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  // Builds the rectangle around all outputs. With two of 1280x800 side by side, the left one at x
  // = -1280, move(20, 10) sends "move 1300 10 2560 800".
  for (const auto& o : outputs()) {
    left = std::min(left, o.x);
    top = std::min(top, o.y);
    right = std::max(right, o.x + o.width);
    bottom = std::max(bottom, o.y + o.height);
  }
  // Without outputs the starting values remain, left above right, and the call fails here.
  if (left >= right || top >= bottom) return false;
  return pointer("move " + std::to_string(x - left) + " " + std::to_string(y - top) + " " +
                 std::to_string(right - left) + " " + std::to_string(bottom - top));
}

bool SwaySession::click(int x, int y) {
  bool ok = move(x, y);
  // The pauses let the compositor and the window take in each step before the next arrives.
  std::this_thread::sleep_for(100ms);
  ok = ok && pointer("down");
  std::this_thread::sleep_for(50ms);
  return ok && pointer("up");
}

bool SwaySession::drag(int x0, int y0, int x1, int y1) {
  bool ok = move(x0, y0);
  std::this_thread::sleep_for(100ms);
  ok = ok && pointer("down");
  for (int i = 1; ok && i <= 4; ++i) {
    std::this_thread::sleep_for(50ms);
    // Multiplying before dividing keeps the steps even and ends exactly on the target: a distance
    // of 10 gives 2, 5, 7 and 10.
    ok = move(x0 + (x1 - x0) * i / 4, y0 + (y1 - y0) * i / 4);
  }
  std::this_thread::sleep_for(100ms);
  return ok && pointer("up");
}

bool SwaySession::right_click(int x, int y) {
  bool ok = move(x, y);
  std::this_thread::sleep_for(100ms);
  ok = ok && pointer("rdown");
  std::this_thread::sleep_for(50ms);
  return ok && pointer("rup");
}

bool SwaySession::key(const std::string& name) {
  // A new virtual keyboard: GTK takes it only after a moment.
  return run({"wtype", "-s", "1200", "-k", name}).has_value();
}

void SwaySession::fail_screenshots(bool fail) {
  // The grim script looks for this file at every call, so the switch works at once, without
  // restarting the portal.
  fs::path flag = m_dir / "grim-fails";
  if (fail)
    std::ofstream{flag};
  else
    fs::remove(flag);
}

bool SwaySession::kill_portal() {
  if (m_portal <= 0) return false;
  ::kill(m_portal, SIGTERM);
  ::waitpid(m_portal, nullptr, 0);
  // Collected just above, so the destructor must not wait for it again; the -1 makes a second call
  // return false.
  std::erase(m_pids, m_portal);
  m_portal = -1;
  // Gone from the bus once its name has no owner.
  for (int i = 0; i < 100; ++i) {
    GVariant* v = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Starts as TRUE so that a failed call counts as "still owned" and is repeated.
    gboolean has = TRUE;
    if (v) {
      g_variant_get(v, "(b)", &has);
      g_variant_unref(v);
    }
    if (!has) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace wayland
