/*
 * Opens a file once, records its size and whether it is a regular file, and then serves reads at
 * any offset from that descriptor. The object owns the descriptor: moving hands it over and leaves
 * -1 behind, which the destructor skips. Reads are clamped to the size recorded at opening, so
 * later growth is not seen.
 */
#include "library/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace library {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

util::Result<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe in a file's place cannot hold the open; reads of regular files
  // are not affected by it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::fail(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    auto code = last_error();
    ::close(fd);
    return util::fail(code);
  }
  return FileReader(fd, static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode));
}

FileReader::FileReader(FileReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size), m_regular(other.m_regular) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_size = other.m_size;
    m_regular = other.m_regular;
  }
  return *this;
}

FileReader::~FileReader() {
  if (m_fd >= 0) ::close(m_fd);
}

util::Result<std::string, std::error_code> FileReader::read_at(std::uint64_t offset, std::uint64_t most) const {
  // With size 10, offset 8 and most 5 this gives 2. Testing the offset first keeps the subtraction
  // from wrapping.
  std::uint64_t want = offset >= m_size ? 0 : std::min(most, m_size - offset);
  std::string bytes(static_cast<std::size_t>(want), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread leaves the file position alone, so reads do not disturb one another.
    auto got = ::pread(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::fail(last_error());
    }
    if (got == 0) break;  // the file shrank since it was opened
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace library
