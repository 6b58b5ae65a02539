#pragma once
// An in-memory host for unit tests: records what the program does (scripts evaluated, windows
// shown and hidden, addresses opened, dialogs) and lets a test drive the events (page loads, close
// requests, focus, second launches, deep links, command calls).
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "host/host.h"

namespace host::fake {

struct Answer {
  bool ok = false;
  util::Json value;
};

class FakeWindow;

class FakeHost : public Host {
 public:
  explicit FakeHost(Settings settings = {"app.sorvi.test", "sorvi", {"sorvi"}},
                    std::filesystem::path config_dir = {});

  // Host
  util::Result<Instance> single_instance(std::vector<std::string> args,
                                         std::function<void(Host&, SecondLaunch)> on_second_launch) override;
  void register_scheme(std::string scheme, SchemeHandler handler) override;
  int run(std::function<util::Result<void>(Host&)> setup) override;  // runs setup, then the queue
  util::Result<Window*> create_window(WindowSettings settings) override;
  Window* window(std::string_view label) override;
  void run_on_ui(std::function<void()> job) override;
  // On the fake clock: the job runs when advance() reaches its time.
  void run_after(std::chrono::nanoseconds delay, std::function<void()> job) override;
  void exit(int code) override;
  util::Result<void> restart(const std::string& program, const std::vector<std::string>& args) override;
  util::Result<void> open_url(const std::string& url) override;
  util::Result<void> reveal(const std::filesystem::path& file) override;
  void message(MessageDialog dialog, std::function<void(bool)> answer) override;
  std::string scheme_base(std::string_view scheme) const override;
  util::Result<std::filesystem::path> config_dir() const override;

  // Driving
  void drain();  // runs the UI-thread queue until it is empty
  // Moves the fake clock on by `by`, running the timers that come due in their order (each with
  // the UI-thread queue drained after it), then drains the queue.
  void advance(std::chrono::nanoseconds by);
  // A page call through the permission check and the command handler.
  std::future<Answer> call(std::string command, util::Json args, std::string page_url,
                           std::string window = std::string(main_window_label));
  // Waits (up to a few seconds, running the UI queue) for a call's answer.
  Answer wait(std::future<Answer>& answer);
  void second_launch(SecondLaunch launch);  // as the running instance receives one
  Navigation navigate(const std::string& label, const std::string& url);  // asks the policy
  void new_window(const std::string& label, NewWindowRequest request);
  void page_load(const std::string& label, PageLoad event);
  void window_event(const std::string& label, WindowEvent event);
  void scheme_request(const std::string& scheme, SchemeRequest request, Responder responder);

  // Records
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed() const;
  std::vector<MessageDialog> dialogs() const;
  std::optional<int> exit_code() const;
  // The restarts asked for: the program and its arguments (program first).
  std::vector<std::vector<std::string>> restarts() const;
  std::vector<std::string> registered_schemes() const;
  FakeWindow* fake_window(const std::string& label);

  // Outcomes to hand out
  void set_other_instance_running(bool running) { m_other_instance = running; }
  // The other instance holds the lock but takes no launch (stopped, hung).
  void set_other_instance_stuck(bool stuck) { m_other_stuck = stuck; }
  // The single-instance check gives this (a launch too long to hand over, a lock it cannot check).
  void set_single_instance_answer(util::Result<Instance> answer) { m_instance_answer = std::move(answer); }
  void set_open_fails(bool fails) { m_open_fails = fails; }
  void set_restart_fails(bool fails) { m_restart_fails = fails; }
  std::vector<SecondLaunch> forwarded() const;  // launches handed to "the other instance"

 private:
  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
  std::chrono::nanoseconds m_now{0};  // the fake clock
  std::uint64_t m_timer_count = 0;
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, std::function<void()>> m_timers;  // by due time
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> m_windows;
  std::map<std::string, SchemeHandler, std::less<>> m_schemes;
  std::function<void(Host&, SecondLaunch)> m_on_second_launch;
  std::vector<std::string> m_opened;
  std::vector<std::filesystem::path> m_revealed;
  std::vector<MessageDialog> m_dialogs;
  std::vector<SecondLaunch> m_forwarded;
  std::optional<int> m_exit;
  std::vector<std::vector<std::string>> m_restarts;
  bool m_restart_fails = false;
  std::filesystem::path m_config_dir;
  bool m_other_instance = false;
  bool m_other_stuck = false;
  std::optional<util::Result<Instance>> m_instance_answer;
  bool m_open_fails = false;
};

class FakeWindow : public Window {
 public:
  FakeWindow(FakeHost& host, WindowSettings settings);
  const std::string& label() const override { return m_settings.label; }
  void eval(std::string script) override;
  void navigate(std::string url) override;
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void start_dragging() override;
  void toggle_maximize() override;
  bool is_visible() const override;
  std::string url() const override;

  const WindowSettings& settings() const { return m_settings; }
  std::vector<std::string> scripts() const;  // evaluated, in order
  std::vector<std::string> actions() const;  // "show", "hide", "unminimize", "focus", "drag", ...
  bool maximized() const;

 private:
  friend class FakeHost;
  FakeHost& m_host;
  WindowSettings m_settings;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_scripts;
  std::vector<std::string> m_actions;
  bool m_visible;
  bool m_maximized = false;
  std::string m_url;
};

}  // namespace host::fake
