/*
 * Builds small PNG, GIF, JPEG and MP4 headers byte by byte, offers SQLite shortcuts, and gives the
 * store tests a library opened in a temporary folder. The put_ helpers write integers at an offset
 * and grow the buffer when it is too short, and the media builders stack on them. LibraryTest
 * opens the library before each test body, and its add helpers send built bytes through
 * start_upload, add_piece and finish_upload in that order. The SQL helpers can run on the
 * library's own connection, so a test can plant or inspect rows behind its back.
 */
#pragma once
// Shared pieces of the store tests: a temporary library folder and small media files built in code.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "library/files.h"
#include "library/store.h"
#include "support/temp_dir.h"

namespace store_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using util::Json;
using namespace library::store;

// Carries no trailing slash: a stored path "r1/media.mp4" is expected back as BASE, a slash and
// that path.
inline constexpr std::string_view BASE = "https://sorvi-media.test";

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Growing only when too short lets one call either overwrite or append: with at equal to
  // b.size() the value lands at the end.
  if (b.size() < at + 4) b.resize(at + 4);
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
inline void put_be16(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// Low byte first, as GIF stores its sizes: 300 is 0x012C and gives 2C 01. Bits above the lowest 16
// are dropped.
inline void put_le16(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// PNG signature and an IHDR chunk.
inline Bytes png(std::uint32_t w, std::uint32_t h) {
  // Eight signature bytes, the chunk length 13 and the type make 16 bytes, so the width belongs at
  // 16 and the height at 20.
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  put_be32(b, 16, w);
  put_be32(b, 20, h);
  // Five one-byte fields complete the 13 bytes of IHDR (4 + 4 + 5); the last four zeros fill the
  // place of the CRC, which is not computed.
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

inline Bytes gif(std::uint32_t w, std::uint32_t h) {
  Bytes b = bytes("GIF89a");
  put_le16(b, 6, w);
  put_le16(b, 8, h);
  b.insert(b.end(), {0, 0, 0});
  return b;
}

// SOI, an APP0 segment, optionally a DHT segment, then SOF0 with the size.
inline Bytes jpeg(std::uint32_t w, std::uint32_t h, bool dht_first = false) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  // DHT's marker C4 lies among the C0 to CF markers that mostly announce a frame, so a size reader
  // has to step over it and not take its bytes for a size.
  if (dht_first) b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x05, 0x00, 0x01, 0x02});
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
  // SOF0 holds the height before the width; swapping these two calls would swap the sizes.
  put_be16(b, b.size(), h);
  put_be16(b, b.size(), w);
  b.insert(b.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xD9});
  return b;
}

// An "ftyp" box with the brand, then a track header per size (version 0 or 1).
inline Bytes mp4(std::vector<std::pair<std::uint32_t, std::uint32_t>> tracks, std::uint8_t version = 0,
                 std::string_view brand = "isom") {
  Bytes b{0, 0, 0, 16, 'f', 't', 'y', 'p'};
  for (char c : brand) b.push_back(static_cast<std::uint8_t>(c));
  b.insert(b.end(), {0, 0, 0, 0});
  for (auto [w, h] : tracks) {
    const std::size_t box = b.size();
    // Version 1 widens two time stamps and the duration from 4 to 8 bytes each, which adds 12 to
    // the 92 of version 0.
    const std::size_t body = version == 1 ? 104 : 92;
    put_be32(b, box, static_cast<std::uint32_t>(body));
    b.insert(b.end(), {'t', 'k', 'h', 'd', version, 0, 0, 0});
    // Offsets below count from the box type, not from the box start: for version 0 the width sits
    // at box + 84 and the height at box + 88, the last eight bytes of the 92.
    const std::size_t p = box + 4;
    b.resize(box + body, 0);
    // Track sizes are 16.16 fixed point, so 640 is stored as 0x02800000.
    put_be32(b, p + (version == 1 ? 92 : 80), w << 16);
    put_be32(b, p + (version == 1 ? 96 : 84), h << 16);
  }
  return b;
}

using test::TempDir;

inline void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened reads as empty, so compare with known content and not just with
// emptiness.
inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs one SQL statement on the library's connection (test set-up and inspection).
inline void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  // A fatal assertion leaves only this function; the calling test records the failure and runs on.
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

inline std::int64_t scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Stays -999 when no row comes back or the statement did not prepare. A NULL column reads as 0
  // instead.
  std::int64_t v = -999;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

inline std::string text_of(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string v = "<no row>";
  if (sqlite3_step(st) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(st, 0);
    // The text belongs to the statement, so it is copied before finalize releases it.
    v = t ? reinterpret_cast<const char*>(t) : "<null>";
  }
  sqlite3_finalize(st);
  return v;
}

// A library in a temporary folder, opened read-write.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Library::open(root(), std::string(BASE));
    ASSERT_TRUE(opened) << opened.error().error;
    lib.emplace(std::move(*opened));
  }
  fs::path root() const { return dir.path() / "lib"; }
  sqlite3* db() { return lib->db(); }

  // Uploads the bytes in one piece and finishes them.
  Result<Json> add(const Bytes& data, Upload u) {
    auto id = lib->start_upload();
    if (!id) return tl::unexpected(id.error());
    if (auto r = lib->add_piece(*id, data); !r) return tl::unexpected(r.error());
    return lib->finish_upload(*id, u);
  }
  // On failure the test is marked failed and gets a null Json, so it does not dereference an empty
  // result.
  Json add_ok(const Bytes& data, Upload u) {
    auto r = add(data, std::move(u));
    EXPECT_TRUE(r) << (r ? "" : r.error().error);
    return r ? *r : Json();
  }
  Json image(std::string title, std::optional<std::string> collection = std::nullopt) {
    return add_ok(png(10, 20), Upload{"shot.png", "image/png", std::move(title), "", nullptr, std::move(collection)});
  }
  // Stops before finish_upload and hands back the id, for tests that finish the upload themselves.
  std::string upload_with(const Bytes& data) {
    auto id = lib->start_upload();
    EXPECT_TRUE(id);
    EXPECT_TRUE(lib->add_piece(*id, data));
    return *id;
  }
  // Counts direct entries only, and throws if the folder is missing.
  std::size_t tmp_entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root() / "tmp"), fs::directory_iterator()));
  }
  std::size_t media_entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root() / "media"), fs::directory_iterator()));
  }

  // Declared before lib so that it is destroyed after it: the library goes first, then the folder
  // object.
  TempDir dir;
  std::optional<Library> lib;
};

}  // namespace store_test
