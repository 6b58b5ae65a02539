/*
 * Plays the host in memory: window and system calls are recorded for later reading, not carried
 * out. Jobs wait in m_queue and timers in m_timers until a method such as run, advance or call
 * drains them on the caller's thread. Timers follow m_now, a clock that advance moves, not real
 * time. Shared state is read and written under m_mutex, while jobs and callbacks run with it
 * released, so they can call back into the host.
 */
#include "host/fake/fake_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace host::fake {

FakeHost::FakeHost(Settings settings, std::filesystem::path config_dir)
    : Host(std::move(settings)), m_config_dir(std::move(config_dir)) {}

// The checks go by precedence: a preset answer wins, then a stuck instance, then a running one.
// The callback is kept only on the last path, so second_launch does nothing after any other
// answer.
util::Result<Instance> FakeHost::single_instance(std::vector<std::string> args,
                                                 std::function<void(Host&, SecondLaunch)> on_second_launch) {
  std::lock_guard lock(m_mutex);
  if (m_instance_answer) return *m_instance_answer;
  if (m_other_stuck) return Instance::not_taken;
  if (m_other_instance) {
    // Records what a running instance would be sent: the arguments and the current folder.
    m_forwarded.push_back({std::move(args), std::filesystem::current_path().string()});
    return Instance::handed_over;
  }
  m_on_second_launch = std::move(on_second_launch);
  return Instance::first;
}

void FakeHost::register_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(m_mutex);
  m_schemes[std::move(scheme)] = std::move(handler);
}

// Does not wait for events: it returns as soon as the queue is empty. A failed setup returns 101
// and leaves the jobs it queued undone. Without a call to exit the result is 0.
int FakeHost::run(std::function<util::Result<void>(Host&)> setup) {
  if (setup) {
    auto r = setup(*this);
    if (!r) return 101;
  }
  drain();
  std::lock_guard lock(m_mutex);
  return m_exit.value_or(0);
}

util::Result<Window*> FakeHost::create_window(WindowSettings settings) {
  std::lock_guard lock(m_mutex);
  if (m_windows.count(settings.label)) return util::fail("a window labelled " + settings.label + " already exists");
  // The label is copied first because settings is moved into the window before the map needs its
  // key.
  auto label = settings.label;
  auto w = std::make_unique<FakeWindow>(*this, std::move(settings));
  // Taken before the move; the map owns the window, and callers only borrow this pointer.
  Window* raw = w.get();
  m_windows.emplace(label, std::move(w));
  return raw;
}

Window* FakeHost::window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

FakeWindow* FakeHost::fake_window(const std::string& label) {
  // The cast holds because create_window stores only FakeWindow objects; null passes through for
  // an unknown label.
  return static_cast<FakeWindow*>(window(label));
}

// Only queues the job, even when called from another job; it runs at the next turn of drain.
void FakeHost::run_on_ui(std::function<void()> job) {
  std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(job));
}

void FakeHost::run_after(std::chrono::nanoseconds delay, std::function<void()> job) {
  std::lock_guard lock(m_mutex);
  // The key is the due time plus a running count, so timers due at the same moment run in the
  // order they were set. A negative delay counts as zero.
  m_timers.emplace(std::pair{m_now + std::max(delay, std::chrono::nanoseconds(0)), m_timer_count++}, std::move(job));
}

// Steps from timer to timer. With the clock at 0 and timers due at 10 and 30, advancing by 20 runs
// the first at 10, then stops the clock at 20. A timer that the first job sets for 5 later is due
// at 15 and still runs in this call.
void FakeHost::advance(std::chrono::nanoseconds by) {
  std::chrono::nanoseconds until;
  {
    std::lock_guard lock(m_mutex);
    until = m_now + by;
  }
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(m_mutex);
      auto next = m_timers.begin();
      if (next == m_timers.end() || next->first.first > until) {
        m_now = until;
        break;
      }
      // The clock moves before the job runs, so a run_after inside the job counts from this
      // timer's due time.
      m_now = next->first.first;
      job = std::move(next->second);
      m_timers.erase(next);
    }
    job();
    // Work queued by this timer finishes before the clock moves on to the next one.
    drain();
  }
  // Runs jobs that were already queued when no timer came due.
  drain();
}

