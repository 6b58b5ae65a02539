/*
 * Writes, removes and reads back the desktop entry that starts a program at login. enable() gets
 * the path from file() and the program from program(), has entry_text() build the entry and
 * replaces the file durably; disable() removes that file, and enabled() reads it back and parses
 * its Exec line. Two layers of escaping meet here: exec_value() quotes arguments and then escapes
 * the line as a string value, and exec_args() undoes both in the opposite order, so the two have
 * to change together. A folder or program left empty in the constructor is looked up on each call.
 */
#include "host/linux/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/durable.h"
#include "util/home.h"

namespace host::xdg {
namespace {

// Characters that make an Exec argument need quotes.
bool needs_quotes(std::string_view arg) {
  // An empty argument is written as "", or it would vanish between the spaces around it.
  if (arg.empty()) return true;
  for (char c : arg)
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) return true;
  return false;
}

// The string-value escapes of a desktop entry file.
std::string escape_value(std::string_view text) {
  std::string out;
  // One pass over the input, so a backslash added for one character is not escaped again.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes escape_value, and also reads \s as a space, which escape_value never writes. None when a
// backslash ends the text or stands before any other character.
std::optional<std::string> unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      default: return std::nullopt;
    }
  }
  return out;
}

util::Result<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key` in the [Desktop Entry] group, if any.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (line.starts_with('[')) {
      // Another group's header ends the search there, so the Exec of a [Desktop Action ...] group
      // is not taken for the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Spaces around the "=" do not count: "Hidden = true" gives "true". Spaces at the end of the
    // value stay.
    std::string_view k(line.data(), eq);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    if (k != key) continue;
    std::string_view v(line.data() + eq + 1, line.size() - eq - 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// Replaces `file` with `text` so that it survives a power loss, making its folder if need be.
util::Result<void> write_durably(const std::filesystem::path& file, const std::string& text) {
  if (auto made = util::durable::make_folders(file.parent_path()); !made)
    return util::fail("cannot create " + file.parent_path().string() + ": " + made.error().message());
  if (auto saved = util::durable::replace(file, text, 0644); !saved)
    return util::fail("cannot write " + file.string() + ": " + saved.error().message());
  return {};
}

}  // namespace

// Two layers: "a\b" is quoted as "a\\b", and escape_value doubles each backslash again, so one
// backslash ends up as four.
std::string exec_value(const std::vector<std::string>& args) {
  std::string exec;
  for (const auto& arg : args) {
    if (!exec.empty()) exec += ' ';
    std::string a;
    for (char c : arg) {
      // A single "%" starts a field code in an Exec line; "50%" is written 50%%.
      if (c == '%') a += "%%";
      else a += c;
    }
    if (!needs_quotes(arg)) {
      exec += a;
      continue;
    }
    exec += '"';
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      exec += c;
    }
    exec += '"';
  }
  return escape_value(exec);
}

std::optional<std::vector<std::string>> exec_args(std::string_view value) {
  auto exec = unescape_value(value);
  if (!exec) return std::nullopt;
  std::vector<std::string> args;
  std::string cur;
  // in_arg tells an empty quoted argument from mere spaces: a "" b gives three arguments, while a
  // and b with two spaces between them give two.
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec->size(); ++i) {
    char c = (*exec)[i];
    if (quoted) {
      if (c == '\\') {
        if (++i == exec->size()) return std::nullopt;
        cur += (*exec)[i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ') {
      if (in_arg) args.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next argument.
      cur.clear();
      in_arg = false;
      continue;
    }
    in_arg = true;
    if (c == '"') quoted = true;
    else cur += c;
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(std::move(cur));
  // "%%" inside quotes is the same doubled percent.
  for (auto& a : args) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      // Skips the second percent of a pair: "%%%%" becomes "%%", and a lone "%" stays.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = std::move(out);
  }
  return args;
}

std::string entry_text(const AutostartEntry& entry, const std::string& program) {
  std::vector<std::string> args{program};
  args.insert(args.end(), entry.args.begin(), entry.args.end());
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_value(entry.name) + "\n";
  // exec_value has already applied the string escapes. TryExec holds one bare path, so it gets
  // those escapes but no quotes and no doubled "%".
  text += "Exec=" + exec_value(args) + "\n";
  // Once the program is removed, the session skips the entry instead of starting it in vain.
  text += "TryExec=" + escape_value(program) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

XdgAutostart::XdgAutostart(std::filesystem::path folder, std::string program)
    : m_folder(std::move(folder)), m_program(std::move(program)) {}

util::Result<std::filesystem::path> XdgAutostart::file(const AutostartEntry& entry) const {
  // The name becomes a file name, so a slash in it would lead to another folder.
  if (entry.name.empty() || entry.name.find('/') != std::string::npos || entry.name == "." || entry.name == "..")
    return util::fail("not an application name: " + entry.name);
  std::filesystem::path folder = m_folder;
  if (folder.empty()) {
    // Only an absolute path counts; a relative or empty value falls back to the home folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') folder = std::filesystem::path(config) / "autostart";
    else if (auto home = util::home_folder()) folder = *home / ".config" / "autostart";
    else return util::fail("No home folder");
  }
  return folder / (entry.name + ".desktop");
}

util::Result<std::string> program_path(const char* appimage, const std::string& exe_link) {
  auto is_file = [](const std::string& path) {
    std::error_code ec;
    return !path.empty() && path.front() == '/' && std::filesystem::is_regular_file(path, ec);
  };
  if (appimage && is_file(appimage)) return std::string(appimage);
  static constexpr std::string_view deleted = " (deleted)";
  // "/usr/bin/sorvi (deleted)" is tried as "/usr/bin/sorvi".
  if (exe_link.ends_with(deleted)) {
    std::string again = exe_link.substr(0, exe_link.size() - deleted.size());
    if (is_file(again)) return again;
  }
  // Also reached with the suffix still on, for a file whose real name ends that way.
  if (is_file(exe_link)) return exe_link;
  return util::fail("the program's file " + exe_link + " is gone; start sorvi again from where it is installed");
}

util::Result<std::string> XdgAutostart::program() {
  // A program given to the constructor is returned as it is, with no check that the file exists.
  if (!m_program.empty()) return m_program;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail("cannot find the program's path: " + ec.message());
  return program_path(std::getenv("APPIMAGE"), exe.string());
}

std::vector<std::string> XdgAutostart::unsettled_folders() const {
  std::vector<std::string> out;
  const char* tmp = std::getenv("TMPDIR");
  out.emplace_back(tmp && *tmp == '/' ? tmp : "/tmp");
  // TMPDIR=/var/tmp gives both /var/tmp and /tmp; an unset, empty or relative TMPDIR gives /tmp
  // once.
  if (out.front() != "/tmp") out.emplace_back("/tmp");
  if (const char* mount = std::getenv("APPDIR"); mount && *mount == '/') out.emplace_back(mount);
  return out;
}

// Path and program are both known before anything is written, so a failure in either leaves an
// earlier entry as it was.
util::Result<void> XdgAutostart::enable(const AutostartEntry& entry) {
  auto f = file(entry);
  if (!f) return util::fail(f.error());
  auto exe = program();
  if (!exe) return util::fail(exe.error());
  return write_durably(*f, entry_text(entry, *exe));
}

util::Result<void> XdgAutostart::disable(const AutostartEntry& entry) {
  auto f = file(entry);
  if (!f) return util::fail(f.error());
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(*f, ec);
  if (ec) return util::fail("cannot remove " + f->string() + ": " + ec.message());
  return {};
}

util::Result<bool> XdgAutostart::enabled(const AutostartEntry& entry) {
  auto f = file(entry);
  if (!f) return util::fail(f.error());
  std::error_code ec;
  // No entry means "not enabled"; only a file that exists but cannot be read is a failure.
  if (!std::filesystem::is_regular_file(*f, ec)) return false;
  auto text = read_file(*f);
  if (!text) return util::fail(text.error());
  // The desktop's list of start-up programs switches an entry off with one of these.
  if (entry_value(*text, "Hidden") == "true") return false;
  if (entry_value(*text, "X-GNOME-Autostart-enabled") == "false") return false;
  // The entry counts only if its Exec line parses; the program it names is not compared with this
  // one.
  auto exec = entry_value(*text, "Exec");
  return exec && exec_args(*exec).has_value();
}

}  // namespace host::xdg
