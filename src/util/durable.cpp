#include "util/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/encoding.h"

namespace util::durable {

namespace fs = std::filesystem;

int Syscalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Syscalls::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Syscalls::fsync(int fd) { return ::fsync(fd); }
int Syscalls::close(int fd) { return ::close(fd); }
int Syscalls::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Syscalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int Syscalls::unlink(const char* path) { return ::unlink(path); }
int Syscalls::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int Syscalls::sync_folder(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // A file system that cannot flush a folder (EINVAL) keeps its entries as it can; that is no error.
  if (rc != 0 && err == EINVAL) rc = 0;
  errno = err;
  return rc;
}

namespace {

Syscalls system_calls;
Syscalls* current = &system_calls;

Error last_error() { return Error(std::error_code(errno, std::generic_category())); }

// The folder a path names its entry in ("." for a bare name).
fs::path folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

Syscalls& calls() { return *current; }

UseSyscalls::UseSyscalls(Syscalls& calls) : m_previous(current) { current = &calls; }
UseSyscalls::~UseSyscalls() { current = m_previous; }

util::Result<void, Error> sync_folder(const fs::path& folder) {
  if (calls().sync_folder(folder.c_str()) != 0) return util::fail(last_error());
  return {};
}

namespace {

// `exact`: the mode is set as given after the file is made, so neither the umask nor the creating
// call takes bits away.
util::Result<void, Error> replace_with_mode(const fs::path& file, std::span<const std::uint8_t> bytes, mode_t mode,
                                            bool exact) {
  Syscalls& os = calls();
  const fs::path folder = folder_of(file);
  // A name of its own in the same folder, so the rename never crosses file systems and never
  // meets another writer's temporary file.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder / ("." + file.filename().string() + "." + util::hex(util::random_bytes(6)) + ".tmp");
    fd = os.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exact ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return util::fail(last_error());

  auto undo = [&](Error error) -> util::Result<void, Error> {
    if (fd >= 0) os.close(fd);
    os.unlink(temp.c_str());
    return util::fail(error);
  };
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = os.write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo(last_error());
    if (n == 0) return undo(Error(std::error_code(EIO, std::generic_category())));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (exact && os.fchmod(fd, mode) != 0) return undo(last_error());
  if (os.fsync(fd) != 0) return undo(last_error());
  int closed = os.close(fd);
  fd = -1;
  // A delayed write error shows up at the close.
  if (closed != 0) return undo(last_error());
  if (os.rename(temp.c_str(), file.c_str()) != 0) return undo(last_error());
  if (auto synced = sync_folder(folder); !synced) return util::fail(Error(synced.error(), true));
  return {};
}

}  // namespace

util::Result<void, Error> replace(const fs::path& file, std::span<const std::uint8_t> bytes, mode_t mode) {
  return replace_with_mode(file, bytes, mode, false);
}

util::Result<void, Error> replace(const fs::path& file, std::span<const std::uint8_t> bytes, ExactMode mode) {
  return replace_with_mode(file, bytes, mode.bits, true);
}

util::Result<void, Error> replace(const fs::path& file, std::string_view text, mode_t mode) {
  return replace(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

util::Result<void, Error> make_folders(const fs::path& folder, mode_t mode) {
  Syscalls& os = calls();
  // From the top down, so each new folder's parent exists when it is flushed.
  std::vector<fs::path> missing;
  fs::path start = folder.lexically_normal();
  if (!start.has_filename() && start.has_relative_path()) start = start.parent_path();  // "a/b/" is "a/b"
  for (fs::path p = start; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return util::fail(Error(std::error_code(ENOTDIR, std::generic_category())));
      break;
    }
    if (errno != ENOENT) return util::fail(last_error());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (os.mkdir(it->c_str(), mode) != 0) {
      // Made by someone else meanwhile: theirs to flush.
      struct stat st {};
      if (errno == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return util::fail(last_error());
    }
    if (auto ok = sync_folder(folder_of(*it)); !ok) return ok;
  }
  return {};
}

namespace {

// Only the owner's own entries, and only when they are open to others: a shared folder the user
// merely reads is not changed, and nothing is touched that is already private.
util::Result<void, Error> tighten(const fs::path& path, mode_t keep) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(last_error());
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & keep & 07777) != 0) return util::fail(last_error());
  return {};
}

}  // namespace

util::Result<void, Error> make_private(const fs::path& folder) { return make_private(folder, {}); }

util::Result<void, Error> make_private(const fs::path& folder, std::span<const fs::path> also) {
  if (auto made = make_folders(folder, 0700); !made) return made;
  if (auto ok = tighten(folder, 0700); !ok) return ok;
  for (const auto& entry : also) {
    if (auto ok = tighten(folder / entry, 0700); !ok) return ok;
  }
  return {};
}

}  // namespace util::durable

namespace util::durable {

util::Result<std::optional<std::string>, std::string> read_small(const std::filesystem::path& file,
                                                                 std::size_t limit) {
  // Non-blocking, so that opening a pipe cannot wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::fail(std::error_code(errno, std::generic_category()).message());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::fail(std::error_code(errno, std::generic_category()).message());
  if (S_ISDIR(st.st_mode)) return util::fail(std::string("it is a folder"));
  if (!S_ISREG(st.st_mode)) return util::fail(std::string("it is not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > limit)
    return util::fail("it is larger than " + std::to_string(limit) + " bytes");
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::fail(std::error_code(errno, std::generic_category()).message());
    }
    if (got == 0) break;
    // The file may have grown since it was measured.
    if (text.size() + static_cast<std::size_t>(got) > limit)
      return util::fail("it is larger than " + std::to_string(limit) + " bytes");
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace util::durable
