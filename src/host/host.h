#pragma once
// The host: everything the program needs from the operating system and the desktop (the main
// window and its webview, script evaluation, the command bridge, custom URI schemes, window events,
// the opener, message dialogs, single instance, deep links, the configuration folder, the state
// registry). Platform-neutral: the build picks an implementation (linux/, fake/).
//
// Threads: the host's event loop runs on the UI thread. Every operation here may be called from
// any thread unless it says otherwise; work that must happen on the UI thread is queued to it in
// call order. Callbacks that the host calls (policies, hooks, handlers) run on the UI thread, except
// custom-scheme handlers, which may answer from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace host {

class Host;
class Window;

// ---- Window settings and events --------------------------------------------------------------

struct Size {
  int width = 0;   // logical pixels
  int height = 0;
  bool operator==(const Size&) const = default;
};

enum class PageLoad { started, finished };

enum class Navigation { allow, deny };

enum class WindowEvent { close_requested, focus_gained, focus_lost };

// What the page asked for when it asked for a new window (a link with a new-window target, or a
// script opening a window).
struct NewWindowRequest {
  std::string url;
  std::string frame_name;  // the requested target name, "" when none
};

// The label of the program's main window.
inline constexpr std::string_view main_window_label = "main";

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;            // the page loaded at creation
  Size inner_size;
  std::optional<Size> min_inner_size;
  bool visible = true;        // shown when created
  std::string init_script;    // runs in every frame before the page's own scripts; "" for none

  // Asked before the page navigates; deny keeps the page where it is. With `own_origin` set, only
  // the top frame's navigations to http(s) addresses of another origin, to the `top_frame_paths`
  // and to addresses no page can show (mailto:, ssh:, …) are asked, once the engine has refused
  // them there, before any request is made; frames inside the page load other sites' pages and
  // inline documents in place, and their other navigations go nowhere. A top frame that ends up
  // on a page of no own address is given `url` again. Every other navigation, of any frame, is
  // asked first.
  std::function<Navigation(Window&, const std::string& url)> navigation_policy;
  // The origin of the window's own pages ("scheme://host[:port]"), or "" to ask the navigation
  // policy about every navigation of every frame. A failed load of the top frame at an address of
  // this origin shows the host's error page, whose "Try again" loads `url` again.
  std::string own_origin;
  // Paths of `own_origin` that the policy is asked about only as top-frame navigations (a frame
  // loads them in place).
  std::vector<std::string> top_frame_paths;
  // Asked for every new-window request that a click asked for (the engine does not say which
  // frame asked, so none that a script made alone). The host never opens a second window, so the
  // policy only decides what else happens (for example handing the address to the opener).
  std::function<void(Window&, const NewWindowRequest&)> new_window_policy;
  // Every page-load event of the main frame.
  std::function<void(Window&, PageLoad)> page_load;
  // Window events. For close_requested the close is always prevented; the handler decides
  // what to do instead (hide the window, for example).
  std::function<void(Window&, WindowEvent)> on_event;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Fire-and-forget; queued to the UI thread in call order.
  virtual void eval(std::string script) = 0;
  virtual void navigate(std::string url) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  // The two window commands of the page's drag regions.
  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;

  // Read on the UI thread (answers the last known state elsewhere).
  virtual bool is_visible() const = 0;
  virtual std::string url() const = 0;  // the page's address as the webview reports it
};

// ---- The command bridge ----------------------------------------------------------------------

// Settles one page call: exactly one answer counts; later ones are ignored. Copyable, any thread.
class Resolver {
 public:
  using Send = std::function<void(bool ok, util::Json value)>;
  Resolver() = default;
  explicit Resolver(Send send);
  void resolve(util::Json value) const { settle(true, std::move(value)); }
  void reject(util::Json error) const { settle(false, std::move(error)); }
  bool settled() const;

 private:
  void settle(bool ok, util::Json value) const;
  struct State;
  std::shared_ptr<State> m_state;
};

// One call from a page: `window.__sorvi.invoke(command, args)`.
struct Invoke {
  std::string command;   // the command key as the page sent it
  util::Json args;       // a JSON object (an empty object when the page gave none)
  std::string window;    // label of the calling window (from the host, never from the page)
  std::string page_url;  // the calling page's address as the webview reports it
  Resolver resolver;
};

// The permission check in front of every call: true when `command` may be called from the page at
// `page_url` in the window labelled `window`.
using Permission = std::function<bool(const std::string& command, const std::string& window,
                                      const std::string& page_url)>;

// The program's command handler: true when it took the call (and will answer it, now or later).
using InvokeHandler = std::function<bool(Host&, Invoke&)>;

// The error texts of the bridge.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"

// ---- Custom URI schemes ----------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", ...
  std::string url;     // the whole address
  Headers headers;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;     // including Content-Type
  std::string body;
};

