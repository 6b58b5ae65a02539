#include "shell/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "capture/capture.h"
#include "shell/commands.h"
#include "shell/inbox.h"
#include "shell/login.h"
#include "shell/menu.h"
#include "shell/sign_in.h"
#include "shell/tray.h"
#include "config/configuration.h"
#include "config/context.h"
#include "config/settings.h"
#include "library/library.h"
#include "library/media_scheme.h"
#include "capture/preferences.h"
#include "util/json.h"

namespace app {

bool is_app(const util::url::Url& url, const util::url::Url& home) {
  return url.origin().same_origin(home.origin());
}

namespace {

// Addresses no system handler is given: the program's own schemes (a deep link handed out would
// come back as if the browser had sent it), local files and inline documents.
bool never_handed_out(const util::url::Url& url) {
  return url.scheme == "sorvi" || url.scheme == "sorvi-media" || url.scheme == "file" || url.scheme == "data";
}

Route route_of(const util::url::Url& url, const util::url::Url& home) {
  if (is_app(url, home)) return url.pathname() == sign_in_path ? Route::sign_in : Route::load;
  if (url.scheme == "about") return Route::load;
  if (never_handed_out(url)) return Route::drop;
  return Route::open_in_browser;
}

}  // namespace

Route route(std::string_view text, const util::url::Url& home) {
  auto url = util::url::parse(text);
  if (!url) return Route::drop;  // nothing a browser could open either
  return route_of(*url, home);
}

// The opener gets the address as the URL standard writes it, not as the engine spelt it.
host::Navigation navigation_policy(host::Host& host, const util::url::Url& home, const std::string& text) {
  auto url = util::url::parse(text);
  if (!url) return host::Navigation::deny;
  switch (route_of(*url, home)) {
    case Route::load: return host::Navigation::allow;
    case Route::sign_in: sign_in::start(host, home, *url); return host::Navigation::deny;
    case Route::open_in_browser: (void)host.open_url(url->href()); return host::Navigation::deny;
    case Route::drop: return host::Navigation::deny;
  }
  return host::Navigation::deny;
}

void new_window_policy(host::Host& host, const host::NewWindowRequest& request) {
  // Never a second window, whatever the address: even the application's own pages go to the browser.
  if (auto url = util::url::parse(request.url); url && !never_handed_out(*url)) (void)host.open_url(url->href());
}

void page_load_hook(host::Host& host, host::Window& window, host::PageLoad event) {
  (void)preferences::listen(host, true);  // a page paused the capture shortcut: on again
  inbox::page_loaded(host, window, event);
}

void window_event(host::Host& host, host::Window& window, host::WindowEvent event) {
  switch (event) {
    case host::WindowEvent::close_requested:
      // The tray keeps the program reachable; where the desktop shows no tray, closing the window
      // is the user's only way out, so it quits.
      if (tray::shown(host)) window.hide();
      else host.exit(0);
      break;
    case host::WindowEvent::focus_gained: updates::window_focused(host); break;
    case host::WindowEvent::focus_lost: break;
  }
}

host::WindowSettings main_window_settings(host::Host& host, const util::url::Url& home, bool visible) {
  host::WindowSettings s;
  s.label = host::main_window_label;
  s.title = "sorvi";
  s.url = home.href();
  s.inner_size = {1280, 840};
  s.min_inner_size = host::Size{720, 520};
  s.visible = visible;
  s.init_script = start_script;
  s.own_origin = home.origin().serialize();
  s.top_frame_paths = {std::string(sign_in_path)};
  s.navigation_policy = [&host, home](host::Window&, const std::string& url) {
    return navigation_policy(host, home, url);
  };
  s.new_window_policy = [&host](host::Window&, const host::NewWindowRequest& r) { new_window_policy(host, r); };
  s.page_load = [&host](host::Window& w, host::PageLoad e) { page_load_hook(host, w, e); };
  s.on_event = [&host](host::Window& w, host::WindowEvent e) { window_event(host, w, e); };
  return s;
}

host::Window* bring_forward(host::Host& host) { return tray::bring_forward(host); }

void on_second_launch(host::Host& host, host::SecondLaunch launch) {
  host.handle_deep_link_args(launch.args);
  bring_forward(host);
  inbox::opened_by(host, launch.args, launch.cwd);
}

void on_deep_link(host::Host& host, const util::url::Url& home, const std::string& payload) {
  // The payload is read as a whole: one item that is not a URL drops the whole notification.
  util::Json items = util::Json::parse(payload, nullptr, false);
  if (!items.is_array()) return;
  std::vector<util::url::Url> urls;
  for (const auto& item : items) {
    if (!item.is_string()) return;
    auto url = util::url::parse(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) sign_in::finish(host, home, url);
}

util::Result<void> setup(host::Host& host, const std::vector<std::string>& args) {
  auto home = util::url::parse(config::web_app_base_address());
  if (!home) return util::fail("invalid base address " + config::web_app_base_address() + ": " + home.error());
  host.manage(std::make_shared<updates::Home>(updates::Home{*home}));
  if (auto r = login::plugin(host); !r) return util::fail(r.error());
  preferences::load(host, {&login::first_launch, [](host::Host& h) -> util::Result<bool> { return login::enabled(h); },
                           &login::set});
  menu::listen(host);
  host.on_deep_link([home = *home](host::Host& h, const std::string& payload) { on_deep_link(h, home, payload); });
  auto window = host.create_window(main_window_settings(host, *home, !login::at_login(args)));
  if (!window) return util::fail(window.error());
  if (auto tray = tray::build(host); !tray) return util::fail(tray.error());
  updates::watch(host);
  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  inbox::opened_by(host, args, cwd_error ? std::filesystem::path() : cwd);
  return {};
}

host::Settings host_settings() {
  return {std::string(config::settings::identifier()), config::product_name, {config::deep_link_scheme}};
}

namespace {

struct ContextJob {
  util::Result<config::ApplicationContext> result = util::fail("the context was not built");
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  job->result = config::build_application_context(config::AssetProvider{}, config::IconSize{32, 32});
  return nullptr;
}

// The context is built on a thread of its own with a large stack, as the build may recurse deeply.
std::shared_ptr<const config::ApplicationContext> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "failed to build the application context: %s\n", job.result.error().c_str());
    std::exit(101);
  }
  return std::make_shared<const config::ApplicationContext>(std::move(*job.result));
}