// Takes one job at a time and looks at the queue again afterwards, so jobs added by a job run in
// the same call.
void FakeHost::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(m_mutex);
      if (m_queue.empty()) return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    job();
  }
}

void FakeHost::exit(int code) {
  // Only stores the code. Jobs still queued go on running, and a later call replaces the code.
  std::lock_guard lock(m_mutex);
  m_exit = code;
}

util::Result<void> FakeHost::open_url(const std::string& url) {
  std::lock_guard lock(m_mutex);
  // Recorded before the failure check, so failed attempts are listed too.
  m_opened.push_back(url);
  if (m_open_fails) return util::fail("no handler for " + url);
  return {};
}

util::Result<void> FakeHost::reveal(const std::filesystem::path& file) {
  std::lock_guard lock(m_mutex);
  m_revealed.push_back(file);
  return {};
}

void FakeHost::message(MessageDialog dialog, std::function<void(bool)> answer) {
  {
    std::lock_guard lock(m_mutex);
    m_dialogs.push_back(std::move(dialog));
  }
  // The answer is always yes, but comes through the queue, so the caller never gets it from within
  // its own call.
  if (answer) run_on_ui([answer] { answer(true); });
}

std::string FakeHost::scheme_base(std::string_view scheme) const {
  return std::string(scheme) + "://localhost/";
}

util::Result<std::filesystem::path> FakeHost::config_dir() const {
  // An empty folder plays the case of a user without a home folder.
  if (m_config_dir.empty()) return util::fail("No home folder");
  return m_config_dir;
}

std::future<Answer> FakeHost::call(std::string command, util::Json args, std::string page_url, std::string window) {
  // The answer callback shares ownership, so a command can answer after this method has returned.
  // Resolver passes on only the first answer, which matters because a promise throws when set
  // twice.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invoke call{std::move(command), std::move(args), std::move(window), std::move(page_url),
              Resolver([promise](bool ok, util::Json value) { promise->set_value({ok, std::move(value)}); })};
  // Calls arrive on the UI thread.
  run_on_ui([this, call = std::move(call)]() mutable { dispatch(std::move(call)); });
  // Runs the dispatch at once: a command that answers directly leaves the future ready, and one
  // that answers later leaves it for wait.
  drain();
  return future;
}

// Keeps draining while it waits, since the answer may depend on a queued job or another thread.
// The ten-second limit is real time and m_now stands still, so an answer that hangs on a timer
// needs advance first. A successful wait uses up the future.
Answer FakeHost::wait(std::future<Answer>& answer) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    drain();
    if (std::chrono::steady_clock::now() > until) return {false, "no answer"};
  }
  drain();
  return answer.get();
}

void FakeHost::second_launch(SecondLaunch launch) {
  std::function<void(Host&, SecondLaunch)> cb;
  {
    std::lock_guard lock(m_mutex);
    cb = m_on_second_launch;
  }
  if (cb) cb(*this, std::move(launch));
  drain();
}

// Asks the window's policy as a page navigation would, and m_url changes only if the policy allows
// it. An unknown window or one without a policy gives allow and leaves the address alone.
// FakeWindow::navigate skips the policy.
Navigation FakeHost::navigate(const std::string& label, const std::string& url) {
  auto* w = fake_window(label);
  if (!w || !w->m_settings.navigation_policy) return Navigation::allow;
  auto d = w->m_settings.navigation_policy(*w, url);
  if (d == Navigation::allow) {
    std::lock_guard lock(w->m_mutex);
    w->m_url = url;
  }
  drain();
  return d;
}

void FakeHost::new_window(const std::string& label, NewWindowRequest request) {
  auto* w = fake_window(label);
  if (w && w->m_settings.new_window_policy) w->m_settings.new_window_policy(*w, request);
  drain();
}

