// The host proper: single instance, custom schemes and certificates, the event loop, windows and
// their saved state, restart, the opener and message dialogs.
#include "host/linux/linux_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "host/linux/opener.h"

namespace host {
namespace linux_host {

LinuxHost::~LinuxHost() = default;

util::Result<Instance> LinuxHost::single_instance(std::vector<std::string> args,
                                                  std::function<void(Host&, SecondLaunch)> on_second_launch) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current folder cannot be read, the launch goes on with an empty one.
  SecondLaunch me{std::move(args), ec ? std::string() : cwd.string()};
  // A launch is taken when the UI thread gets to it in time: an instance whose loop is hung
  // takes nothing, and the launcher ends instead of waiting on it.
  return m_single.acquire(settings().identifier, me,
                          [this, cb = std::move(on_second_launch)](SecondLaunch l,
                                                                   const std::function<bool()>& still_waiting) {
                            // The UI thread and the listener race to move `state` away from
                            // pending, and exactly one wins. If the UI thread gets there first,
                            // the launch is started and the listener waits for its verdict; if the
                            // listener's time runs out first, the launch is abandoned.
                            enum { pending, started, abandoned };
                            auto state = std::make_shared<std::atomic<int>>(pending);
                            auto taken = std::make_shared<std::promise<bool>>();
                            auto answer = taken->get_future();
                            run_on_ui([this, cb, l = std::move(l), state, taken, &still_waiting]() mutable {
                              int expected = pending;
                              // An abandoned launch stops here, before it touches still_waiting:
                              // that reference belongs to the listener's call, which has returned
                              // by then.
                              if (!state->compare_exchange_strong(expected, started)) return;
                              bool go = still_waiting();  // the listener waits on `answer` meanwhile
                              // The verdict is given before the callback runs, so the listener
                              // does not wait for the callback's work. still_waiting must not be
                              // used after this line, since the listener may return at once.
                              taken->set_value(go);
                              if (go) cb(*this, std::move(l));
                            });
                            if (answer.wait_for(take_timeout) != std::future_status::ready) {
                              int expected = pending;
                              // If this swap fails, the job started just as the time ran out, and
                              // its verdict is awaited below after all.
                              if (state->compare_exchange_strong(expected, abandoned)) return false;
                            }
                            return answer.get();
                          });
}

bool LinuxHost::serves_scheme(std::string_view scheme) const {
  for (const auto& entry : m_schemes)
    if (entry.first == scheme) return true;
  return false;
}

// Before run() has made the web context the scheme is only stored, and make_context registers it
// later; afterwards it is registered at once. It is stored in both cases, as serves_scheme looks
// there.
void LinuxHost::register_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(m_mutex);
  if (m_context) add_scheme(scheme, handler);
  m_schemes.emplace_back(std::move(scheme), std::move(handler));
}

// Only adds to the list that make_context goes through, so call it before run().
void LinuxHost::allow_certificate(std::string host_name, std::string pem) {
  std::lock_guard lock(m_mutex);
  m_certificates.emplace_back(std::move(host_name), std::move(pem));
}

int LinuxHost::run(std::function<util::Result<void>(Host&)> setup) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building sorvi: cannot open the display\n");
    return 101;
  }
  // The context and the saved window states come before setup, because create_window, which setup
  // may call, needs both.
  make_context();
  if (auto dir = config_dir()) m_window_states = load_window_states(*dir / window_state_file);
  run_on_ui([this, setup = std::move(setup)] {
    if (!setup) return;
    auto r = setup(*this);
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      // Ends the process on the spot, without destructors or exit handlers, so window states are
      // not saved after a failed setup.
      std::_Exit(101);
    }
  });
  gtk_main();
  // Catches changes whose delayed save (state_changed) had not run when the loop ended.
  save_states();
  return m_exit_code.load();
}

util::Result<Window*> LinuxHost::create_window(WindowSettings settings) {
  // The label is the key in m_windows and in the saved states, so it has to be unique among the
  // open windows.
  if (window(settings.label)) return util::fail("a window labelled " + settings.label + " already exists");
  std::optional<WindowState> restore;
  if (auto it = m_window_states.find(settings.label); it != m_window_states.end()) restore = it->second;
  auto w = std::make_unique<LinuxWindow>(*this, std::move(settings));
  // The window enters m_windows only once it is built; if building fails, it is destroyed here and
  // the label stays free.
  if (auto r = w->build(m_context, restore); !r) return util::fail(r.error());
  LinuxWindow* raw = w.get();
  std::lock_guard lock(m_mutex);
  m_windows.emplace(raw->label(), std::move(w));
  return raw;
}

// The pointer is borrowed: m_windows keeps the ownership. Null when no window has the label.
Window* LinuxHost::window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

void LinuxHost::run_after(std::chrono::nanoseconds delay, std::function<void()> job) {
  // Whole milliseconds, rounded up: a timer never fires early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0))).count();
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      +[](gpointer f) -> gboolean {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), +[](gpointer f) { delete static_cast<std::function<void()>*>(f); });
}

void LinuxHost::exit(int code) {
  // Stored before the loop is told to quit, since run() returns this value once gtk_main ends.
  m_exit_code = code;
  run_on_ui([] { gtk_main_quit(); });
}

