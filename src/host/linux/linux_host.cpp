// The real host on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <unordered_map>

#include "host/bridge.h"
#include "host/error_page.h"
#include "host/host.h"
#include "host/linux/single_instance.h"
#include "util/json.h"
#include "util/url.h"

namespace host {
namespace {

class LinuxHost;

// Runs jobs on the GLib main context in the order they were queued, from any thread.
class UiQueue {
 public:
  void post(std::function<void()> job) {
    bool schedule;
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
      schedule = !m_scheduled;
      m_scheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::run, this, nullptr);
  }

  // True on the UI thread when no job waits, so that one done at once keeps the call order.
  bool idle_on_ui() {
    if (!g_main_context_is_owner(g_main_context_default())) return false;
    std::lock_guard lock(m_mutex);
    return m_jobs.empty();
  }

 private:
  static gboolean run(gpointer self) {
    auto* q = static_cast<UiQueue*>(self);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(q->m_mutex);
        if (q->m_jobs.empty()) {
          q->m_scheduled = false;
          return G_SOURCE_REMOVE;
        }
        job = std::move(q->m_jobs.front());
        q->m_jobs.pop_front();
      }
      job();
    }
  }
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_jobs;
  bool m_scheduled = false;
};

class LinuxWindow : public Window {
 public:
  LinuxWindow(LinuxHost& host, WindowSettings settings) : m_host(host), m_settings(std::move(settings)) {}
  util::Result<void> build(WebKitWebContext* context, const std::optional<WindowState>& restore);

  const std::string& label() const override { return m_settings.label; }
  void eval(std::string script) override;
  void navigate(std::string url) override;
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void start_dragging() override;
  void toggle_maximize() override;
  bool is_visible() const override { return m_visible.load(); }
  std::string url() const override {
    std::lock_guard lock(m_mutex);
    return m_url;
  }

  WindowState state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
  }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  Resolver reply_resolver(std::shared_ptr<struct PendingReply> pending, std::string id);
  void wait_for_answer(const std::shared_ptr<PendingReply>& pending);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  void guard_frames_then_load();
  bool other_origin_document(const std::string& url) const;
  bool own_address(const std::string& url) const;
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  void ui(std::function<void()> job);
  // Runs `job` at once on the UI thread when no job waits there before it, else queues it: done at
  // once, a thing keeps its order among the jobs and goes out a main-loop turn sooner.
  void in_order(std::function<void()> job);
  void state_changed();

  LinuxHost& m_host;
  WindowSettings m_settings;
  GtkWindow* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  std::atomic<bool> m_visible{false};
  std::optional<util::url::Origin> m_own;  // of own_origin
  bool m_frames_guarded = false;  // the engine refuses top-frame documents of other origins
  bool m_error_shown = false;     // the error page is shown, or about to be
  int m_unanswered = 0;           // calls of the page not answered yet
  std::unordered_map<std::string, bool> m_quick;  // command: its last answer came within answer_wait
  mutable std::mutex m_mutex;
  std::string m_url;
  WindowState m_state;
  // The last button press on the page, for starting a window drag from a drag region.
  int m_press_button = 1;
  double m_press_x = 0, m_press_y = 0;
  guint32 m_press_time = GDK_CURRENT_TIME;
};

class LinuxHost : public Host {
 public:
  explicit LinuxHost(Settings settings) : Host(std::move(settings)) {}

  util::Result<Instance> single_instance(std::vector<std::string> args,
                                         std::function<void(Host&, SecondLaunch)> on_second_launch) override {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    SecondLaunch me{std::move(args), ec ? std::string() : cwd.string()};
    // A launch is taken when the UI thread gets to it in time: an instance whose loop is hung
    // takes nothing, and the launcher ends instead of waiting on it.
    return m_single.acquire(settings().identifier, me,
                            [this, cb = std::move(on_second_launch)](SecondLaunch l,
                                                                     const std::function<bool()>& still_waiting) {
                              enum { pending, started, abandoned };
                              auto state = std::make_shared<std::atomic<int>>(pending);
                              auto taken = std::make_shared<std::promise<bool>>();
                              auto answer = taken->get_future();
                              run_on_ui([this, cb, l = std::move(l), state, taken, &still_waiting]() mutable {
                                int expected = pending;
                                if (!state->compare_exchange_strong(expected, started)) return;
                                bool go = still_waiting();  // the listener waits on `answer` meanwhile
                                taken->set_value(go);
                                if (go) cb(*this, std::move(l));
                              });
                              if (answer.wait_for(linux_host::take_timeout) != std::future_status::ready) {
                                int expected = pending;
                                if (state->compare_exchange_strong(expected, abandoned)) return false;
                              }
                              return answer.get();
                            });
  }

