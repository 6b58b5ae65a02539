#include "capture/capture.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "capture/picker.h"
#include "capture/preferences.h"
#include "host/screen.h"
#include "host/shortcuts.h"

namespace capture {

namespace {

std::shared_ptr<Hooks> hooks(host::Host& host) {
  auto h = host.try_state<Hooks>();
  return h ? h : std::make_shared<Hooks>();
}

// A detached thread of the program's own; failing to start one aborts the process.
template <class F>
void detach(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

util::Result<void> run_once(host::Host& host) {
  auto h = hooks(host);
  auto picked = h->pick ? h->pick(host) : picker::pick(host);
  if (!picked) return util::fail(picked.error());
  if (*picked) deliver(host, std::move(**picked));
  return {};
}

}  // namespace

std::string file_name(const std::string& stamp) { return "Screenshot " + stamp + ".png"; }

void plugin(host::Host& host, Hooks h) {
  host.manage(std::make_shared<Hooks>(std::move(h)));
  if (auto service = host.try_state<host::Shortcuts>())
    service->set_handler([&host](const host::Accelerator&, host::KeyState state) {
      if (state == host::KeyState::pressed) start_after(host, std::chrono::nanoseconds(0));
    });
}

void start_after(host::Host& host, std::chrono::nanoseconds delay) {
  if (BUSY.exchange(true)) {
    // One capture at a time. A pick whose overlay may be out of sight (another workspace) is ended
    // and picked anew, so that the request is never lost without a word; otherwise it is dropped.
    AGAIN.store(true);
    auto screen = host.try_state<host::Screen>();
    if (!screen || !screen->end_overlay()) AGAIN.store(false);
    return;
  }
  detach([&host, delay] {
    do {
      std::this_thread::sleep_for(delay);
      if (auto done = run_once(host); !done) std::fprintf(stderr, "screenshot failed: %s\n", done.error().c_str());
    } while (AGAIN.exchange(false));
    BUSY.store(false);
  });
}

void start(host::Host& host) { start_after(host, std::chrono::nanoseconds(0)); }

void start_from_tray(host::Host& host) { start_after(host, tray_delay); }

util::Result<void> take(host::Host& host) { return run_once(host); }

void deliver(host::Host& host, std::vector<std::uint8_t> png) {
  auto h = hooks(host);
  Shot shot;
  shot.name = file_name(h->stamp ? h->stamp() : picker::stamp());
  shot.data = std::move(png);
  shot.save_to = preferences::save_to(host);
  if (shot.save_to) {
    std::uint64_t ticket = WAITING.fetch_add(1) + 1;
    detach([&host, h, ticket] {
      std::this_thread::sleep_for(h->watch);
      // Any answer of the page, or a later delivery, has moved the counter on.
      if (WAITING.load() == ticket && h->bring_forward) h->bring_forward(host);
    });
  }
  if (h->hand_over) h->hand_over(host, std::move(shot));
}

void capture_saved(host::Host& host) {
  WAITING.fetch_add(1);
  auto h = hooks(host);
  if (h->show_saved) h->show_saved(host);
}

void capture_failed(host::Host& host) {
  WAITING.fetch_add(1);
  auto h = hooks(host);
  if (h->bring_forward) h->bring_forward(host);
}

}  // namespace capture
