#pragma once
// Positioned reads of one open file, for the media scheme and library_read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.h"

namespace library {

class FileReader {
 public:
  static util::Result<FileReader, std::error_code> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  std::uint64_t size() const { return m_size; }
  bool regular() const { return m_regular; }

  // Up to `most` bytes from `offset`, looping over short reads until that many or the end of the
  // file; nothing at or beyond the end.
  util::Result<std::string, std::error_code> read_at(std::uint64_t offset, std::uint64_t most) const;

 private:
  FileReader(int fd, std::uint64_t size, bool regular) : m_fd(fd), m_size(size), m_regular(regular) {}
  int m_fd = -1;
  std::uint64_t m_size = 0;
  bool m_regular = false;
};

}  // namespace library
