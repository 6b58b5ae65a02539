/*
 * Implements Host for Linux with one object that owns the windows, the UI job queue and the tables
 * of schemes and certificates. Callers work through the Host interface and get windows back as
 * plain pointers, while ownership stays here. Work meant for the UI thread goes through the queue.
 */
#pragma once
// The real host on GTK 3 and WebKitGTK 4.1.
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/linux/single_instance.h"
#include "host/linux/ui_queue.h"
#include "host/linux/window.h"

namespace host::linux_host {

class LinuxHost : public Host {
 public:
  explicit LinuxHost(Settings settings) : Host(std::move(settings)) {}
  ~LinuxHost() override;

  util::Result<Instance> single_instance(std::vector<std::string> args,
                                         std::function<void(Host&, SecondLaunch)> on_second_launch) override;
  void register_scheme(std::string scheme, SchemeHandler handler) override;
  // Whether `scheme` is one of the custom schemes served to the window (UI thread).
  bool serves_scheme(std::string_view scheme) const;
  void allow_certificate(std::string host_name, std::string pem) override;
  int run(std::function<util::Result<void>(Host&)> setup) override;
  util::Result<Window*> create_window(WindowSettings settings) override;
  Window* window(std::string_view label) override;
  void run_on_ui(std::function<void()> job) override { m_queue.post(std::move(job)); }
  void run_after(std::chrono::nanoseconds delay, std::function<void()> job) override;
  bool idle_on_ui() { return m_queue.idle_on_ui(); }
  void exit(int code) override;
  util::Result<void> restart(const std::string& program, const std::vector<std::string>& args) override;
  util::Result<void> open_url(const std::string& url) override;
  util::Result<void> reveal(const std::filesystem::path& file) override;
  void message(MessageDialog dialog, std::function<void(bool)> answer) override;
  std::string scheme_base(std::string_view scheme) const override { return std::string(scheme) + "://localhost/"; }
  util::Result<std::filesystem::path> config_dir() const override { return config_dir_for(settings().identifier); }

  // Window state of every window, saved a moment after it changes and at exit.
  void state_changed();

 private:
  void make_context();
  void add_scheme(const std::string& scheme, const SchemeHandler& handler);
  // Static because GLib takes a plain C function pointer; state has to come through `data`.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  void save_states();

  std::mutex m_mutex;
  UiQueue m_queue;
  SingleInstance m_single;
  std::vector<std::pair<std::string, SchemeHandler>> m_schemes;
  std::vector<std::pair<std::string, std::string>> m_certificates;  // host name, PEM
  // `std::less<>` allows lookup by string_view without building a string. Members are destroyed in
  // reverse order, so windows still here outlive m_window_states but go before m_queue and
  // m_mutex.
  std::map<std::string, std::unique_ptr<LinuxWindow>, std::less<>> m_windows;
  WindowStates m_window_states;
  // A raw pointer, so member destruction releases nothing.
  WebKitWebContext* m_context = nullptr;
  std::atomic<int> m_exit_code{0};
  std::atomic<bool> m_save_pending{false};
};

}  // namespace host::linux_host
