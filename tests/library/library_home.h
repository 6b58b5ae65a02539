#pragma once
// A temporary HOME for one test: the library lands in HOME/.sorvi and goes away afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "util/encoding.h"

namespace library::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = std::filesystem::temp_directory_path();
    m_home = base / ("sorvi-home-" + util::hex(util::random_bytes(8)));
    std::filesystem::create_directories(m_home);
    ::setenv("HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_home, ec);
  }
  const std::filesystem::path& home() const { return m_home; }
  std::filesystem::path folder() const { return m_home / ".sorvi"; }

 private:
  std::filesystem::path m_home;
};

inline util::Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  util::Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

inline void write_file(const std::filesystem::path& path, const util::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A real 1x1 PNG.
inline util::Bytes tiny_png() {
  return *util::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
}

}  // namespace library::testing
