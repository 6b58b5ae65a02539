// The host's windows: building one, its fire-and-forget operations, and its GTK and webview signals.
#include "host/linux/window.h"

#include <algorithm>
#include <string_view>

#include "host/error_page.h"
#include "host/linux/linux_host.h"

namespace host::linux_host {

namespace {

// The monitors' work areas, the primary one first (the first monitor when none is marked primary).
std::vector<Area> work_areas() {
  std::vector<Area> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* monitor) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    if (r.width > 0 && r.height > 0) out.push_back({r.x, r.y, r.width, r.height});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primary) add(monitor);
  }
  return out;
}

}  // namespace

util::Result<void> LinuxWindow::build(WebKitWebContext* context, const std::optional<WindowState>& saved) {
  // A saved place off every monitor (one unplugged since) is not where the window opens.
  const std::optional<WindowState> restore =
      saved ? std::optional<WindowState>(on_screen(*saved, work_areas())) : std::nullopt;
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
  // The engine's pop-up blocker stays on: a script opens no window (not even into the new-window
  // policy) unless a click asked for it.
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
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
    // The engine does not say which frame asked, so only a user's own click opens anything.
    if (!webkit_navigation_action_is_user_gesture(action)) return TRUE;
    if (w->m_settings.new_window_policy) w->m_settings.new_window_policy(*w, {url, frame ? frame : ""});
    return TRUE;
  }
  if (w->m_frames_guarded) {
    switch (w->frame_rule(url)) {
      case FrameRule::in_place:
        // Another site's page, or the sign-in path: a frame may load it; the top frame's is stopped
        // by the content rule before any request (see on_load_failed).
        if (webkit_navigation_action_is_redirect(action) && w->other_origin_document(url)) w->m_redirect_away = url;
        webkit_policy_decision_use(decision);
        return TRUE;
      case FrameRule::engine_refuses:
        // An address the engine cannot show: a frame's fails where it is, and only the top frame's
        // failure reaches the policy (load-failed is the top frame's alone).
        webkit_policy_decision_use(decision);
        return TRUE;
      case FrameRule::never:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case FrameRule::policy: break;
    }
  }
  if (w->m_settings.navigation_policy && w->m_settings.navigation_policy(*w, url) == Navigation::deny) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

GtkWidget* LinuxWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // Scripts opening a window arrive here, not through the policy decision; the engine's pop-up
  // blocker has already dropped those that no click asked for.
  auto* w = static_cast<LinuxWindow*>(self);
  if (!webkit_navigation_action_is_user_gesture(action)) return nullptr;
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
  if (event == WEBKIT_LOAD_STARTED) w->m_redirect_away.reset();
  if (event == WEBKIT_LOAD_COMMITTED && w->m_own) {
    // The engine lets a frame of another site send the top frame to a blank page; the window
    // is the application's, so the application comes back.
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && !w->own_address(uri)) {
      webkit_web_view_load_uri(view, w->m_settings.url.c_str());
      return;
    }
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
    // A load of the application's own address that redirected away: the browser gets where it
    // ended, once.
    if (!w->other_origin_document(url) && w->m_redirect_away) url = *w->m_redirect_away;
    w->m_redirect_away.reset();
    if (w->m_settings.navigation_policy) (void)w->m_settings.navigation_policy(*w, url);
    return TRUE;
  }
  // The top frame asked for an address the engine cannot show (see on_decide_policy).
  if (w->m_frames_guarded && w->frame_rule(url) == FrameRule::engine_refuses) {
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

}  // namespace host::linux_host
