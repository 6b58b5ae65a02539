/*
 * Holds the platform-neutral side of the tray: menu items that tell a listener about accelerator
 * changes, the texts a menu shows for an accelerator, and the relay for chosen items. Both relays
 * work alike: the listener is copied under the mutex and called after it is released. A listener
 * that has just been replaced may therefore still get a call that was already under way.
 */
#include "host/tray.h"

#include "host/shortcuts.h"

namespace host {

MenuItem::MenuItem(std::string id, std::string text, std::optional<std::string> accelerator, bool enabled)
    : m_id(std::move(id)), m_text(std::move(text)), m_enabled(enabled), m_accelerator(std::move(accelerator)) {}

std::shared_ptr<MenuItem> MenuItem::separator() {
  // The default constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<MenuItem> item(new MenuItem());
  item->m_separator = true;
  return item;
}

std::optional<std::string> MenuItem::accelerator() const {
  std::lock_guard lock(m_mutex);
  return m_accelerator;
}

void MenuItem::set_accelerator(std::optional<std::string> accelerator) {
  std::function<void()> listener;
  {
    std::lock_guard lock(m_mutex);
    m_accelerator = std::move(accelerator);
    listener = m_listener;
  }
  // Called without the lock because a listener that reads accelerator() would otherwise deadlock
  // on the same mutex. The new text is stored before this, so the listener sees it.
  if (listener) listener();
}

void MenuItem::on_change(std::function<void()> listener) {
  std::lock_guard lock(m_mutex);
  m_listener = std::move(listener);
}

std::string accelerator_label(std::string_view accelerator) {
  std::string out;
  while (!accelerator.empty()) {
    auto plus = accelerator.find('+', 1);  // a leading "+" is the key itself
    std::string_view part = accelerator.substr(0, plus);
    accelerator = plus == std::string_view::npos ? std::string_view{} : accelerator.substr(plus + 1);
    // Key codes name the key by its place: "KeyT" is T, "Digit1" is 1.
    if (part.size() == 4 && part.starts_with("Key")) part.remove_prefix(3);
    else if (part.size() == 6 && part.starts_with("Digit")) part.remove_prefix(5);
    if (!out.empty()) out += '+';
    out += part;
  }
  return out;
}

std::vector<std::string> accelerator_keys(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return {};
  std::vector<std::string> keys;
  // The order is fixed here and does not follow the text: "Shift+Alt+Digit1" gives {"Alt",
  // "Shift", "1"}.
  if (parsed->modifiers & modifier_control) keys.emplace_back("Control");
  if (parsed->modifiers & modifier_alt) keys.emplace_back("Alt");
  if (parsed->modifiers & modifier_shift) keys.emplace_back("Shift");
  if (parsed->modifiers & modifier_super) keys.emplace_back("Super");
  keys.push_back(accelerator_label(parsed->key));
  return keys;
}

void MenuEvents::listen(std::function<void(const std::string& id)> listener) {
  std::lock_guard lock(m_mutex);
  m_listener = std::move(listener);
}

void MenuEvents::emit(const std::string& id) const {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(m_mutex);
    listener = m_listener;
  }
  // With no listener set, the event is dropped and not kept for a later one.
  if (listener) listener(id);
}

}  // namespace host
