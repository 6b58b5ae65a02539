/*
 * Recognizes media types by declared MIME type, file name or leading bytes, and reads pixel sizes
 * straight from the headers. Type lookups go through the KINDS table, while sniff and the size
 * functions compare bytes at fixed offsets. Each format's branch checks the length before it
 * reads, and input that is too short or unknown gives no answer.
 */
#include "library/files.h"

#include <algorithm>
#include <string>

#include "library/unicode.h"
#include "util/text.h"

namespace library::files {

namespace {

std::optional<Kind> row_of(std::string_view mime) {
  for (const auto& k : KINDS) {
    if (k.mime == mime) return k;
  }
  return std::nullopt;
}

bool starts(Bytes b, std::size_t at, std::string_view text) {
  if (b.size() < at + text.size()) return false;
  return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// These readers do no bounds check; the caller must have made sure that the bytes exist. For the
// bytes 01 02, be16 gives 258 and le16 gives 513.
std::uint32_t be16(Bytes b, std::size_t i) { return (std::uint32_t{b[i]} << 8) | b[i + 1]; }
std::uint32_t le16(Bytes b, std::size_t i) { return std::uint32_t{b[i]} | (std::uint32_t{b[i + 1]} << 8); }
std::uint32_t le24(Bytes b, std::size_t i) { return le16(b, i) | (std::uint32_t{b[i + 2]} << 16); }
std::uint32_t be32(Bytes b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
std::uint32_t le32(Bytes b, std::size_t i) { return le16(b, i) | (le16(b, i + 2) << 16); }

std::optional<Size> sized(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return Size{w, h};
}

std::optional<Size> webp_size(Bytes b) {
  const auto n = b.size();
  if (n <= 11 || !starts(b, 8, "WEBP")) return std::nullopt;
  if (n < 16 || !starts(b, 12, "VP8")) return std::nullopt;
  // The fourth character of the first chunk's tag selects the layout: lossy, lossless or extended.
  switch (b[15]) {
    case ' ':
      if (n < 30) return std::nullopt;
      // The low 14 bits hold the side; the top two are a scaling hint and are masked off.
      return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
    case 'L': {
      if (n < 25) return std::nullopt;
      auto v = le32(b, 21);
      // Both sides are stored less one in 14 bits each: fields of 99 and 49 mean 100 by 50.
      return sized((v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1);
    }
    case 'X':
      if (n < 30) return std::nullopt;
      // Also stored less one, in 24 bits: 1919 means 1920.
      return sized(le24(b, 24) + 1, le24(b, 27) + 1);
    default:
      return std::nullopt;
  }
}

std::optional<Size> jpeg_size(Bytes b) {
  const auto n = b.size();
  // Starts after the two-byte start-of-image marker.
  std::size_t i = 2;
  while (i < n) {
    if (b[i] != 0xFF) {
      ++i;
      continue;
    }
    if (i + 1 >= n) return std::nullopt;
    const auto m = b[i + 1];
    // C0 to CF are frame headers, except C4, C8 and CC, which share the range but carry no frame
    // size.
    if ((m & 0xF0) == 0xC0 && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 9 > n) return std::nullopt;
      // The height comes before the width in a frame header, hence the swapped offsets.
      return sized(be16(b, i + 7), be16(b, i + 5));
    }
    if (i + 4 > n) return std::nullopt;
    // The segment length counts its own two bytes but not the marker, so a length of 16 moves i by
    // 18.
    i += 2 + be16(b, i + 2);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> type_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string ext = util::text::lower(name.substr(dot + 1));
  // The two alternative spellings point at table rows by index, so reordering KINDS would break
  // them.
  if (ext == "jpeg") return KINDS[0].mime;
  if (ext == "tif") return KINDS[7].mime;
  for (const auto& k : KINDS) {
    if (k.ext == ext) return k.mime;
  }
  return std::nullopt;
}

std::optional<Kind> kind(std::string_view mime, std::string_view name) {
  // The declared type wins over the name; the extension counts only when the MIME type is not in
  // the table.
  if (auto k = row_of(mime)) return k;
  if (auto t = type_of(name)) return row_of(*t);
  return std::nullopt;
}

std::optional<std::string_view> sniff(Bytes b) {
  const auto n = b.size();
  // The first four bytes are the box size, so the tag sits at 4 and the brand at 8.
  if (n >= 8 && starts(b, 4, "ftyp")) {
    if (n < 12) return std::nullopt;
    const auto c3 = b[11];
    if (starts(b, 8, "avi") && (c3 == 's' || c3 == 'f')) return "image/avif";
    if (starts(b, 8, "hei") && (c3 == 'x' || c3 == 'c')) return "image/heic";
    if (starts(b, 8, "mif1")) return "image/heic";
    if (starts(b, 8, "qt  ")) return "video/quicktime";
    // Any brand not listed above is taken as MP4.
    return "video/mp4";
  }
  if (n >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return "video/webm";
  if (n >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) return "image/png";
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return "image/jpeg";
  if (starts(b, 0, "GIF")) return "image/gif";
  if (starts(b, 0, "#EXTM3U")) return "application/vnd.apple.mpegurl";
  if (n >= 12 && starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return "image/webp";

  // Text: skip leading white space, then look at what starts the rest. A sequence that is not UTF-8
  // reads as U+FFFD, which is no white space and starts nothing. ASCII bytes survive that reading
  // unchanged, so the byte searches below see what a search in the decoded text would see.
  std::string_view text(reinterpret_cast<const char*>(b.data()), n);
  std::size_t i = 0;
  while (i < n) {
    auto d = unicode::decode(text, i);
    if (!d.cp || !unicode::is_white_space(*d.cp)) break;
    i += d.length;
  }
  auto rest = text.substr(i);
  if (rest.starts_with("<svg")) return "image/svg+xml";
  // XML without an "<svg" in the given bytes falls through to the next test and reads as HTML.
  if (rest.starts_with("<?xml") && rest.find("<svg") != std::string_view::npos) return "image/svg+xml";
  if (rest.starts_with('<') || rest.starts_with('{')) return "text/html";
  return std::nullopt;
}

std::optional<Size> image_size(Bytes b) {
  const auto n = b.size();
  if (n < 4) return std::nullopt;
  if (b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) {
    if (n < 24) return std::nullopt;
    // The 8-byte signature, 4-byte chunk length and "IHDR" come first, which puts the width at 16.
    return sized(be32(b, 16), be32(b, 20));
  }
  if (starts(b, 0, "GIF")) {
    if (n < 10) return std::nullopt;
    return sized(le16(b, 6), le16(b, 8));
  }
  if (starts(b, 0, "RIFF")) return webp_size(b);
  if (b[0] == 0xFF && b[1] == 0xD8) return jpeg_size(b);
  return std::nullopt;
}

std::optional<Size> video_size(Bytes b) {
  const auto n = b.size();
  static constexpr std::string_view TKHD = "tkhd";
  std::size_t s = 0;
  // The test for n >= 4 comes first because n - 4 would wrap on shorter input.
  while (n >= 4 && s <= n - 4) {
    auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(s), b.end(), TKHD.begin(), TKHD.end(),
                          [](std::uint8_t x, char c) { return x == static_cast<std::uint8_t>(c); });
    if (it == b.end()) return std::nullopt;
    const auto p = static_cast<std::size_t>(it - b.begin());
    if (p + 4 >= n) return std::nullopt;
    const bool v1 = b[p + 4] == 1;
    // Offsets count from the tag. Version 1 stores two times and the duration in 8 bytes instead
    // of 4, which moves the width from 80 to 92.
    const std::size_t w_at = p + (v1 ? 92 : 80);
    if (w_at + 8 > n) return std::nullopt;
    // The sides are 16.16 fixed point, and the shift drops the fraction: 0x07800000 gives 1920.
    const auto w = be32(b, w_at) >> 16;
    const auto h = be32(b, w_at + 4) >> 16;
    if (w != 0 && h != 0) return Size{w, h};
    // A track without a picture, such as sound, has zero sides, so the search goes on behind this
    // tag.
    s = p + 4;
  }
  return std::nullopt;
}

}  // namespace library::files
