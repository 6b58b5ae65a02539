#pragma once
// In-memory desktop services for unit tests: a tray that records its pictures and lets a test click
// it and pick its menu items, and a start-at-login entry kept in memory.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/autostart.h"
#include "host/fake/fake_host.h"
#include "host/tray.h"

namespace host::fake {

// Whether `png` starts like a PNG file (the fake's stand-in for decoding).
bool looks_like_png(const std::vector<std::uint8_t>& png);

class FakeTray : public Tray {
 public:
  FakeTray(FakeHost& host, TraySettings settings) : m_host(host), m_settings(std::move(settings)) {}
  const std::string& id() const override { return m_settings.id; }
  util::Result<void> set_icon(std::vector<std::uint8_t> png) override;
  bool shown() const override { return m_shown.load(); }
  void set_shown(bool shown) { m_shown = shown; }  // as a desktop with or without a tray

  const TraySettings& settings() const { return m_settings; }
  std::vector<std::vector<std::uint8_t>> icons() const;  // every picture set after creation
  std::vector<std::uint8_t> icon() const;                // the picture shown now
  void event(const TrayEvent& event);                    // as the user clicks
  void pick(const std::string& id);                      // as the user picks a menu item

 private:
  FakeHost& m_host;
  TraySettings m_settings;
  mutable std::mutex m_mutex;
  std::vector<std::vector<std::uint8_t>> m_icons;
  std::atomic<bool> m_shown{true};
};

class FakeTrayService : public TrayService {
 public:
  explicit FakeTrayService(FakeHost& host) : m_host(host) {}
  util::Result<Tray*> create(TraySettings settings) override;
  Tray* tray(std::string_view id) override;
  FakeTray* fake_tray(std::string_view id) { return static_cast<FakeTray*>(tray(id)); }
  void set_fails(bool fails) { m_fails = fails; }

 private:
  FakeHost& m_host;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<FakeTray>> m_trays;
  bool m_fails = false;
};

class FakeAutostart : public Autostart {
 public:
  util::Result<void> enable(const AutostartEntry& entry) override;
  util::Result<void> disable(const AutostartEntry& entry) override;
  util::Result<bool> enabled(const AutostartEntry& entry) override;
  util::Result<std::string> program() override;
  std::vector<std::string> unsettled_folders() const override { return unsettled; }

  std::optional<AutostartEntry> entry() const;  // the enabled entry
  int enables() const;                          // calls of enable
  std::string program_path = "/usr/bin/sorvi";  // "" fails
  std::vector<std::string> unsettled;           // folders where a program is not settled
  std::optional<std::string> fail_with;         // every call fails with this text

 private:
  mutable std::mutex m_mutex;
  std::optional<AutostartEntry> m_entry;
  int m_enables = 0;
};

struct FakeServices {
  std::shared_ptr<FakeTrayService> tray;
  std::shared_ptr<FakeAutostart> autostart;
};

// Registers a fake tray service and start-at-login entry with `host`.
FakeServices add_fake_services(FakeHost& host);

}  // namespace host::fake