  void register_scheme(std::string scheme, SchemeHandler handler) override {
    std::lock_guard lock(m_mutex);
    if (m_context) add_scheme(scheme, handler);
    m_schemes.emplace_back(std::move(scheme), std::move(handler));
  }

  void allow_certificate(std::string host_name, std::string pem) override {
    std::lock_guard lock(m_mutex);
    m_certificates.emplace_back(std::move(host_name), std::move(pem));
  }

  int run(std::function<util::Result<void>(Host&)> setup) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "error while building sorvi: cannot open the display\n");
      return 101;
    }
    make_context();
    if (auto dir = config_dir()) m_window_states = load_window_states(*dir / window_state_file);
    run_on_ui([this, setup = std::move(setup)] {
      if (!setup) return;
      auto r = setup(*this);
      if (!r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    });
    gtk_main();
    save_states();
    return m_exit_code.load();
  }

  util::Result<Window*> create_window(WindowSettings settings) override {
    if (window(settings.label)) return util::fail("a window labelled " + settings.label + " already exists");
    std::optional<WindowState> restore;
    if (auto it = m_window_states.find(settings.label); it != m_window_states.end()) restore = it->second;
    auto w = std::make_unique<LinuxWindow>(*this, std::move(settings));
    if (auto r = w->build(m_context, restore); !r) return util::fail(r.error());
    LinuxWindow* raw = w.get();
    std::lock_guard lock(m_mutex);
    m_windows.emplace(raw->label(), std::move(w));
    return raw;
  }

  Window* window(std::string_view label) override {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
  }

  void run_on_ui(std::function<void()> job) override { m_queue.post(std::move(job)); }
  bool idle_on_ui() { return m_queue.idle_on_ui(); }

  void exit(int code) override {
    m_exit_code = code;
    run_on_ui([] { gtk_main_quit(); });
  }

  util::Result<void> restart(const std::string& program, const std::vector<std::string>& args) override {
    // On the UI thread, so that no window state changes while it is saved; the new program takes
    // this process's place. The lock and the socket are opened close-on-exec: they go with the
    // exec itself, so the new program starts as the one instance, and a failed exec leaves this
    // one running with both still held.
    auto done = std::make_shared<std::promise<std::string>>();
    auto job = [this, program, args, done] {
      save_states();
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::fflush(nullptr);
      ::execv(program.c_str(), argv.data());
      done->set_value(std::strerror(errno));
    };
    auto why = done->get_future();
    if (g_main_context_is_owner(g_main_context_default())) job();
    else run_on_ui(job);
    return util::fail("cannot start " + program + ": " + why.get());
  }

  util::Result<void> open_url(const std::string& url) override { return open_with_system(url); }

  util::Result<void> reveal(const std::filesystem::path& file) override {
    if (!file.is_absolute()) return util::fail("not an absolute path: " + file.string());
    // The file manager's own "show this item" call where a session bus offers it.
    // Only a running session bus: asking for one would start a bus daemon of its own.
    GError* err = nullptr;
    GDBusConnection* bus =
        g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err) : nullptr;
    if (bus) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      if (uri) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000,
            nullptr, nullptr);
        g_free(uri);
        g_object_unref(bus);
        if (reply) {
          g_variant_unref(reply);
          return {};
        }
      } else {
        g_object_unref(bus);
      }
    } else {
      g_clear_error(&err);
    }
    gchar* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
    if (!folder_uri) return util::fail("cannot name the folder of " + file.string());
    std::string folder = folder_uri;
    g_free(folder_uri);
    return open_with_system(folder);
  }

  void message(MessageDialog d, std::function<void(bool)> answer) override {
    run_on_ui([this, d = std::move(d), answer = std::move(answer)] {
      GtkMessageType type = d.kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                            : d.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
      GtkButtonsType buttons = d.buttons == DialogButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                               : d.buttons == DialogButtons::yes_no  ? GTK_BUTTONS_YES_NO
                                                                     : GTK_BUTTONS_OK;
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                                 d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), d.title.empty() ? settings().product_name.c_str() : d.title.c_str());
      auto* cb = new std::function<void(bool)>(answer);
      g_signal_connect_data(
          dialog, "response",
          G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
            auto* f = static_cast<std::function<void(bool)>*>(data);
            bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
            gtk_widget_destroy(GTK_WIDGET(dlg));
            if (*f) (*f)(yes);
          }),
          cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
          GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
  }

  std::string scheme_base(std::string_view scheme) const override { return std::string(scheme) + "://localhost/"; }

  util::Result<std::filesystem::path> config_dir() const override { return config_dir_for(settings().identifier); }

  // Window state of every window, saved a moment after it changes and at exit.
  void state_changed() {
    if (m_save_pending.exchange(true)) return;
    g_timeout_add(
        500,
        +[](gpointer self) -> gboolean {
          auto* h = static_cast<LinuxHost*>(self);
          h->m_save_pending = false;
          h->save_states();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  void make_context() {
    const gchar* data = g_get_user_data_dir();
    const gchar* cache = g_get_user_cache_dir();
    std::string id = settings().identifier;
    gchar* data_dir = g_build_filename(data, id.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(cache, id.c_str(), nullptr);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    m_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    std::lock_guard lock(m_mutex);
    for (auto& [scheme, handler] : m_schemes) add_scheme(scheme, handler);
    for (auto& [host_name, pem] : m_certificates) {
      GError* err = nullptr;
      GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &err);
      if (!certificate) {
        std::fprintf(stderr, "certificate for %s not accepted: %s\n", host_name.c_str(), err ? err->message : "");
        g_clear_error(&err);
        continue;
      }
      webkit_web_context_allow_tls_certificate_for_host(m_context, certificate, host_name.c_str());
      g_object_unref(certificate);
    }
  }

  void add_scheme(const std::string& scheme, const SchemeHandler& handler) {
    auto* entry = new std::pair<LinuxHost*, SchemeHandler>(this, handler);
    webkit_web_context_register_uri_scheme(m_context, scheme.c_str(), &LinuxHost::on_scheme_request, entry,
                                           [](gpointer p) { delete static_cast<std::pair<LinuxHost*, SchemeHandler>*>(p); });
    // Pages get the scheme as a secure origin that may be read across origins.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<std::pair<LinuxHost*, SchemeHandler>*>(data);
    LinuxHost* self = entry->first;
    SchemeRequest req;
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          +[](const char* name, const char* value, gpointer out) {
            static_cast<Headers*>(out)->emplace_back(name, value);
          },
          &req.headers);
    }
    g_object_ref(request);
    Responder responder([self, request](SchemeResponse r) {
      self->run_on_ui([request, r = std::move(r)] {
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto& [name, value] : r.headers) {
          soup_message_headers_append(headers, name.c_str(), value.c_str());
          if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(request);
      });
    });
    entry->second(*self, std::move(req), std::move(responder));
  }

  // Hands `target` to the system's opener. A failure to start it, or an opener that ends with an
  // error, is also written to standard error, since most callers have nobody to tell.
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
      gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                  GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                                  &pid, &err);
      g_free(opener);
      if (ok) {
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
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) return {};
    std::string why = err ? err->message : "no handler";
    g_clear_error(&err);
    return failed("no xdg-open, and " + why);
  }

  void save_states() {
    auto dir = config_dir();
    if (!dir) return;
    {
      std::lock_guard lock(m_mutex);
      for (auto& [label, w] : m_windows) {
        WindowState s = w->state();
        if (s.width > 0 && s.height > 0) m_window_states[label] = s;
      }
    }
    if (auto r = save_window_states(*dir / window_state_file, m_window_states); !r)
      std::fprintf(stderr, "window state not saved: %s\n", r.error().c_str());
  }

  std::mutex m_mutex;
  UiQueue m_queue;
  linux_host::SingleInstance m_single;
  std::vector<std::pair<std::string, SchemeHandler>> m_schemes;
  std::vector<std::pair<std::string, std::string>> m_certificates;  // host name, PEM
  std::map<std::string, std::unique_ptr<LinuxWindow>, std::less<>> m_windows;
  WindowStates m_window_states;
  WebKitWebContext* m_context = nullptr;
  std::atomic<int> m_exit_code{0};
  std::atomic<bool> m_save_pending{false};
};