// The shared state objects are registered once; a second registration of a type is a start-up
// fault, since the other parts would silently keep finding the first value.
template <class T>
void register_once(host::Host& host, std::shared_ptr<T> value) {
  if (host.manage(std::move(value))) return;
  std::fprintf(stderr, "shared state registered twice: %s\n", typeid(T).name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

host::Permission permission_of(std::shared_ptr<const config::ApplicationContext> context) {
  auto decide = [context](const std::string& command, const std::string& window, const std::string& page_url) {
    // A test build's own commands, for the program's own pages only (none in a release build).
    if (commands::is_extra(command)) {
      auto url = util::url::parse(page_url);
      return url && window == host::main_window_label && context->classify_page(*url).kind == config::PageOrigin::Kind::Local;
    }
    return context->permits(command, window, page_url);
  };
  // The context never changes, so a decision holds for as long as the page stays where it is:
  // a page's calls skip parsing and classifying its address each time.
  struct Seen {
    std::mutex mutex;
    std::string window, page_url;
    std::unordered_map<std::string, bool> by_command;
  };
  auto seen = std::make_shared<Seen>();
  return [decide, seen](const std::string& command, const std::string& window, const std::string& page_url) {
    std::lock_guard lock(seen->mutex);
    if (seen->window != window || seen->page_url != page_url || seen->by_command.size() >= 64) {
      seen->window = window;
      seen->page_url = page_url;
      seen->by_command.clear();
    }
    if (auto it = seen->by_command.find(command); it != seen->by_command.end()) return it->second;
    bool allowed = decide(command, window, page_url);
    seen->by_command.emplace(command, allowed);
    return allowed;
  };
}

int run(host::Host& host, const std::vector<std::string>& args) {
  // Single instance first: a second launch hands over its arguments and ends here.
  // Without the lock this could be a second instance writing the same library: it does not run.
  auto instance = host.single_instance(args, &on_second_launch);
  if (!instance) {
    std::fprintf(stderr, "single instance: %s; not starting\n", instance.error().c_str());
    return 1;
  }
  switch (*instance) {
    case host::Instance::first: break;
    case host::Instance::handed_over: return 0;
    case host::Instance::not_taken: std::fprintf(stderr, "%s\n", not_taken_text.data()); return 1;
    case host::Instance::too_large: std::fprintf(stderr, "%s\n", too_large_text.data()); return 1;
  }
  // The opener, deep links, message dialogs and window state are the host's own.
  // Global shortcuts: no shortcut yet; every shortcut event starts a capture.
  capture::plugin(host, {.hand_over = [](host::Host& h, capture::Shot s) {
                           inbox::deliver(h, {inbox::File{std::move(s.name), std::move(s.data), std::move(s.save_to),
                                                          std::move(s.mime)}});
                         },
                         .bring_forward = [](host::Host& h) { (void)tray::bring_forward(h); },
                         .show_saved = [](host::Host& h) { tray::show_saved(h); }});
  // The updater's settings are registered by main (updates::plugin): without them, as in tests of
  // run(), no check ever leaves the computer.
  register_once(host, std::make_shared<sign_in::Pending>());
  register_once(host, std::make_shared<inbox::Inbox>());
  register_once(host, std::make_shared<updates::Offer>());
  auto library_state = std::make_shared<library::State>();
  register_once(host, library_state);
  // The sorvi-media scheme: library::serve, one thread per request, allowing the web application's origin.
  library_state->set_media_base(library::register_media(host, [](host::Host& h) -> std::optional<util::url::Url> {
    auto home = h.try_state<updates::Home>();
    if (!home) return std::nullopt;
    return home->url;
  }));
  commands::extra_registrations(host);
  host.set_invoke_handler(&commands::handle);
  // The deep-link component reads the process's own arguments before anyone listens, so a first
  // launch with a deep link reaches no handler.
  host.handle_deep_link_args(args);
  auto context = build_context_on_thread();
  host.set_permission(permission_of(context));
  if (context->default_window_icon) {
    const auto& icon = *context->default_window_icon;
    host.set_default_window_icon({icon.width, icon.height, icon.rgba});
  }
  return host.run([args](host::Host& h) { return setup(h, args); });
}

}  // namespace app