void FakeHost::page_load(const std::string& label, PageLoad event) {
  auto* w = fake_window(label);
  if (w && w->m_settings.page_load) w->m_settings.page_load(*w, event);
  drain();
}

void FakeHost::window_event(const std::string& label, WindowEvent event) {
  auto* w = fake_window(label);
  if (w && w->m_settings.on_event) w->m_settings.on_event(*w, event);
  drain();
}

void FakeHost::scheme_request(const std::string& scheme, SchemeRequest request, Responder responder) {
  SchemeHandler h;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_schemes.find(scheme);
    if (it != m_schemes.end()) h = it->second;
  }
  // With no handler the responder is dropped on return; if that was the last copy, its state sends
  // the "No answer" response.
  if (h) h(*this, std::move(request), std::move(responder));
}

std::vector<std::string> FakeHost::opened_urls() const {
  std::lock_guard lock(m_mutex);
  return m_opened;
}

std::vector<std::filesystem::path> FakeHost::revealed() const {
  std::lock_guard lock(m_mutex);
  return m_revealed;
}

std::vector<MessageDialog> FakeHost::dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_dialogs;
}

util::Result<void> FakeHost::restart(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(m_mutex);
  // The program comes first, then its arguments, and the line is kept even when the restart is set
  // to fail.
  std::vector<std::string> line{program};
  line.insert(line.end(), args.begin(), args.end());
  m_restarts.push_back(std::move(line));
  if (m_restart_fails) return util::fail("cannot run " + program);
  return {};
}

std::vector<std::vector<std::string>> FakeHost::restarts() const {
  std::lock_guard lock(m_mutex);
  return m_restarts;
}

std::optional<int> FakeHost::exit_code() const {
  std::lock_guard lock(m_mutex);
  return m_exit;
}

std::vector<std::string> FakeHost::registered_schemes() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (auto& [k, v] : m_schemes) out.push_back(k);
  return out;
}

std::vector<SecondLaunch> FakeHost::forwarded() const {
  std::lock_guard lock(m_mutex);
  return m_forwarded;
}

// ---- FakeWindow ----------------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeHost& host, WindowSettings settings)
    : m_host(host), m_settings(std::move(settings)), m_visible(m_settings.visible), m_url(m_settings.url) {}

// Scripts are stored in call order and never run.
void FakeWindow::eval(std::string script) {
  std::lock_guard lock(m_mutex);
  m_scripts.push_back(std::move(script));
}

void FakeWindow::navigate(std::string url) {
  std::lock_guard lock(m_mutex);
  // Built before the move below, which may leave url empty.
  m_actions.push_back("navigate " + url);
  m_url = std::move(url);
}

void FakeWindow::show() {
  std::lock_guard lock(m_mutex);
  m_actions.push_back("show");
  m_visible = true;
}

void FakeWindow::hide() {
  std::lock_guard lock(m_mutex);
  m_actions.push_back("hide");
  m_visible = false;
}

void FakeWindow::unminimize() {
  std::lock_guard lock(m_mutex);
  m_actions.push_back("unminimize");
}

void FakeWindow::set_focus() {
  std::lock_guard lock(m_mutex);
  m_actions.push_back("focus");
}

void FakeWindow::start_dragging() {
  std::lock_guard lock(m_mutex);
  m_actions.push_back("drag");
}

void FakeWindow::toggle_maximize() {
  std::lock_guard lock(m_mutex);
  m_actions.push_back("toggle_maximize");
  // Each call flips the state, so two calls restore it, while m_actions keeps both.
  m_maximized = !m_maximized;
}

bool FakeWindow::is_visible() const {
  std::lock_guard lock(m_mutex);
  return m_visible;
}

std::string FakeWindow::url() const {
  std::lock_guard lock(m_mutex);
  return m_url;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(m_mutex);
  return m_scripts;
}

std::vector<std::string> FakeWindow::actions() const {
  std::lock_guard lock(m_mutex);
  return m_actions;
}

bool FakeWindow::maximized() const {
  std::lock_guard lock(m_mutex);
  return m_maximized;
}

}  // namespace host::fake
