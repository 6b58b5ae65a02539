#pragma once
// System-wide keyboard shortcuts from accelerator text ("Alt+Shift+KeyT": modifier names and one
// key, named by its KeyboardEvent code value, joined by "+"). The parser is platform-neutral; the
// service grabs the keys on the desktop (X11 on Linux) and reports presses and releases.
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace host {

enum Modifier : std::uint8_t {
  modifier_alt = 1,
  modifier_control = 2,
  modifier_shift = 4,
  modifier_super = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical KeyboardEvent code: "KeyT", "Digit1", "F9", "ArrowUp", ...
  bool operator==(const Accelerator&) const = default;
};

// Reads accelerator text. Names are matched without regard to case; modifiers may come in any
// order but not twice, and the one key comes last. Fails with a short reason.
util::Result<Accelerator> parse_accelerator(std::string_view text);

// The accelerator as text in canonical form ("Alt+Shift+KeyT"), modifiers in a fixed order.
std::string to_text(const Accelerator& accelerator);

// The X keysym name of a key code ("KeyT" -> "t", "ArrowUp" -> "Up"), which X11 grabs and the
// desktop portal's triggers both speak; nullopt for a code without one.
std::optional<std::string> keysym_name(const std::string& code);

enum class KeyState { pressed, released };

using ShortcutHandler = std::function<void(const Accelerator&, KeyState)>;

// The global-shortcut service. Every registered shortcut's events reach the one handler, on a
// thread of the service's choosing. Any thread may call these.
class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Fails when the shortcut cannot be grabbed (for example another program holds it).
  virtual util::Result<void> register_shortcut(const Accelerator& accelerator) = 0;
  virtual util::Result<void> unregister_all() = 0;
  // False where the session offers no global shortcuts at all (it says so once at start-up).
  virtual bool available() { return true; }
};

// The desktop session's service (linux/: X11 key grabs on the root window, or on Wayland the desktop
// portal's global shortcuts; events on a thread of the service's own).
std::shared_ptr<Shortcuts> make_shortcuts();

}  // namespace host
