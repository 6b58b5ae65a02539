#pragma once
// A window of the Linux host: a GTK window holding one webview.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/host.h"
#include "util/url.h"

namespace host::linux_host {

class LinuxHost;
struct PendingReply;

class LinuxWindow : public Window {
 public:
  LinuxWindow(LinuxHost& host, WindowSettings settings) : m_host(host), m_settings(std::move(settings)) {}
  util::Result<void> build(WebKitWebContext* context, const std::optional<WindowState>& saved);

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

  // The GTK window; for the UI thread only.
  GtkWindow* gtk_window() const { return m_window; }

  WindowState state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
  }

 private:
  // The bridge's reply path (bridge_reply.cpp).
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  Resolver reply_resolver(std::shared_ptr<PendingReply> pending, std::string id);
  void wait_for_answer(const std::shared_ptr<PendingReply>& pending);
  // The frame guard (frame_guard.cpp).
  void guard_frames_then_load();
  bool other_origin_document(const std::string& url) const;
  // How a navigation is decided while the frame guard is in place; the engine does not say which
  // frame a navigation is for.
  enum class FrameRule {
    policy,          // asked at once, as without the guard
    in_place,        // a frame's loads; the top frame's is refused by the content rule
    engine_refuses,  // no page shows it: a frame's fails in place, the top frame's goes to the policy
    never,           // not a page: refused at once
  };
  FrameRule frame_rule(const std::string& url) const;
  bool own_address(const std::string& url) const;
  // GTK and webview signals (window.cpp).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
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
  std::optional<std::string> m_redirect_away;  // where the top frame's load was last redirected off the origin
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

}  // namespace host::linux_host
