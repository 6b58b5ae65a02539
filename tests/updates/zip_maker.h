/*
 * Adds the name and data pairs in order, closes the archive so that libzip writes it out, then
 * returns the file's bytes and deletes it.
 */
#pragma once
// Builds ZIP archives for the tests with libzip, in a temporary file read back whole.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test {

inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto path = std::filesystem::temp_directory_path() / ("sorvi-test-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(&entries)) + ".zip");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return {};
  for (const auto& [name, data] : entries) {
    // A name ending in a slash becomes a folder entry, and its data is ignored.
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The last 0 leaves the buffer with the caller. libzip reads it in zip_close, so entries must
    // stay unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  std::filesystem::remove(path);
  return out.str();
}

}  // namespace test
