#pragma once
// Files that survive a power loss once the program says they are saved: a file is replaced by
// writing a temporary file in the same folder, flushing it, renaming it over the old one and
// flushing the folder; new folders are made one at a time, each flushed into its parent.
//
// Every file-system call goes through `Syscalls`, so a test can fail any one of them or watch the
// flushes.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace util::durable {

// The calls the helpers make, with the C library's contract: -1 (or a negative count) and errno
// on failure.
class Syscalls {
 public:
  virtual ~Syscalls() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);  // a file's data and size
  virtual int close(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  // Flushes the folder's entries (names made, renamed or removed in it).
  virtual int sync_folder(const char* path);
};

// The calls in use: the system's, unless a test has put others in place.
Syscalls& calls();

// Puts `calls` in place for the life of this object (tests only; not for use across threads).
class UseSyscalls {
 public:
  explicit UseSyscalls(Syscalls& calls);
  ~UseSyscalls();
  UseSyscalls(const UseSyscalls&) = delete;
  UseSyscalls& operator=(const UseSyscalls&) = delete;

 private:
  Syscalls* m_previous;
};

// The system's error, and whether the new file is in place all the same (only the final flush of
// its folder failed, so the rename may not survive a power loss).
struct Error : std::error_code {
  Error(std::error_code code, bool replaced = false) : std::error_code(code), replaced(replaced) {}
  bool replaced = false;
};

// A mode given exactly: the umask does not apply and set-id bits stay (a program file that takes
// another's place).
struct ExactMode {
  mode_t bits;
};

// Replaces `file` with `bytes` (created with `mode`, less the umask, or with an exact mode). On
// failure `file` is as it was and the temporary file is gone, except when only the final flush of
// the folder failed: the new file is then in place, and the error says `replaced`.
util::Result<void, Error> replace(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                                  mode_t mode = 0644);
util::Result<void, Error> replace(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                                  ExactMode mode);
util::Result<void, Error> replace(const std::filesystem::path& file, std::string_view text, mode_t mode = 0644);

// Makes `folder` and every missing folder above it, flushing each new folder's parent so that it
// stays made. An existing folder is success.
util::Result<void, Error> make_folders(const std::filesystem::path& folder, mode_t mode = 0755);

// Makes `folder` (as make_folders, new folders 0700) and, where it or an existing entry of `also`
// inside it is the user's own and open to others, takes the group's and others' access away.
// A private library or configuration stays private whatever the umask or an earlier version left.
util::Result<void, Error> make_private(const std::filesystem::path& folder);
util::Result<void, Error> make_private(const std::filesystem::path& folder,
                                       std::span<const std::filesystem::path> also);

// Flushes the folder's entries (after a rename into it).
util::Result<void, Error> sync_folder(const std::filesystem::path& folder);

// Reads a small file that the program reads at start, without ever waiting on what stands in its
// place: a folder, a pipe, a socket or a device, an unreadable file or one above `limit` bytes is
// the reason why it cannot be read; a missing file is nothing.
util::Result<std::optional<std::string>, std::string> read_small(const std::filesystem::path& file,
                                                                 std::size_t limit);

}  // namespace util::durable
