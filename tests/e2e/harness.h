#pragma once
// What the end-to-end tests need around the real program: an X server (Xvfb), a loopback HTTP
// server that serves the test's pages and collects what the pages report, the program's
// processes in a private home, a stand-in for the system opener, and a look at the X windows.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.h"
#include "util/json.h"

namespace e2e {

using namespace std::chrono_literals;

// The web origin the e2e program was built with, and its port.
inline constexpr const char* origin = SORVI_E2E_ORIGIN;
inline constexpr int port = SORVI_E2E_PORT;
// The https build: its origin ("https://localhost:PORT"), port and program.
inline constexpr const char* https_origin = SORVI_E2E_HTTPS_ORIGIN;
inline constexpr int https_port = SORVI_E2E_HTTPS_PORT;
inline constexpr const char* https_program = SORVI_E2E_HTTPS_PROGRAM;

// A throwaway certificate authority made for one test, and a server certificate for "localhost"
// that it signed. Only in memory and in the test's own folder; nothing real is ever trusted.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  std::string ca_pem() const;  // the authority's certificate
  void* server_context() const { return m_server; }  // an SSL_CTX with the server's certificate and key

 private:
  void* m_ca_key = nullptr;
  void* m_ca = nullptr;
  void* m_server = nullptr;
};

class Xvfb {
 public:
  // Starts a server on a free display with one screen of that size; fails the test when it cannot.
  explicit Xvfb(const std::string& screen = "1600x1000x24");
  ~Xvfb();
  const std::string& display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

// A process of a test's own in its own process group, with `env` (argv[0] a full path) and its
// standard error in `stderr_file`; stopped (SIGTERM, then waited for) by stop_process.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& stderr_file);
void stop_process(pid_t pid);

// A private session bus (dbus-daemon with no service activation), ended by its pid.
class SessionBus {
 public:
  SessionBus();  // fails the test when it cannot start
  // A bus that starts the system's activatable services itself, in `env` (a desktop session's bus).
  SessionBus(const std::vector<std::string>& env, bool activation);
  ~SessionBus();
  const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::filesystem::path m_dir;
  std::string m_address;
};

// One line from `fd` into `buffer`'s front, waiting up to `timeout`.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds timeout);

// A stand-in service whose standard output's first line is read once it is started (it prints
// "ready" there when it serves); ended by its pid.
class StandIn {
 public:
  explicit StandIn(const std::vector<std::string>& argv);
  ~StandIn();
  const std::string& first_line() const { return m_first_line; }

 private:
  pid_t m_pid = -1;
  std::string m_first_line;
};

// A stand-in StatusNotifierWatcher on `bus` (tray_watcher.py); running once constructed, with a
// tray host (a panel that shows the items) or without one.
class TrayWatcher {
 public:
  explicit TrayWatcher(const SessionBus& bus, bool with_host = true);
  TrayWatcher(const std::string& bus_address, bool with_host);
  ~TrayWatcher();
  // The bus name of the next item that registers (waits up to `timeout`).
  std::optional<std::string> registered(std::chrono::milliseconds timeout = 30s);
  // A tray host comes or goes (announced on the bus); true once the watcher has done it.
  bool set_host(bool with_host);

 private:
  std::optional<std::string> line(std::chrono::milliseconds timeout);
  pid_t m_pid = -1;
  int m_fd = -1;
  int m_commands = -1;
  std::string m_buffer;
  std::vector<std::string> m_pending;
};

// A stand-in XEmbed notification area: owns the system tray selection of the display's screen.
class NotificationArea {
 public:
  explicit NotificationArea(const std::string& display);
  ~NotificationArea();

 private:
  void* m_display = nullptr;  // Display*
};

struct Request {
  std::string method;
  std::string path;  // with the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serves the pages on the e2e origin's port. POST /report stores its body as one report.
class Server {
 public:
  Server();  // waits (a while) for the port when another test holds it
  // HTTPS on the https build's port, with the server certificate of `ca`.
  explicit Server(const TestCa& ca);
  ~Server();
  void page(const std::string& path, std::string html);  // GET path -> html
  void route(const std::string& path, std::function<Response(const Request&)> handler);
  // The next report whose JSON has "step" == step (waits up to `timeout`).
  std::optional<util::Json> report(const std::string& step, std::chrono::milliseconds timeout = 20s);
  std::vector<std::string> requested_paths() const;