// ---- LinuxWindow -----------------------------------------------------------------------------------

util::Result<void> LinuxWindow::build(WebKitWebContext* context, const std::optional<WindowState>& restore) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!m_settings.init_script.empty()) {
    WebKitUserScript* s = webkit_user_script_new(m_settings.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  // The bridge: the top frame only, its channel in a script world that no page script can enter.
  const std::string world(bridge_world), channel(bridge_channel);
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* carrier = webkit_user_script_new_for_world(
      bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, carrier);
  webkit_user_script_unref(carrier);
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                   G_CALLBACK(&LinuxWindow::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), world.c_str()))
    return util::fail("cannot register the command bridge");

  m_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* ws = webkit_web_view_get_settings(m_view);
  // Every request for a window must reach the new-window policy (which never opens one), so
  // the engine must not drop script-opened windows on its own.
  webkit_settings_set_javascript_can_open_windows_automatically(ws, TRUE);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(&LinuxWindow::on_decide_policy), this);
  g_signal_connect(m_view, "create", G_CALLBACK(&LinuxWindow::on_create), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&LinuxWindow::on_load_changed), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(&LinuxWindow::on_load_failed), this);
  g_signal_connect(m_view, "notify::uri", G_CALLBACK(&LinuxWindow::on_uri_changed), this);
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(&LinuxWindow::on_button_press), this);

  m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(m_window, m_settings.title.c_str());
  if (const auto& icon = m_host.default_window_icon();
      icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                  icon->width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(m_window, pixbuf);
    g_object_unref(pixbuf);
  }
  Size size = m_settings.inner_size;
  if (m_settings.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = m_settings.min_inner_size->width;
    geometry.min_height = m_settings.min_inner_size->height;
    gtk_window_set_geometry_hints(m_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  m_state.width = size.width;
  m_state.height = size.height;
  if (restore) {
    m_state = *restore;
    size = {restore->width, restore->height};
    if (m_settings.min_inner_size) {
      size.width = std::max(size.width, m_settings.min_inner_size->width);
      size.height = std::max(size.height, m_settings.min_inner_size->height);
    }
    if (restore->has_position) gtk_window_move(m_window, restore->x, restore->y);
    gtk_window_set_decorated(m_window, restore->decorated);
    if (restore->maximized) gtk_window_maximize(m_window);
    if (restore->fullscreen) gtk_window_fullscreen(m_window);
  }
  gtk_window_set_default_size(m_window, size.width, size.height);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  g_signal_connect(m_window, "delete-event", G_CALLBACK(&LinuxWindow::on_delete), this);
  g_signal_connect(m_window, "focus-in-event", G_CALLBACK(&LinuxWindow::on_focus_in), this);
  g_signal_connect(m_window, "focus-out-event", G_CALLBACK(&LinuxWindow::on_focus_out), this);
  g_signal_connect(m_window, "configure-event", G_CALLBACK(&LinuxWindow::on_configure), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(&LinuxWindow::on_window_state), this);
  gtk_widget_show(GTK_WIDGET(m_view));
  gtk_widget_realize(GTK_WIDGET(m_window));
  if (m_settings.visible) {
    gtk_widget_show(GTK_WIDGET(m_window));
    m_visible = true;
  }
  {
    std::lock_guard lock(m_mutex);
    m_url = m_settings.url;
  }
  if (!m_settings.own_origin.empty()) {
    auto own = util::url::parse(m_settings.own_origin + "/");
    if (own && !own->origin().opaque) m_own = own->origin();
  }
  if (m_own) {
    guard_frames_then_load();
  } else {
    webkit_web_view_load_uri(m_view, m_settings.url.c_str());
  }
  return {};
}

// A content rule that lets no top-frame document of another http(s) origin load. With it, such a
// navigation may be allowed when it is asked for (a frame inside the page may load it): if it was
// the top frame's, the engine refuses it before any request is sent, and the load-failed handler
// hands it to the navigation policy. Until the rule is in place, every navigation goes to the policy.
void LinuxWindow::guard_frames_then_load() {
  std::string own;
  for (char c : m_own->serialize()) {
    if (std::string_view(".[]()*+?^$\\|{}").find(c) != std::string_view::npos) own += '\\';
    own += c;
  }
  util::Json document = util::Json::array({"document"});
  util::Json top = util::Json::array({"top-frame"});
  util::Json rules = util::Json::array(
      {{{"trigger", {{"url-filter", "^https?://"}, {"resource-type", document}, {"load-context", top}}},
        {"action", {{"type", "block"}}}},
       {{"trigger", {{"url-filter", "^" + own + "/"}, {"resource-type", document}, {"load-context", top}}},
        {"action", {{"type", "ignore-previous-rules"}}}}});
  std::string text = rules.dump();
  gchar* folder = g_build_filename(g_get_user_cache_dir(), m_host.settings().identifier.c_str(), "content-rules", nullptr);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  g_free(folder);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  webkit_user_content_filter_store_save(
      store, "top-frame-documents", bytes, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* w = static_cast<LinuxWindow*>(self);
        GError* err = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &err);
        if (filter) {
          webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(w->m_view), filter);
          webkit_user_content_filter_unref(filter);
          w->m_frames_guarded = true;
        } else {
          std::fprintf(stderr, "frames of other sites will open in the browser: %s\n", err ? err->message : "");
          g_clear_error(&err);
        }
        webkit_web_view_load_uri(w->m_view, w->m_settings.url.c_str());
      },
      this);
  g_bytes_unref(bytes);
  g_object_unref(store);
}

