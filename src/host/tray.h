#pragma once
// The tray: one icon in the system's notification area with a menu. Platform-neutral; the real
// service is registered in the host's state registry as host::TrayService by whoever makes the host.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace host {

class Host;

// One item of a menu; its accelerator text can change while the menu is shown (any thread).
class MenuItem {
 public:
  MenuItem(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt,
           bool enabled = true);
  static std::shared_ptr<MenuItem> separator();

  bool is_separator() const { return m_separator; }
  const std::string& id() const { return m_id; }
  const std::string& text() const { return m_text; }
  bool enabled() const { return m_enabled; }
  std::optional<std::string> accelerator() const;
  // An accelerator as the shortcut service writes it ("Alt+Shift+KeyT"); none removes it.
  void set_accelerator(std::optional<std::string> accelerator);
  // The platform's tray follows changes here (called on the changing thread).
  void on_change(std::function<void()> listener);

 private:
  MenuItem() = default;
  bool m_separator = false;
  std::string m_id;
  std::string m_text;
  bool m_enabled = true;
  mutable std::mutex m_mutex;
  std::optional<std::string> m_accelerator;
  std::function<void()> m_listener;
};

using Menu = std::vector<std::shared_ptr<MenuItem>>;

// An accelerator as the keys a desktop menu lists: "Alt+Shift+KeyT" -> {"Alt", "Shift", "T"},
// with "Control" and "Super" for those modifiers; none for a text that is no accelerator.
std::vector<std::string> accelerator_keys(std::string_view accelerator);

// The readable form of an accelerator: "Alt+Shift+KeyT" -> "Alt+Shift+T", "Ctrl+Digit1" -> "Ctrl+1".
std::string accelerator_label(std::string_view accelerator);

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  Menu menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayEvent&)> on_event;        // UI thread
  std::function<void(const std::string& id)> on_menu;    // UI thread, the item's id
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Fails when the bytes are not a PNG that decodes. Any thread (queued to the UI thread).
  virtual util::Result<void> set_icon(std::vector<std::uint8_t> png) = 0;
  // Whether the desktop shows the icon now (a tray host or notification area took it). UI thread.
  virtual bool shown() const = 0;
};

class TrayService {
 public:
  virtual ~TrayService() = default;
  // Builds a tray icon. UI thread. Fails when the picture does not decode or the icon cannot be
  // made; a desktop that shows no tray is not a failure (the icon then reads not shown).
  virtual util::Result<Tray*> create(TraySettings settings) = 0;
  virtual Tray* tray(std::string_view id) = 0;  // nullptr when there is none
};

// Application menu events (any menu's items, by id): the listener registered last gets them.
class MenuEvents {
 public:
  void listen(std::function<void(const std::string& id)> listener);
  void emit(const std::string& id) const;

 private:
  mutable std::mutex m_mutex;
  std::function<void(const std::string&)> m_listener;
};

// The tray of this platform for `host`.
std::shared_ptr<TrayService> make_tray_service(Host& host);

}  // namespace host
