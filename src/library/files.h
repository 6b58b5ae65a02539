#pragma once
// The media types the library keeps, and what it reads from a file without decoding it.
// Everything here is pure: no I/O, no state, safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace library::files {

// One supported media type. The texts are the program's constants.
struct Kind {
  std::string_view mime;
  std::string_view ext;  // lower case, without the dot
  bool is_video() const { return mime.starts_with("video/"); }
  friend bool operator==(const Kind&, const Kind&) = default;
};

inline constexpr std::array<Kind, 12> KINDS{{
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/avif", "avif"},
    {"image/svg+xml", "svg"},
    {"image/heic", "heic"},
    {"image/tiff", "tiff"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-m4v", "m4v"},
}};

// Pixel size; the size functions only answer with both sides non-zero.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

using Bytes = std::span<const std::uint8_t>;

// MIME type from a file name's extension (ASCII case-insensitive), or none.
std::optional<std::string_view> type_of(std::string_view name);

// The supported type of a file: the declared MIME type when it is one of KINDS exactly,
// otherwise the type of its name.
std::optional<Kind> kind(std::string_view mime, std::string_view name);

// MIME type from a file's first bytes. Besides the KINDS types it can answer
// "application/vnd.apple.mpegurl" (an HLS playlist) and "text/html", which kind() refuses.
std::optional<std::string_view> sniff(Bytes bytes);

// Pixel size from a PNG, GIF, WebP or JPEG header.
std::optional<Size> image_size(Bytes bytes);

// Pixel size of the first video track header ("tkhd") of an MP4 or QuickTime file.
std::optional<Size> video_size(Bytes bytes);

}  // namespace library::files