bool LinuxWindow::other_origin_document(const std::string& url) const {
  auto parsed = util::url::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->origin().same_origin(*m_own);
}

bool LinuxWindow::own_address(const std::string& url) const {
  auto parsed = util::url::parse(url);
  return m_own && parsed && parsed->origin().same_origin(*m_own);
}

void LinuxWindow::ui(std::function<void()> job) { m_host.run_on_ui(std::move(job)); }

void LinuxWindow::in_order(std::function<void()> job) {
  if (m_host.idle_on_ui()) {
    job();
  } else {
    ui(std::move(job));
  }
}

void LinuxWindow::eval(std::string script) {
  in_order([this, script = std::move(script)] {
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void LinuxWindow::navigate(std::string url) {
  ui([this, url = std::move(url)] { webkit_web_view_load_uri(m_view, url.c_str()); });
}

void LinuxWindow::show() {
  m_visible = true;
  ui([this] { gtk_widget_show(GTK_WIDGET(m_window)); });
}

void LinuxWindow::hide() {
  m_visible = false;
  ui([this] { gtk_widget_hide(GTK_WIDGET(m_window)); });
}

void LinuxWindow::unminimize() {
  ui([this] { gtk_window_deiconify(m_window); });
}

void LinuxWindow::set_focus() {
  ui([this] { gtk_window_present(m_window); });
}

void LinuxWindow::start_dragging() {
  ui([this] {
    gtk_window_begin_move_drag(m_window, m_press_button, static_cast<gint>(m_press_x), static_cast<gint>(m_press_y),
                               m_press_time);
  });
}

void LinuxWindow::toggle_maximize() {
  ui([this] {
    if (gtk_window_is_maximized(m_window))
      gtk_window_unmaximize(m_window);
    else
      gtk_window_maximize(m_window);
  });
}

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

  // The answer goes as the reply's message text, which the bridge world reads (a reply value
  // would be serialized through the script engine here first).
  void answer() {
    if (!reply) return;
    if (state.load() == done) {
      if (quick.size() >= 64) quick.clear();
      quick[command] = std::chrono::steady_clock::now() - asked < answer_wait;
    }
    --unanswered;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(std::exchange(reply, nullptr));
  }
  ~PendingReply() {
    if (!reply) return;
    host.run_on_ui([r = reply, &n = unanswered] {
      --n;
      webkit_script_message_reply_return_error_message(r, "No answer");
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
    webkit_script_message_reply_return_error_message(reply, std::string(bridge_unavailable_text).c_str());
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

gboolean LinuxWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(request);
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const gchar* frame = webkit_navigation_action_get_frame_name(action);
    webkit_policy_decision_ignore(decision);  // never a second window
    if (w->m_settings.new_window_policy) w->m_settings.new_window_policy(*w, {url, frame ? frame : ""});
    return TRUE;
  }
  // Possibly a frame's: the content rule stops it if it is the top frame's (see on_load_failed).
  if (w->m_frames_guarded && w->other_origin_document(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (w->m_settings.navigation_policy && w->m_settings.navigation_policy(*w, url) == Navigation::deny) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

GtkWidget* LinuxWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // Scripts opening a window arrive here, not through the policy decision.
  auto* w = static_cast<LinuxWindow*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const gchar* frame = webkit_navigation_action_get_frame_name(action);
  if (w->m_settings.new_window_policy) w->m_settings.new_window_policy(*w, {uri ? uri : "", frame ? frame : ""});
  return nullptr;
}

void LinuxWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  if (w->m_error_shown) {
    // The error page is no page of the application: its loads are not told, so files for the page
    // wait for the application's own page.
    const gchar* uri = webkit_web_view_get_uri(view);
    if (event != WEBKIT_LOAD_COMMITTED || !uri || std::string_view(uri) == "about:blank") return;
    w->m_error_shown = false;
  }
  if (!w->m_settings.page_load) return;
  if (event == WEBKIT_LOAD_STARTED) w->m_settings.page_load(*w, PageLoad::started);
  if (event == WEBKIT_LOAD_FINISHED) w->m_settings.page_load(*w, PageLoad::finished);
}

gboolean LinuxWindow::on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                     gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  std::string url = uri ? uri : "";
  // The content rule refused a top-frame document of another origin: a navigation away from the
  // application, which goes to the policy as every other top-frame navigation does.
  constexpr int blocked_by_content_rule = 104;
  if (error->domain == WEBKIT_POLICY_ERROR && error->code == blocked_by_content_rule) {
    if (w->m_settings.navigation_policy) (void)w->m_settings.navigation_policy(*w, url);
    return TRUE;
  }
  if (event != WEBKIT_LOAD_STARTED || error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) || !w->own_address(url))
    return FALSE;
  // The application could not be reached: the host's own page, with a way to try again.
  w->m_error_shown = true;
  std::string html = error_page_html(w->m_host.settings().product_name, error->message, w->m_settings.url);
  webkit_web_view_load_html(view, html.c_str(), "about:blank");
  return TRUE;
}

void LinuxWindow::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  const gchar* uri = webkit_web_view_get_uri(view);
  std::lock_guard lock(w->m_mutex);
  w->m_url = uri ? uri : "";
}

gboolean LinuxWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  w->state_changed();
  if (w->m_settings.on_event) w->m_settings.on_event(*w, WindowEvent::close_requested);
  return TRUE;  // the close itself is always prevented
}

gboolean LinuxWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  if (w->m_settings.on_event) w->m_settings.on_event(*w, WindowEvent::focus_gained);
  return FALSE;
}

