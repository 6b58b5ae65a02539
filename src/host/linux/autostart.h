#pragma once
// Start at login on a freedesktop desktop: an autostart entry, "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/autostart.h"

namespace host::xdg {

// The Exec value of a desktop entry that runs `args` (program first): each argument quoted where it
// needs it, with the escapes of the Exec key and then of the string value, "%" doubled.
std::string exec_value(const std::vector<std::string>& args);
// The arguments of an Exec value as written by exec_value (none when it does not read).
std::optional<std::vector<std::string>> exec_args(std::string_view value);

// The whole entry file for `entry` run by `program`.
std::string entry_text(const AutostartEntry& entry, const std::string& program);

// The path that starts the running program again, from the environment's APPIMAGE (`appimage`,
// nullptr when unset) and the kernel's link to the executable (`exe_link`): the AppImage when it
// names an existing file; otherwise the executable, with the kernel's " (deleted)" suffix taken off
// when a file exists at that path again (an upgrade put the new version there). Fails when no
// existing file can be named.
util::Result<std::string> program_path(const char* appimage, const std::string& exe_link);

class XdgAutostart : public Autostart {
 public:
  // `folder` empty: $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart, looked up per call.
  // `program` empty: the running executable.
  explicit XdgAutostart(std::filesystem::path folder = {}, std::string program = {});
  util::Result<void> enable(const AutostartEntry& entry) override;
  util::Result<void> disable(const AutostartEntry& entry) override;
  util::Result<bool> enabled(const AutostartEntry& entry) override;
  util::Result<std::string> program() override;
  // The temporary folder and the mount of a running AppImage ($APPDIR).
  std::vector<std::string> unsettled_folders() const override;
  util::Result<std::filesystem::path> file(const AutostartEntry& entry) const;

 private:
  std::filesystem::path m_folder;
  std::string m_program;
};

}  // namespace host::xdg