util::Result<void> LinuxHost::restart(const std::string& program, const std::vector<std::string>& args) {
  // On the UI thread, so that no window state changes while it is saved; the new program takes
  // this process's place. The lock and the socket are opened close-on-exec: they go with the
  // exec itself, so the new program starts as the one instance, and a failed exec leaves this
  // one running with both still held.
  auto done = std::make_shared<std::promise<std::string>>();
  // Holds its own copies of the program and the arguments, as argv points into them up to the
  // exec.
  auto job = [this, program, args, done] {
    save_states();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An exec discards whatever is still in the stdio buffers, so they are written out first.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when the exec failed; on success this code no longer exists in the process.
    done->set_value(std::strerror(errno));
  };
  auto why = done->get_future();
  // The UI thread runs the job directly: if it queued the job and then waited in why.get(), it
  // would wait for itself. Another thread queues it and blocks until the exec has failed.
  if (g_main_context_is_owner(g_main_context_default())) job();
  else run_on_ui(job);
  return util::fail("cannot start " + program + ": " + why.get());
}

util::Result<void> LinuxHost::open_url(const std::string& url) { return open_with_system(url); }

// The qualified name picks the free function; a plain reveal(file) would call this method again
// without end.
util::Result<void> LinuxHost::reveal(const std::filesystem::path& file) { return linux_host::reveal(file); }

void LinuxHost::message(MessageDialog d, std::function<void(bool)> answer) {
  run_on_ui([this, d = std::move(d), answer = std::move(answer)] {
    GtkMessageType type = d.kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                          : d.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = d.buttons == DialogButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                             : d.buttons == DialogButtons::yes_no  ? GTK_BUTTONS_YES_NO
                                                                   : GTK_BUTTONS_OK;
    // A label that names no open window leaves the owner null, and the dialog is shown without a
    // parent.
    GtkWindow* owner = nullptr;
    if (!d.owner.empty()) {
      std::lock_guard lock(m_mutex);
      if (auto it = m_windows.find(d.owner); it != m_windows.end()) owner = it->second->gtk_window();
    }
    // The message goes through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                               d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.empty() ? settings().product_name.c_str() : d.title.c_str());
    // The callback gets a heap copy that outlives this job; the signal connection owns it and
    // deletes it with its closure.
    auto* cb = new std::function<void(bool)>(answer);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
          auto* f = static_cast<std::function<void(bool)>*>(data);
          // Cancel, No and closing the dialog without a button all count as false.
          bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
          // The dialog is destroyed before the answer runs. `f` is still valid then, because GLib
          // keeps the closure until the running handler returns.
          gtk_widget_destroy(GTK_WIDGET(dlg));
          if (*f) (*f)(yes);
        }),
        cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
}

void LinuxHost::state_changed() {
  // The first change starts the timer and later ones join it without moving it: changes at 0, 100
  // and 400 ms lead to one save at about 500 ms.
  if (m_save_pending.exchange(true)) return;
  g_timeout_add(
      500,
      +[](gpointer self) -> gboolean {
        auto* h = static_cast<LinuxHost*>(self);
        // Cleared before saving, so a change that comes during the save starts a new timer and is
        // not lost.
        h->m_save_pending = false;
        h->save_states();
        return G_SOURCE_REMOVE;
      },
      this);
}

void LinuxHost::make_context() {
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
  // Registers what was stored before the context existed; later schemes go through
  // register_scheme.
  for (auto& [scheme, handler] : m_schemes) add_scheme(scheme, handler);
  for (auto& [host_name, pem] : m_certificates) {
    GError* err = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &err);
    if (!certificate) {
      std::fprintf(stderr, "certificate for %s not accepted: %s\n", host_name.c_str(), err ? err->message : "");
      g_clear_error(&err);
      // A certificate that does not parse is reported and skipped; the others still apply.
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(m_context, certificate, host_name.c_str());
    g_object_unref(certificate);
  }
}

void LinuxHost::add_scheme(const std::string& scheme, const SchemeHandler& handler) {
  // The pair is the user data of every request for this scheme. The web context owns it and
  // deletes it through the notify function.
  auto* entry = new std::pair<LinuxHost*, SchemeHandler>(this, handler);
  webkit_web_context_register_uri_scheme(m_context, scheme.c_str(), &LinuxHost::on_scheme_request, entry,
                                         [](gpointer p) { delete static_cast<std::pair<LinuxHost*, SchemeHandler>*>(p); });
  // Pages get the scheme as a secure origin that may be read across origins.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Runs for each request of a registered scheme: it copies method, address and headers into a
// SchemeRequest and hands that to the handler with a Responder, which may answer later and from
// another thread.
void LinuxHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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
  // Keeps the request alive until the answer; the matching unref follows the finish call in the
  // responder's job.
  g_object_ref(request);
  Responder responder([self, request](SchemeResponse r) {
    self->run_on_ui([request, r = std::move(r)] {
      // Copies the body, so the stream does not depend on `r`, which goes away with the job.
      GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
      g_object_unref(stream);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (auto& [name, value] : r.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // The content type is set on the response itself as well as in its headers; header names
        // are compared without regard to case.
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

// Merges the open windows into m_window_states and writes the whole map, so labels without an open
// window keep the state they had last.
void LinuxHost::save_states() {
  auto dir = config_dir();
  if (!dir) return;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [label, w] : m_windows) {
      WindowState s = w->state();
      // A window that reports no size does not overwrite its last good state.
      if (s.width > 0 && s.height > 0) m_window_states[label] = s;
    }
  }
  if (auto r = save_window_states(*dir / window_state_file, m_window_states); !r)
    std::fprintf(stderr, "window state not saved: %s\n", r.error().c_str());
}

}  // namespace linux_host

std::unique_ptr<Host> make_host(Settings settings) {
  return std::make_unique<linux_host::LinuxHost>(std::move(settings));
}

}  // namespace host
