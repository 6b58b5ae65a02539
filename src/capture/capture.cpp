/*
 * Runs requested screenshots one at a time and hands each PNG over for the page. start_after
 * claims the busy flag, waits out the delay and starts a thread, which picks through run_once and
 * passes the bytes to deliver; take skips the flag and runs on its caller's thread. The waiting
 * counter ties a delivery to the page's answer, so that a page that stays silent leads to
 * bring_forward.
 */
#include "capture/capture.h"

#include <cstdio>
#include <memory>

#include "capture/picker.h"
#include "capture/preferences.h"
#include "host/screen.h"
#include "util/thread.h"

namespace capture {

namespace {

// Without registered hooks the defaults apply: pick and stamp fall back to the picker, and the
// other steps are skipped.
std::shared_ptr<Hooks> hooks(host::Host& host) {
  auto h = host.try_state<Hooks>();
  return h ? h : std::make_shared<Hooks>();
}

util::Result<void> run_once(host::Host& host) {
  auto h = hooks(host);
  auto picked = h->pick ? h->pick(host) : picker::pick(host);
  if (!picked) return util::fail(picked.error());
  // An empty pick counts as success: nothing is delivered and no error is reported.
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

std::shared_ptr<Flow> flow(host::Host& host) { return host.state_or_add<Flow>(); }

void start_after(host::Host& host, std::chrono::nanoseconds delay) {
  auto f = flow(host);
  // Tests and claims the flag in one step, before the delay, so a second request during the tray's
  // 300 ms already finds the flow busy.
  if (f->busy.exchange(true)) {
    // One capture at a time. A pick whose overlay may be out of sight (another workspace) is ended
    // and picked anew, so that the request is never lost without a word; otherwise it is dropped.
    f->again.store(true);
    // The again flag is already set here because the capture thread may read it as soon as its
    // pick ends.
    auto screen = host.try_state<host::Screen>();
    if (!screen || !screen->end_overlay()) f->again.store(false);
    return;
  }
  auto run = [&host, f] {
    util::detach_thread([&host, f] {
      do {
        if (auto done = run_once(host); !done) std::fprintf(stderr, "screenshot failed: %s\n", done.error().c_str());
      } while (f->again.exchange(false));
      f->busy.store(false);
    });
  };
  if (delay > std::chrono::nanoseconds(0)) host.run_after(delay, run);
  else run();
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
    auto f = flow(host);
    // Taken before the file is handed over, so that even a quick answer counts: with waiting at 4
    // the ticket is 5, an answer makes it 6, and the watch does nothing.
    std::uint64_t ticket = f->waiting.fetch_add(1) + 1;
    host.run_after(h->watch, [&host, h, f, ticket] {
      // Any answer of the page, or a later delivery, has moved the counter on.
      if (f->waiting.load() == ticket && h->bring_forward) h->bring_forward(host);
    });
  }
  if (h->hand_over) h->hand_over(host, std::move(shot));
}

void capture_saved(host::Host& host) {
  flow(host)->waiting.fetch_add(1);
  auto h = hooks(host);
  if (h->show_saved) h->show_saved(host);
}

void capture_failed(host::Host& host) {
  flow(host)->waiting.fetch_add(1);
  auto h = hooks(host);
  if (h->bring_forward) h->bring_forward(host);
}

}  // namespace capture