// Takes exactly one response, from any thread, now or later; later ones are ignored. When the last
// copy goes away unanswered, the request fails.
class Responder {
 public:
  using Send = std::function<void(SchemeResponse)>;
  Responder() = default;
  explicit Responder(Send send);
  void respond(SchemeResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

using SchemeHandler = std::function<void(Host&, SchemeRequest, Responder)>;

// ---- Dialogs ---------------------------------------------------------------------------------

enum class DialogKind { info, warning, error };
enum class DialogButtons { ok, ok_cancel, yes_no };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  DialogButtons buttons = DialogButtons::ok;
  // The label of the window the dialog belongs to; without such a window it stands alone.
  std::string owner;
};

// ---- Single instance and deep links ------------------------------------------------------------

// A second launch: its argument list (program path first) and its working folder.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// What the single-instance check found.
enum class Instance {
  first,        // this process is the only instance
  handed_over,  // the running instance took this launch; this process ends
  not_taken,    // another instance holds the lock but did not take the launch within the hand-over
                // time-out (stopped or hung); this process ends all the same, never a second instance
  too_large,    // another instance holds the lock, but this launch's arguments are too many or too long
                // to hand over; nothing was sent, and this process ends
};

// The deep links a command line holds: exactly one argument after the program path that parses
// as an absolute URL whose scheme is one of `schemes`, in valid UTF-8. Anything else holds none.
std::vector<std::string> deep_links(const std::vector<std::string>& args,
                                    const std::vector<std::string>& schemes);

// ---- Window state ----------------------------------------------------------------------------

struct WindowState {
  int x = 0, y = 0;            // outer position
  int width = 0, height = 0;   // inner size, logical pixels
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
  bool has_position = false;   // false: let the window manager place the window
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::unordered_map<std::string, WindowState>;  // by window label

inline constexpr std::string_view window_state_file = ".window-state.json";
// Reads the window-state file; a missing or unreadable file gives no states.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes it whole (a temporary file renamed over it), so a crash never leaves half a file.
util::Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// A monitor's work area (the part that panels leave free), in logical pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};
// How much of a window must lie on a monitor for the user to reach it.
inline constexpr int REACHABLE = 48;
// Where a saved window opens on these monitors (their work areas, the primary one first): where it
// was when at least REACHABLE pixels each way of it lie on one of them, its size capped to the one
// it lies on most; otherwise centred on the primary one, its size capped to it (as after a monitor
// was unplugged). A window without a position only has its size capped. No monitors: as saved.
WindowState on_screen(WindowState saved, const std::vector<Area>& monitors);

// ---- Images ----------------------------------------------------------------------------------

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, not premultiplied
};

// ---- Host settings ---------------------------------------------------------------------------

struct Settings {
  std::string identifier;                  // application identifier (reverse-domain name)
  std::string product_name;                // default dialog title
  std::vector<std::string> deep_link_schemes;
};

// The application's configuration folder: $XDG_CONFIG_HOME (or $HOME/.config) joined with the
// identifier. Fails when neither is set.
util::Result<std::filesystem::path> config_dir_for(std::string_view identifier);

// ---- The host --------------------------------------------------------------------------------

class Host {
 public:
  virtual ~Host() = default;

  // -- Before run() --
  // Single instance: first when this process is the only instance; handed_over when the launch's
  // arguments and working folder went to the running instance; not_taken when that instance holds
  // the lock but did not answer; too_large when the launch is too long to hand over. An error means
  // the lock itself could not be checked (its folder or file): this process must not run then. In
  // the running instance, `on_second_launch` runs on the UI thread per launch.
  virtual util::Result<Instance> single_instance(std::vector<std::string> args,
                                                 std::function<void(Host&, SecondLaunch)> on_second_launch) = 0;
  // Custom URI scheme answered by `handler` (asynchronously, through the responder). Register
  // before run(), or on the UI thread. The handler itself is called on the UI thread and must
  // return at once: do the work elsewhere and answer through the responder from any thread.
  virtual void register_scheme(std::string scheme, SchemeHandler handler) = 0;
  // Accepts exactly the certificate `pem` for connections to `host_name` in this program's webview,
  // and nowhere else: for an endpoint of the program's own on loopback with a certificate made at
  // start. Call before run(). Hosts without such an endpoint ignore it.
  virtual void allow_certificate(std::string host_name, std::string pem) {
    (void)host_name;
    (void)pem;
  }
  // The command handler behind the permission check.
  void set_invoke_handler(InvokeHandler handler) { m_invoke = std::move(handler); }
  void set_permission(Permission permission) { m_permission = std::move(permission); }
  // The icon of every window created afterwards.
  void set_default_window_icon(Image icon) { m_default_icon = std::move(icon); }
  const std::optional<Image>& default_window_icon() const { return m_default_icon; }
  // Runs `setup` once when the event loop is ready; an error aborts start-up.
  virtual int run(std::function<util::Result<void>(Host&)> setup) = 0;