 private:
  void start(int port);
  void serve(int fd);
  void* m_tls = nullptr;  // SSL_CTX, or none for plain HTTP
  std::unique_ptr<test::Listener> m_listener;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, std::function<Response(const Request&)>> m_routes;
  std::vector<util::Json> m_reports;
  std::vector<std::string> m_paths;
};

class Home;

// The test's pages on the plain-HTTP test origin, or on the https build's origin with a server
// certificate of a throwaway authority that `home` then trusts.
class Site {
 public:
  Site(Home& home, bool https);
  Server& server() { return *m_server; }
  bool https() const { return m_ca.has_value(); }
  std::string origin() const { return https() ? https_origin : e2e::origin; }
  // The build whose own origin this is.
  std::string program() const { return https() ? https_program : SORVI_E2E_PROGRAM; }

 private:
  std::optional<TestCa> m_ca;
  std::optional<Server> m_server;
};

// A private home for the program: configuration, runtime and data folders, and a fake opener on
// PATH that writes each address it is given as one line of opened.txt.
class Home {
 public:
  Home();
  ~Home();
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path config_dir() const { return m_path / "config" / "app.sorvi.e2e"; }
  std::vector<std::string> opened() const;
  std::vector<std::string> environment(const std::string& display) const;
  // The session bus the program is started on (none by default).
  void use_bus(const SessionBus& bus) { m_bus = bus.address(); }
  // The program's WebKit trusts `ca` besides the system's authorities: a test-only library,
  // preloaded, adds it to the TLS library's trust list; the program itself knows nothing of it.
  void trust(const TestCa& ca);
  // The program's variable `name` is `value` instead, or is not set at all.
  void set_env(const std::string& name, std::optional<std::string> value) { m_env[name] = std::move(value); }

 private:
  std::filesystem::path m_path;
  std::string m_bus;
  std::vector<std::string> m_extra;
  std::map<std::string, std::optional<std::string>> m_env;
};

class Program {
 public:
  Program(const Home& home, const Xvfb& x, std::vector<std::string> args = {});
  // On another display than an X server of the test's (a Wayland session's, set through the home).
  Program(const Home& home, const std::string& display, std::vector<std::string> args);
  // Another executable in the same environment (the benchmarks' bare webview).
  Program(const Home& home, const Xvfb& x, std::vector<std::string> args, const std::string& executable);
  ~Program();  // kills the process if it still runs
  bool running();
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 15s);
  std::string stderr_text() const;
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
  std::filesystem::path m_stderr;
};

// Top-level X windows titled `title`.
struct XWindow {
  unsigned long id;
  bool viewable;
  int width, height;
  int icon_width = 0;  // of the window's first icon image, 0 when it has none
  int x = 0, y = 0;    // position on the screen (there is no window manager to frame it)
  unsigned long transient_for = 0;  // the window it belongs to (WM_TRANSIENT_FOR), 0 when none
};
std::vector<XWindow> windows_titled(const std::string& display, const std::string& title);
// Waits until `pred` holds for the windows titled `title`.
bool wait_windows(const std::string& display, const std::string& title,
                  const std::function<bool(const std::vector<XWindow>&)>& pred, std::chrono::milliseconds timeout = 15s);
// The mapped top-level X windows that are popup menus (_NET_WM_WINDOW_TYPE_POPUP_MENU), as GTK
// marks the menus it shows.
std::vector<XWindow> popup_menus(const std::string& display);
// Asks a window to close, as a window manager does (WM_DELETE_WINDOW).
void request_close(const std::string& display, unsigned long window);
// Gives `window` the keyboard focus and presses and releases the key named `key` (an X keysym
// name such as "Return") there, as a user would.
void press_key(const std::string& display, unsigned long window, const std::string& key);
// Moves the pointer to (x, y) inside `window` and clicks the first button there, as a user would.
void click(const std::string& display, unsigned long window, int x, int y);
// Saves a picture of the whole screen.
bool screenshot(const std::string& display, const std::filesystem::path& png);

}  // namespace e2e
