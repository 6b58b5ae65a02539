#include "shell/tray.h"

#include <chrono>
#include <memory>

#include "capture/capture.h"
#include "shell/menu.h"
#include "capture/preferences.h"

namespace tray {
namespace {

std::shared_ptr<host::TrayService> service(host::Host& host) { return host.try_state<host::TrayService>(); }

void set_icon_of(host::TrayService& trays, std::span<const std::uint8_t> png) {
  if (host::Tray* t = trays.tray(id)) (void)t->set_icon({png.begin(), png.end()});
}

}  // namespace

host::Window* bring_forward(host::Host& host) { return host::bring_forward(host, host::main_window_label); }

void set_icon(host::Host& host, std::span<const std::uint8_t> png) {
  if (auto trays = service(host)) set_icon_of(*trays, png);
}

void show_saved(host::Host& host) { show_saved(host, std::chrono::seconds(saved_seconds)); }

void show_saved(host::Host& host, std::chrono::milliseconds shown_for) {
  auto notices = host.state_or_add<Notices>();
  std::uint64_t ticket = notices->shown.fetch_add(1) + 1;
  set_icon(host, saved_picture());
  // The timer holds the tray service itself, not the host.
  auto trays = service(host);
  host.run_after(shown_for, [trays, notices, ticket] {
    // A later notice is showing: its own timer puts the normal picture back.
    if (trays && notices->shown.load() == ticket) set_icon_of(*trays, normal_picture());
  });
}

util::Result<host::Tray*> build(host::Host& host) {
  auto trays = service(host);
  if (!trays) return util::fail("this desktop has no tray service");
  using host::MenuItem;
  host::TraySettings s;
  s.id = id;
  s.tooltip = tooltip;
  auto picture = normal_picture();
  s.icon_png.assign(picture.begin(), picture.end());
  // The capture item's accelerator follows the capture shortcut.
  auto capture_item = preferences::capture_item(host, "capture");
  if (!capture_item) return util::fail(capture_item.error());
  s.menu = {
      std::make_shared<MenuItem>("open", "Open sorvi"),
      *capture_item,
      MenuItem::separator(),
      std::make_shared<MenuItem>("settings", "Settings"),
      std::make_shared<MenuItem>("check-updates", "Check for updates"),
      MenuItem::separator(),
      std::make_shared<MenuItem>("quit", "Quit sorvi"),
  };
  s.menu_on_left_click = false;
  s.on_event = [&host](const host::TrayEvent& e) { on_tray_event(host, e); };
  s.on_menu = [&host](const std::string& item) {
    on_tray_menu(host, item);
    menu::emit(host, item);  // the application's menu handler sees every menu event
  };
  return trays->create(std::move(s));
}

bool shown(host::Host& host) {
  auto trays = service(host);
  host::Tray* t = trays ? trays->tray(id) : nullptr;
  return t && t->shown();
}

void on_tray_event(host::Host& host, const host::TrayEvent& event) {
  if (event.kind == host::TrayEvent::Kind::click && event.button == host::MouseButton::left &&
      event.state == host::ButtonState::up)
    bring_forward(host);
}

void on_tray_menu(host::Host& host, std::string_view item) {
  if (item == "capture") {
    capture::start_after(host, capture::tray_delay);
  } else if (item == "open") {
    bring_forward(host);
  } else if (item == "quit") {
    host.exit(0);
  }
}

}  // namespace tray
