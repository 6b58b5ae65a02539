/*
 * Keeps what the program asked of the tray and the login entry, and turns a test's clicks into
 * handler calls. Both the service's create and set_icon refuse a picture without the PNG
 * signature, and a refused one leaves no record. Handlers run on the calling thread with no lock
 * of these classes held, so they may call back into the tray.
 */
#include "host/fake/fake_services.h"

#include <algorithm>

namespace host::fake {

bool looks_like_png(const std::vector<std::uint8_t>& png) {
  static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test comes first so that the comparison never reads past the end; a bare 8-byte
  // signature fails, 9 bytes can pass.
  return png.size() > sizeof signature && std::equal(std::begin(signature), std::end(signature), png.begin());
}

util::Result<void> FakeTray::set_icon(std::vector<std::uint8_t> png) {
  if (!looks_like_png(png)) return util::fail("the picture does not decode");
  std::lock_guard lock(m_mutex);
  m_icons.push_back(std::move(png));
  return {};
}

std::vector<std::vector<std::uint8_t>> FakeTray::icons() const {
  std::lock_guard lock(m_mutex);
  return m_icons;
}

std::vector<std::uint8_t> FakeTray::icon() const {
  std::lock_guard lock(m_mutex);
  return m_icons.empty() ? m_settings.icon_png : m_icons.back();
}

void FakeTray::event(const TrayEvent& event) {
  if (m_settings.on_event) m_settings.on_event(event);
  // Jobs the handler queued for the UI thread have run by the time the test checks results.
  m_host.drain();
}

void FakeTray::pick(const std::string& id) {
  if (m_settings.on_menu) m_settings.on_menu(id);
  m_host.drain();
}

util::Result<Tray*> FakeTrayService::create(TraySettings settings) {
  if (m_fails) return util::fail("no notification area");
  if (!looks_like_png(settings.icon_png)) return util::fail("the tray picture does not decode");
  for (const auto& item : settings.menu)
    if (!item) return util::fail("a menu item is missing");
  std::lock_guard lock(m_mutex);
  // Held by pointer, so the returned Tray* stays valid when the vector grows.
  m_trays.push_back(std::make_unique<FakeTray>(m_host, std::move(settings)));
  return m_trays.back().get();
}

Tray* FakeTrayService::tray(std::string_view id) {
  std::lock_guard lock(m_mutex);
  for (auto& t : m_trays)
    if (t->id() == id) return t.get();
  return nullptr;
}

util::Result<void> FakeAutostart::enable(const AutostartEntry& entry) {
  std::lock_guard lock(m_mutex);
  // Counted before the failure check, so refused attempts count too.
  ++m_enables;
  if (fail_with) return util::fail(*fail_with);
  m_entry = entry;
  return {};
}

util::Result<void> FakeAutostart::disable(const AutostartEntry&) {
  std::lock_guard lock(m_mutex);
  if (fail_with) return util::fail(*fail_with);
  // Succeeds even when nothing was enabled.
  m_entry.reset();
  return {};
}

util::Result<bool> FakeAutostart::enabled(const AutostartEntry&) {
  std::lock_guard lock(m_mutex);
  if (fail_with) return util::fail(*fail_with);
  return m_entry.has_value();
}

util::Result<std::string> FakeAutostart::program() {
  std::lock_guard lock(m_mutex);
  if (program_path.empty()) return util::fail("no program path");
  return program_path;
}

std::optional<AutostartEntry> FakeAutostart::entry() const {
  std::lock_guard lock(m_mutex);
  return m_entry;
}

int FakeAutostart::enables() const {
  std::lock_guard lock(m_mutex);
  return m_enables;
}

FakeServices add_fake_services(FakeHost& host) {
  FakeServices s{std::make_shared<FakeTrayService>(host), std::make_shared<FakeAutostart>()};
  // Registered under the interface type, the key by which try_state<TrayService>() looks it up.
  host.manage<TrayService>(s.tray);
  host.manage<Autostart>(s.autostart);
  return s;
}

}  // namespace host::fake