gboolean LinuxWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  if (w->m_settings.on_event) w->m_settings.on_event(*w, WindowEvent::focus_lost);
  return FALSE;
}

gboolean LinuxWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  w->state_changed();
  return FALSE;
}

gboolean LinuxWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  {
    std::lock_guard lock(w->m_mutex);
    w->m_state.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->m_state.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  w->state_changed();
  return FALSE;
}

gboolean LinuxWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<LinuxWindow*>(self);
  w->m_press_button = static_cast<int>(event->button);
  w->m_press_x = event->x_root;
  w->m_press_y = event->y_root;
  w->m_press_time = event->time;
  return FALSE;
}

void LinuxWindow::state_changed() {
  // Size and position are kept only for the normal (not maximized, not full-screen) window, so a
  // maximized window comes back maximized over its previous normal frame.
  bool normal;
  {
    std::lock_guard lock(m_mutex);
    normal = !m_state.maximized && !m_state.fullscreen;
  }
  if (normal && gtk_widget_get_visible(GTK_WIDGET(m_window))) {
    int x, y, width, height;
    gtk_window_get_position(m_window, &x, &y);
    gtk_window_get_size(m_window, &width, &height);
    std::lock_guard lock(m_mutex);
    m_state.x = x;
    m_state.y = y;
    m_state.width = width;
    m_state.height = height;
    m_state.has_position = true;
  }
  {
    std::lock_guard lock(m_mutex);
    m_state.decorated = gtk_window_get_decorated(m_window);
  }
  m_host.state_changed();
}

}  // namespace

std::unique_ptr<Host> make_host(Settings settings) { return std::make_unique<LinuxHost>(std::move(settings)); }

}  // namespace host
