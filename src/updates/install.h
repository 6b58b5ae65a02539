#pragma once
// The install's pure parts and file work: the installer kind by its first bytes, the temporary
// folder and files, the unpacking of an archive, and the installer's argument vector.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace updates::install {

enum class Kind { zip, executable, deb };

// The kind of installer the body holds, by its first bytes; none for anything else.
std::optional<Kind> detect(std::span<const std::uint8_t> body);

// The installer extensions looked for inside an archive, and given to a file written directly.
inline constexpr std::string_view executable_extension = "AppImage";
inline constexpr std::string_view deb_extension = "deb";

// The download's whole percentage after `received` bytes, capped at 100; none without a total
// (absent or 0), in which case the page keeps seeing 0.
std::optional<std::uint8_t> percent(std::uint64_t received, std::optional<std::uint64_t> total);

// A new folder "<product>-<version>-updater-XXXXXX" under `parent`.
util::Result<std::filesystem::path> make_folder(const std::filesystem::path& parent, std::string_view product,
                                                std::string_view version);

struct Installer {
  Kind kind;  // executable or deb
  std::filesystem::path path;
};

// Writes the installer into `folder`: the body itself ("<product>-<version>-installer.<ext>"), or
// the archive's entries, of which the first with an installer extension is the installer.
util::Result<Installer> write(std::span<const std::uint8_t> body, Kind kind, const std::filesystem::path& folder,
                              std::string_view product, std::string_view version);

// The argument vector that installs a package: the package manager, with the administrator's
// consent asked for through `pkexec`.
std::vector<std::string> deb_argv(const std::filesystem::path& package, const std::filesystem::path& pkexec);

// What a run of the installer said: its exit status, or that it could not start.
util::Result<int> run(const std::vector<std::string>& argv);

// Puts `body` at `target` in one step, with `target`'s mode (set-id bits included): a durable
// replace. On a failed write `target` is left as it was and the new file removed.
util::Result<void> replace(const std::filesystem::path& target, std::span<const std::uint8_t> body);

}  // namespace updates::install
