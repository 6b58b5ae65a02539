/*
 * Checks how a file's type and size are found from its name, its stated MIME type and its leading
 * bytes. Small builders make headers just long enough for one format, and tables pair each with
 * the expected answer or none. The last test feeds random, altered and shortened bytes to the
 * three byte readers to show that they stay inside their input.
 */
#include "library/files.h"

#include <gtest/gtest.h>

#include <random>

#include "store_fixture.h"

namespace {

using namespace library::files;
using namespace std::string_view_literals;
using store_test::bytes;
using store_test::Bytes;

// The extension is what follows the last dot, in either case: "archive.tar.gz" is looked up as
// "gz" and finds nothing, while a bare ".png" counts as a PNG. A slash or blank after the dot
// becomes part of the extension and spoils the match.
TEST(FilesTest, TypeOf) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> mime;
  } cases[] = {
      {"Photo.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"},   {"clip.MOV", "video/quicktime"},
      {"scan.tif", "image/tiff"},   {"scan.TIFF", "image/tiff"}, {".png", "image/png"},
      {"x.webm", "video/webm"},     {"x.M4v", "video/x-m4v"},  {"x.svg", "image/svg+xml"},
      {"archive.tar.gz", {}},       {"README", {}},            {"name.", {}},
      {"", {}},                     {"a.png/more", {}},        {"a. png", {}},
      {"a.pngx", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(type_of(c.name), c.mime) << c.name;
}

// A known MIME type wins over the name, so "image/png" with "whatever.mp4" gives png. With an
// unknown one the name decides, and "scan.tif" comes back under the one spelling "tiff". The MIME
// text must match whole apart from case: a trailing blank or a ";q=1" makes it unknown.
TEST(FilesTest, Kind) {
  struct Case {
    std::string_view mime, name;
    std::optional<std::string_view> ext;
  } cases[] = {
      {"image/png", "whatever.mp4", "png"},
      {"IMAGE/PNG", "a.png", "png"},
      {"application/octet-stream", "a.png", "png"},
      {"application/octet-stream", "CLIP.MP4", "mp4"},
      {"image/jpg", "noext", {}},
      {"image/jpg", "", {}},
      {"anything", "scan.tif", "tiff"},
      {"image/png ", "", {}},
      {"image/png;q=1", "", {}},
      {"text/html", "", {}},
      {"application/vnd.apple.mpegurl", "", {}},
      {"video/quicktime", "", "mov"},
  };
  for (const auto& c : cases) {
    auto k = kind(c.mime, c.name);
    // Both sides are made optionals so that no answer compares equal to the table's empty entry
    // instead of being dereferenced.
    EXPECT_EQ(k ? std::optional<std::string_view>(k->ext) : std::nullopt, c.ext) << c.mime << " " << c.name;
  }
  EXPECT_TRUE(kind("video/mp4", "")->is_video());
  EXPECT_FALSE(kind("image/gif", "")->is_video());
}

// Four length bytes, the word "ftyp", then the brand from offset 8. The default size of 12 ends
// right after a four-letter brand; 11 cuts off its last letter, which must leave the type unknown.
Bytes ftyp(std::string_view brand, std::size_t size = 12) {
  Bytes b{0, 0, 0, 24, 'f', 't', 'y', 'p'};
  for (char c : brand) b.push_back(static_cast<std::uint8_t>(c));
  b.resize(size);
  return b;
}

// The brand needs its exact blanks: "qt  " is QuickTime, while "qt a" falls back to MP4. For text,
// leading blanks are skipped, even a no-break space, and "<svg" is matched in lower case, so
// "<SVG>" ends up as text/html, as do other texts that open with "<" or "{" here.
TEST(FilesTest, Sniff) {
  struct Case {
    const char* what;
    Bytes data;
    std::optional<std::string_view> mime;
  } cases[] = {
      {"ftyp cut to 11", ftyp("isom", 11), {}},
      {"isom", ftyp("isom"), "video/mp4"},
      {"M4V blank", ftyp("M4V "), "video/mp4"},
      {"qt two blanks", ftyp("qt  "), "video/quicktime"},
      {"qt blank letter", ftyp("qt a"), "video/mp4"},
      {"mif1", ftyp("mif1"), "image/heic"},
      {"heix", ftyp("heix"), "image/heic"},
      {"heic", ftyp("heic"), "image/heic"},
      {"avis", ftyp("avis"), "image/avif"},
      {"avif", ftyp("avif"), "image/avif"},
      {"webm", Bytes{0x1A, 0x45, 0xDF, 0xA3}, "video/webm"},
      {"png head", Bytes{0x89, 'P', 'N', 'G'}, "image/png"},
      {"FF D8 alone", Bytes{0xFF, 0xD8}, "image/jpeg"},
      {"GIF", bytes("GIF"), "image/gif"},
      {"hls", bytes("#EXTM3U\n"), "application/vnd.apple.mpegurl"},
      {"webp", bytes("RIFF\0\0\0\0WEBPVP8 "sv), "image/webp"},
      {"wave", bytes("RIFF\0\0\0\0WAVEfmt "sv), {}},
      {"svg after blanks", bytes("\n   <svg xmlns=''>"), "image/svg+xml"},
      {"svg after nbsp", bytes("\xC2\xA0<svg>"), "image/svg+xml"},
      {"xml then svg", bytes("<?xml version='1.0'?>\n<svg>"), "image/svg+xml"},
      {"xml alone", bytes("<?xml version='1.0'?><html>"), "text/html"},
      {"html", bytes("<!doctype html>"), "text/html"},
      {"json", bytes("{}"), "text/html"},
      {"SVG upper", bytes("<SVG>"), "text/html"},
      {"plain text", bytes("hello"), {}},
      {"blanks only", bytes("   "), {}},
      {"invalid utf-8 first", Bytes{0xC3, '<', 's', 'v', 'g'}, {}},
      {"empty", Bytes{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.data), c.mime) << c.what;
}

Bytes webp(char layout, std::size_t size) {
  // The sv suffix keeps the four zero bytes inside the literal; as a plain C string it would end
  // after "RIFF".
  Bytes b = bytes("RIFF\0\0\0\0WEBPVP8"sv);
  // "RIFF", the length, "WEBP" and "VP8" make 15 bytes, so the layout letter lands at offset 15,
  // the fourth letter of the chunk name.
  b.resize(12 + 3);
  b.push_back(static_cast<std::uint8_t>(layout));
  b.resize(size, 0);
  return b;
}

// Most formats appear whole and then cut one byte short of the last size field, such as a PNG at
// 23 bytes where the height ends at 24. A cut header or a zero width must give no size, not a
// partial one.
TEST(FilesTest, ImageSize) {
  using S = std::optional<Size>;
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // JPEG whose segment lengths run past the data.
  Bytes runaway{0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0, 0};
  // Lossy: 14-bit fields at 26 and 28 (scale bits dropped).
  Bytes lossy = webp(' ', 30);
  // The two top bits are set on purpose: a reader that forgets the 14-bit mask would answer 49792
  // instead of 640, and 16864 instead of 480 for the height.
  store_test::put_le16(lossy, 26, 0xC000 | 640);
  store_test::put_le16(lossy, 28, 0x4000 | 480);
  // Lossless: (v & 0x3FFF) + 1 by ((v >> 14) & 0x3FFF) + 1 at 21.
  Bytes lossless = webp('L', 25);
  // Both fields hold the size less one: 99 in the low 14 bits means a width of 100, and 49 from
  // bit 14 on means a height of 50.
  const std::uint32_t v = (99u) | (49u << 14);
  // The four bytes go in lowest first, at offsets 21 to 24, so the 25-byte buffer ends exactly
  // with the last one.
  for (int i = 0; i < 4; ++i) lossless[21 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  // Extended: 24-bit fields plus one at 24 and 27.
  Bytes extended = webp('X', 30);
  extended[24] = 0x7F;
  extended[25] = 0x07;  // 1919
  extended[27] = 0x37;
  extended[28] = 0x04;  // 1079
  struct Case {
    const char* what;
    Bytes data;
    S size;
  } cases[] = {
      {"png", store_test::png(640, 480), Size{640, 480}},
      {"png cut to 23", cut(store_test::png(640, 480), 23), {}},
      {"png zero width", store_test::png(0, 480), {}},
      {"gif", store_test::gif(320, 200), Size{320, 200}},
      {"gif zero width", store_test::gif(0, 200), {}},
      {"gif cut to 9", cut(store_test::gif(320, 200), 9), {}},
      {"GIF only", bytes("GIF"), {}},
      {"jpeg", store_test::jpeg(1024, 768), Size{1024, 768}},
      {"jpeg dht first", store_test::jpeg(1024, 768, true), Size{1024, 768}},
      {"jpeg without sof", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, {}},
      {"jpeg runaway", runaway, {}},
      {"jpeg sof cut", cut(store_test::jpeg(8, 8), 28), {}},
      {"jpeg FF at end", Bytes{0xFF, 0xD8, 0x00, 0xFF}, {}},
      {"webp lossy", lossy, Size{640, 480}},
      {"webp lossy cut", cut(lossy, 29), {}},
      {"webp lossless", lossless, Size{100, 50}},
      {"webp lossless cut", cut(lossless, 24), {}},
      {"webp extended", extended, Size{1920, 1080}},
      {"webp other", webp('Z', 30), {}},
      {"riff wave", cut(bytes("RIFF\0\0\0\0WAVEVP8 ................"sv), 30), {}},
      {"riff 11", cut(bytes("RIFF\0\0\0\0WEB"sv), 11), {}},
      {"three bytes", Bytes{0x89, 'P', 'N'}, {}},
      {"unknown", bytes("hello world, hello"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(image_size(c.data), c.size) << c.what;
}

// A track of 0 by 0, as sound has, is passed over, and the answer comes from a later track that
// has a size. With no such track there is no answer.
TEST(FilesTest, VideoSize) {
  using S = std::optional<Size>;
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto v0 = store_test::mp4({{1280, 720}});
  // The height field ends 88 bytes after "tkhd".
  const auto p = static_cast<std::size_t>(std::search(v0.begin(), v0.end(), "tkhd", "tkhd" + 4) - v0.begin());
  struct Case {
    const char* what;
    Bytes data;
    S size;
  } cases[] = {
      {"version 0", v0, Size{1280, 720}},
      {"audio then video", store_test::mp4({{0, 0}, {1920, 1080}}), Size{1920, 1080}},
      {"version 1", store_test::mp4({{640, 360}}, 1), Size{640, 360}},
      {"cut before height", cut(v0, p + 87), {}},
      {"cut exactly at height", cut(v0, p + 88), Size{1280, 720}},
      {"version byte missing", cut(v0, p + 4), {}},
      {"audio only", store_test::mp4({{0, 0}}), {}},
      {"no tkhd", store_test::mp4({}), {}},
      {"tiny", bytes("tkh"), {}},
      {"empty", Bytes{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(video_size(c.data), c.size) << c.what;
}

// The byte readers see outside data: random and cut inputs must never fault.
TEST(FilesTest, ParsersSurviveRandomAndTruncatedInput) {
  // The fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<Bytes> seeds = {store_test::png(1, 1), store_test::gif(1, 1), store_test::jpeg(3, 3, true),
                              store_test::mp4({{0, 0}, {2, 2}}), store_test::mp4({{4, 4}}, 1), webp(' ', 30),
                              webp('L', 25), webp('X', 30), ftyp("avif"), bytes("  <?xml <svg")};
  std::size_t answered = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes b;
    // Even rounds use pure noise of 0 to 599 bytes. Odd rounds start from a valid header, which
    // gets deeper into the parsers than noise would.
    if (round % 2 == 0) {
      b.resize(rng() % 600);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      if (b.size() >= 2 && round % 4 == 0) b[0] = 0xFF, b[1] = 0xD8;  // into the JPEG walk
      // Rounds 2, 10, 18 and so on are not multiples of 4, so this mark for the video reader does
      // not share a buffer with the JPEG start above.
      if (b.size() >= 8 && round % 8 == 2) b[4] = 't', b[5] = 'k', b[6] = 'h', b[7] = 'd';
    } else {
      b = seeds[rng() % seeds.size()];
      if (!b.empty() && rng() % 2) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      // The + 1 lets the new length run from 0 to the full size, so both an empty input and an
      // uncut one can occur.
      b.resize(rng() % (b.size() + 1));
    }
    // Exact-size heap copies so the sanitizer sees any read past the end.
    auto* exact = new std::uint8_t[b.size() + (b.empty() ? 1 : 0)];
    // Reading b directly could hide an overrun: a vector shrunk by resize keeps its old capacity,
    // and a read past its end would still land in owned memory.
    std::copy(b.begin(), b.end(), exact);
    // The span does not own the buffer, so the three readers have to finish before the delete
    // below.
    std::span<const std::uint8_t> view(exact, b.size());
    answered += sniff(view).has_value() + image_size(view).has_value() + video_size(view).has_value();
    delete[] exact;
  }
  // Guards the test itself: if nothing were ever recognised, the rounds would show little more
  // than early refusals.
  EXPECT_GT(answered, 0u);
}

}  // namespace