  // -- Any time (create_window on the UI thread) --
  // Builds a window; its size, position, maximized, decorated and full-screen state come back
  // from the window-state file of the configuration folder, its visibility from the settings.
  virtual util::Result<Window*> create_window(WindowSettings settings) = 0;
  virtual Window* window(std::string_view label) = 0;  // nullptr when there is none
  virtual void run_on_ui(std::function<void()> job) = 0;
  // Runs `job` on the UI thread once `delay` has passed on the host's clock (a timer of its loop).
  virtual void run_after(std::chrono::nanoseconds delay, std::function<void()> job) = 0;
  virtual void exit(int code) = 0;
  // Runs the exit clean-up (window state saved) and then runs `program` with `args` in place of
  // this process, which lets go of the single-instance lock and socket as it does. Returns only
  // when that failed: the program then keeps running as the one instance, lock and socket held.
  virtual util::Result<void> restart(const std::string& program, const std::vector<std::string>& args) = 0;

  // Opener: the system's default handler for an address, and the file manager for a file.
  virtual util::Result<void> open_url(const std::string& url) = 0;
  virtual util::Result<void> reveal(const std::filesystem::path& file) = 0;

  // A message dialog; `answer` (if set) gets true for OK/Yes on the UI thread.
  virtual void message(MessageDialog dialog, std::function<void(bool)> answer) = 0;

  // Deep links: listeners get each notification's payload, a JSON array of URL texts.
  void on_deep_link(std::function<void(Host&, const std::string& payload)> listener);
  // The deep-link component's command-line handling (see deep_links()); a link that is not UTF-8
  // reaches no listener and gets one line on standard error.
  void handle_deep_link_args(const std::vector<std::string>& args);

  // The address under which pages reach a custom scheme's root ("sorvi-media://localhost/").
  virtual std::string scheme_base(std::string_view scheme) const = 0;

  virtual util::Result<std::filesystem::path> config_dir() const = 0;
  const Settings& settings() const { return m_settings; }

  // -- State registry by type --
  // Registers `value` under its type. False (and the value dropped) when the type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_state_mutex);
    return m_states.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The state of type T, registered (made with its defaults) by the first caller that finds none.
  template <class T>
  std::shared_ptr<T> state_or_add() {
    std::lock_guard lock(m_state_mutex);
    auto& slot = m_states[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(m_state_mutex);
    auto it = m_states.find(std::type_index(typeid(T)));
    if (it == m_states.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // A state that start-up always registers: its absence is a start-up fault, which aborts with
  // "state not managed for the type {type_name}".
  template <class T>
  T& state(std::string_view type_name) const {
    auto value = try_state<T>();
    if (!value) abort_unmanaged(type_name);
    return *value;
  }

  [[noreturn]] static void abort_unmanaged(std::string_view type_name);

  // -- For the implementations --
  // One page call: the permission check, then a host area ("plugin:…") or the command handler.
  void dispatch(Invoke call);

 protected:
  explicit Host(Settings settings) : m_settings(std::move(settings)) {}
  // Host areas: a "plugin:…" key that the table allowed; false when no area takes it.
  virtual bool host_command(Invoke& call);

 private:
  Settings m_settings;
  Permission m_permission;
  InvokeHandler m_invoke;
  std::optional<Image> m_default_icon;
  std::mutex m_deep_link_mutex;
  std::vector<std::function<void(Host&, const std::string&)>> m_deep_link_listeners;
  mutable std::mutex m_state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

// Restores, shows and focuses the window, in that order.
void bring_forward(Window& window);
// The same for the window labelled `label`; nullptr when there is none.
Window* bring_forward(Host& host, std::string_view label);

// The real host of this platform.
std::unique_ptr<Host> make_host(Settings settings);

// The command bridge in the page, top frame only. Other frames, of any origin, get neither script
// and cannot see the channel, which lives in a script world of its own.
//
// bridge_script(), in the page's own world at document start: defines
// `window.__sorvi.invoke(name, args)` returning a Promise, hands each call to the bridge world as a
// `bridge_event` DOM event on its document, and settles it from the `bridge_answer_event` event
// that carries its answer_text().
std::string bridge_script();
// bridge_world_script(), in the `bridge_world` script world at document start: posts the calls of
// its own document's events on the `bridge_channel` message handler of that world, and hands the
// reply to each back to the page.
std::string bridge_world_script();
inline constexpr std::string_view bridge_world = "sorvi-bridge";
inline constexpr std::string_view bridge_channel = "sorvi";
inline constexpr std::string_view bridge_event = "sorvi-bridge-call";
inline constexpr std::string_view bridge_answer_event = "sorvi-bridge-answer";
// What a call that the bridge cannot carry is rejected with.
inline constexpr std::string_view bridge_unavailable_text = "The desktop bridge is not available";
// The reply that settles call `id` of bridge_script() with `value` (resolve when ok), as JSON
// text. Ids are the page's own texts: each page picks a random prefix, so an answer meant for a
// page that has since been replaced settles nothing.
std::string answer_text(std::string_view id, bool ok, const util::Json& value);

}  // namespace host
