#pragma once
// The user's choices for the desktop program: the capture shortcut, the save folder for
// screenshots, the application icon and whether the first-launch start-at-login default has been
// applied. Kept in memory in Preferences (registered with the host at start), persisted in
// "preferences.json" in the configuration folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/shortcuts.h"
#include "host/tray.h"
#include "util/json.h"
#include "util/result.h"

namespace preferences {

inline constexpr std::string_view default_shortcut = "Alt+Shift+KeyT";
inline constexpr std::string_view default_icon = "classic";
inline constexpr std::string_view file_name = "preferences.json";
inline constexpr std::string_view capture_item_text = "Take Screenshot";

struct Values {
  std::string shortcut{default_shortcut};
  std::string icon{default_icon};
  std::optional<std::string> save_to;
  bool login_default = false;
  bool operator==(const Values&) const = default;
};

// The start-at-login service as the preferences use it (the shell's login module supplies it).
struct Login {
  // Switches start at login on at a first launch when the program runs from its settled place;
  // true when it did so (also when switching it on failed).
  std::function<bool(host::Host&)> first_launch;
  std::function<util::Result<bool>(host::Host&)> enabled;
  std::function<util::Result<void>(host::Host&, bool on)> set;
};

// The process-wide preferences. The values and the menu items have a mutex each; no operation
// holds both.
class Preferences {
 public:
  explicit Preferences(Values values, Login login = {});

  Values values() const;
  std::string shortcut() const;
  std::string icon() const;
  std::optional<std::string> save_to() const;

  // Runs `f` with the values locked.
  template <class F>
  auto with_values(F&& f) const {
    std::lock_guard lock(m_values_mutex);
    return f(m_values);
  }
  template <class F>
  auto change(F&& f) {
    std::lock_guard lock(m_values_mutex);
    return f(m_values);
  }

  // Remembers a menu item that shows the capture shortcut as its accelerator.
  void add_item(std::shared_ptr<host::MenuItem> item);
  // Shows `accelerator` (or none) on every remembered item.
  void show_on_items(const std::optional<std::string>& accelerator);

  const Login& login() const { return m_login; }

 private:
  mutable std::mutex m_items_mutex;
  std::vector<std::shared_ptr<host::MenuItem>> m_items;
  mutable std::mutex m_values_mutex;
  Values m_values;
  Login m_login;
};

// ---- The file ----------------------------------------------------------------------------------

// "preferences.json" in the configuration folder; none when the host cannot resolve the folder.
std::optional<std::filesystem::path> file(host::Host& host);

// The values a file's JSON text yields (every value falls back on its own); `existed` is the
// login default when the file has none.
Values read_values(std::string_view text, bool existed);
// The compact, key-sorted JSON text of the file.
std::string write_values(const Values& values);

// ---- Operations --------------------------------------------------------------------------------

// Reads the file, registers Preferences, applies the first-launch start-at-login default and
// switches the capture shortcut on. Once, in the setup step.
void load(host::Host& host, Login login);
// Writes the file (atomically); an error text on failure.
util::Result<void> save(host::Host& host);
// The shortcut rule's texts in one platform's words: how the two-modifier message names the
// modifiers, and the shortcut the system keeps for itself with its message (none where no such
// shortcut exists).
struct ReservedShortcut {
  std::uint8_t modifiers;  // exactly these modifiers
  std::string_view key;
  std::string_view message;
};
struct ShortcutWording {
  std::string_view two_modifiers;
  std::optional<ReservedShortcut> reserved;
};
inline constexpr ShortcutWording WINDOWS_SHORTCUTS{
    "Use two of Ctrl, Alt, Shift, Win and a key",
    ReservedShortcut{host::modifier_shift | host::modifier_super, "KeyS", "Windows uses this shortcut"}};
// Here the fourth modifier is the Super key; a shortcut the desktop keeps fails to register and
// answers "Another app uses this shortcut".
inline constexpr ShortcutWording LINUX_SHORTCUTS{"Use two of Ctrl, Alt, Shift, Super and a key", std::nullopt};

// Vets a shortcut text: the service must read it, and it needs two modifiers (but for F1–F24).
// Texts in this platform's wording (LINUX_SHORTCUTS).
util::Result<void> parse(std::string_view text);
util::Result<void> parse(std::string_view text, const ShortcutWording& wording);
// Unregisters every shortcut, shows or hides the shortcut on the menu items and, when `on`,
// registers the capture shortcut.
util::Result<void> listen(host::Host& host, bool on);
// An enabled "Take Screenshot" item with `id` and the capture shortcut as its accelerator,
// remembered so that its accelerator follows the shortcut.
util::Result<std::shared_ptr<host::MenuItem>> capture_item(host::Host& host, std::string_view id);
// A copy of the save folder (none when unset or before load).
std::optional<std::string> save_to(host::Host& host);
void resume(host::Host& host);

// ---- Page commands -----------------------------------------------------------------------------

util::Json preferences(host::Host& host);
util::Result<void> set_save_to(host::Host& host, std::optional<std::string> folder);
util::Result<void> set_open_at_login(host::Host& host, bool on);
util::Result<void> set_app_icon(host::Host& host, std::string_view name);
util::Result<void> pause_capture_shortcut(host::Host& host, bool paused);
util::Result<void> set_capture_shortcut(host::Host& host, std::string_view text);

}  // namespace preferences
