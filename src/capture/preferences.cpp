/*
 * Keeps the user's choices in one Preferences object registered with the host and mirrors them to
 * a JSON file. load() reads the file, registers the object and starts the shortcut; the setters
 * for the folder, icon and shortcut change the values under their lock and then call save().
 * Shortcut changes take effect through listen(), which drops all registrations and makes a new
 * one. The callbacks given to with_values() and change() run with a non-recursive mutex held, so
 * they must not call the getters, save() or listen().
 */
#include "capture/preferences.h"

#include <cstdio>

#include "host/shortcuts.h"
#include "util/durable.h"

namespace preferences {

namespace {

// The names set_app_icon() accepts and preferences() lists for the page.
constexpr std::string_view icons[] = {default_icon};

// Null until load() has registered the object, so callers that may run earlier test the result.
std::shared_ptr<Preferences> state(host::Host& host) { return host.try_state<Preferences>(); }

// The program ran here before: its configuration folder exists and holds something.
bool folder_has_entries(const std::filesystem::path& folder) {
  // With an error code the iterator does not throw; a missing folder sets `ec` and counts as a
  // first run.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// Far more than the file ever holds; anything larger is not a file this program wrote.
constexpr std::size_t FILE_LIMIT = 1 << 20;

// The file's text; empty when there is none, or when it cannot be read, which is said once.
std::string read_text(const std::filesystem::path& path) {
  auto text = util::durable::read_small(path, FILE_LIMIT);
  if (!text) {
    std::fprintf(stderr, "sorvi: the preferences %s cannot be read (%s); the defaults apply\n", path.c_str(),
                 text.error().c_str());
    return {};
  }
  // A success without a value means there is no file, which is normal and prints nothing.
  return text->value_or(std::string());
}

}  // namespace

// ---- Preferences -------------------------------------------------------------------------------

Preferences::Preferences(Values values, Login login) : m_values(std::move(values)), m_login(std::move(login)) {}

// Returns a copy, since a reference would be read after the lock is released.
Values Preferences::values() const {
  std::lock_guard lock(m_values_mutex);
  return m_values;
}

std::string Preferences::shortcut() const {
  std::lock_guard lock(m_values_mutex);
  return m_values.shortcut;
}

std::string Preferences::icon() const {
  std::lock_guard lock(m_values_mutex);
  return m_values.icon;
}

std::optional<std::string> Preferences::save_to() const {
  std::lock_guard lock(m_values_mutex);
  return m_values.save_to;
}

void Preferences::add_item(std::shared_ptr<host::MenuItem> item) {
  std::lock_guard lock(m_items_mutex);
  m_items.push_back(std::move(item));
}

// Runs under the items' mutex alone; listen() fetches the shortcut before calling it, so the two
// locks are not nested.
void Preferences::show_on_items(const std::optional<std::string>& accelerator) {
  std::lock_guard lock(m_items_mutex);
  for (const auto& item : m_items) item->set_accelerator(accelerator);
}

// ---- The file ----------------------------------------------------------------------------------

std::optional<std::filesystem::path> file(host::Host& host) {
  auto dir = host.config_dir();
  if (!dir) return std::nullopt;
  return *dir / file_name;
}

Values read_values(std::string_view text, bool existed) {
  // Parsing without exceptions yields a discarded value for broken or empty text. That is no
  // object either, so it is replaced by an empty one and each field takes its fallback.
  util::Json doc = util::Json::parse(text, nullptr, false);
  if (!doc.is_object()) doc = util::Json::object();
  Values v;
  // A stored shortcut must pass the same rule as a new one; one with a single modifier, such as
  // "Alt+KeyT", leaves the default in place.
  if (auto it = doc.find("shortcut"); it != doc.end() && it->is_string() && parse(it->get<std::string>()))
    v.shortcut = it->get<std::string>();
  // The icon list holds one name, so whatever the file says, the icon is that one.
  v.icon = std::string(default_icon);
  // The null that write_values() stores for an unset folder is not a string, so it reads back as
  // unset.
  if (auto it = doc.find("saveTo"); it != doc.end() && it->is_string()) v.save_to = it->get<std::string>();
  // A file without this entry in a folder that already held something counts as an earlier
  // installation, so load() does not apply the first-launch default to it.
  if (auto it = doc.find("loginDefault"); it != doc.end() && it->is_boolean()) v.login_default = it->get<bool>();
  else v.login_default = existed;
  return v;
}

std::string write_values(const Values& v) {
  util::Json doc = {
      {"icon", v.icon},
      {"loginDefault", v.login_default},
      {"saveTo", v.save_to ? util::Json(*v.save_to) : util::Json(nullptr)},
      {"shortcut", v.shortcut},
  };
  // Linux paths may hold bytes that are not UTF-8. The replace handler substitutes them, where the
  // default one would throw.
  return doc.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

// ---- Operations --------------------------------------------------------------------------------

void load(host::Host& host, Login login) {
  auto path = file(host);
  // Must be looked up before save(), which creates the folder and the file and would make each
  // first run look like a later one.
  bool existed = path && folder_has_entries(path->parent_path());
  std::string text = path ? read_text(*path) : std::string();
  auto prefs = std::make_shared<Preferences>(read_values(text, existed), std::move(login));
  host.manage(prefs);
  prefs = state(host);  // the registered one, should the type have been registered before
  // A false result is stored too. The file's value takes precedence over `existed`, so the next
  // start tries again.
  if (!prefs->values().login_default) {
    // Calling an empty std::function throws, so its presence is tested first. The call runs
    // outside the values' lock.
    bool applied = prefs->login().first_launch ? prefs->login().first_launch(host) : false;
    prefs->change([&](Values& v) { v.login_default = applied; });
    (void)save(host);
  }
  if (auto on = listen(host, true); !on) {
    // Where the session has no global shortcuts, its start-up line has said so already.
    auto service = host.try_state<host::Shortcuts>();
    if (!service || service->available())
      std::fprintf(stderr, "the screenshot shortcut is off: %s\n", on.error().c_str());
  }
}

util::Result<void> save(host::Host& host) {
  auto path = file(host);
  if (!path) return util::fail("No config folder");
  auto prefs = state(host);
  if (!prefs) return util::fail("No preferences");
  // Only the text is made under the lock; the slower disk work below does not block readers.
  std::string text = prefs->with_values([](const Values& v) { return write_values(v); });
  // The folder may not exist yet on a first run, and the file is written into it.
  if (auto made = util::durable::make_private(path->parent_path()); !made) return util::fail(made.error().message());
  if (auto saved = util::durable::replace(*path, text, 0600); !saved) return util::fail(saved.error().message());
  return {};
}

util::Result<void> parse(std::string_view text) { return parse(text, LINUX_SHORTCUTS); }

util::Result<void> parse(std::string_view text, const ShortcutWording& wording) {
  auto accelerator = host::parse_accelerator(text);
  if (!accelerator) return util::fail("This key can\u2019t be used");
  const std::string& key = accelerator->key;
  // "F5" qualifies; "F" is too short and "F1234" too long. Digits alone and at most three of them
  // mean that std::stoi can neither throw nor overflow.
  bool function_key = key.size() >= 2 && key[0] == 'F' && key.size() <= 4 &&
                      key.find_first_not_of("0123456789", 1) == std::string::npos && std::stoi(key.substr(1)) <= 255;
  if (!function_key) {
    // Counts distinct modifiers: Alt+Shift+KeyT has two and passes, Shift+KeyT has one and is
    // refused.
    int count = 0;
    for (auto m : {host::modifier_alt, host::modifier_control, host::modifier_shift, host::modifier_super})
      if (accelerator->modifiers & m) ++count;
    if (count < 2) return util::fail(std::string(wording.two_modifiers));
  }
  // The modifiers must match exactly, so the reserved keys with one more modifier are not caught
  // here.
  if (wording.reserved && accelerator->modifiers == wording.reserved->modifiers && key == wording.reserved->key)
    return util::fail(std::string(wording.reserved->message));
  return {};
}

util::Result<void> listen(host::Host& host, bool on) {
  auto prefs = state(host);
  if (!prefs) return util::fail("No preferences");
  auto service = host.try_state<host::Shortcuts>();
  if (!service) return util::fail("Global shortcuts are not available");
  std::string shortcut = prefs->shortcut();
  // Comes before registering, so that the program's own earlier registration cannot clash with the
  // new one.
  if (auto off = service->unregister_all(); !off) return util::fail(off.error());
  // The items change before registration is tried, so they show the shortcut even when another
  // program holds it.
  prefs->show_on_items(on ? std::optional<std::string>(shortcut) : std::nullopt);
  if (!on) return {};
  if (auto ok = parse(shortcut); !ok) return ok;
  auto accelerator = host::parse_accelerator(shortcut);
  if (!accelerator || !service->register_shortcut(*accelerator)) return util::fail("Another app uses this shortcut");
  return {};
}

// Before load() the item gets the default shortcut and is not remembered, so later changes do not
// reach it.
util::Result<std::shared_ptr<host::MenuItem>> capture_item(host::Host& host, std::string_view id) {
  auto prefs = state(host);
  std::string shortcut = prefs ? prefs->shortcut() : std::string(default_shortcut);
  auto item = std::make_shared<host::MenuItem>(std::string(id), std::string(capture_item_text), shortcut);
  if (prefs) prefs->add_item(item);
  return item;
}

std::optional<std::string> save_to(host::Host& host) {
  auto prefs = state(host);
  return prefs ? prefs->save_to() : std::nullopt;
}

void resume(host::Host& host) { (void)listen(host, true); }

// ---- Page commands -----------------------------------------------------------------------------

util::Json preferences(host::Host& host) {
  auto prefs = state(host);
  if (!prefs) return util::Json(nullptr);
  // The login callback runs with the values locked. login() itself takes no lock, but a callback
  // that used the getters here would deadlock.
  return prefs->with_values([&](const Values& v) {
    bool open_at_login = false;
    if (prefs->login().enabled) {
      auto on = prefs->login().enabled(host);
      // An error while asking counts as off.
      open_at_login = on && *on;
    }
    util::Json list = util::Json::array();
    for (auto name : icons) list.push_back(std::string(name));
    return util::Json{
        {"defaultShortcut", std::string(default_shortcut)},
        {"icon", v.icon},
        {"icons", list},
        {"openAtLogin", open_at_login},
        {"saveTo", v.save_to ? util::Json(*v.save_to) : util::Json(nullptr)},
        {"shortcut", v.shortcut},
    };
  });
}

// No folder clears the setting. If saving fails, the new value stays in memory and the caller gets
// the error.
util::Result<void> set_save_to(host::Host& host, std::optional<std::string> folder) {
  auto prefs = state(host);
  if (!prefs) return util::fail("No preferences");
  prefs->change([&](Values& v) { v.save_to = std::move(folder); });
  return save(host);
}

// This setting lives with the login service, not in Values, so no file is written here.
util::Result<void> set_open_at_login(host::Host& host, bool on) {
  auto prefs = state(host);
  if (!prefs || !prefs->login().set) return util::fail("Start at login is not available");
  return prefs->login().set(host, on);
}

util::Result<void> set_app_icon(host::Host& host, std::string_view name) {
  bool known = false;
  for (auto icon : icons) known = known || icon == name;
  if (!known) return util::fail("No such icon");
  auto prefs = state(host);
  if (!prefs) return util::fail("No preferences");
  prefs->change([&](Values& v) { v.icon = std::string(name); });
  return save(host);
}

// Pausing also removes the accelerator from the menu items; resuming puts both back.
util::Result<void> pause_capture_shortcut(host::Host& host, bool paused) { return listen(host, !paused); }

util::Result<void> set_capture_shortcut(host::Host& host, std::string_view text) {
  auto prefs = state(host);
  if (!prefs) return util::fail("No preferences");
  std::optional<std::string> old;
  // Vetting and swapping share one lock, so `old` is exactly the value replaced. It stays empty
  // when vetting fails, and is read only after success.
  auto vetted = prefs->change([&](Values& v) {
    auto ok = parse(text);
    if (ok) old = std::exchange(v.shortcut, std::string(text));
    return ok;
  });
  if (!vetted) {
    (void)listen(host, true);  // undoes a pause set while the page recorded the keys
    return vetted;
  }
  // Registration comes before saving, so a shortcut that cannot be registered does not reach the
  // file. The call stands outside change() because listen() locks the values itself.
  auto on = listen(host, true);
  if (on) return save(host);
  prefs->change([&](Values& v) { v.shortcut = *old; });
  (void)listen(host, true);
  // Reports why the new shortcut failed, not how restoring the old one went.
  return on;
}

}  // namespace preferences
