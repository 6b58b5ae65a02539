#pragma once
// The default window icon: PNG images embedded in the executable at build time, decoded to RGBA.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace config {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, not premultiplied
};

struct EmbeddedPng {
  int size = 0;  // side in pixels (square)
  std::span<const std::uint8_t> bytes;
};

// The icon images built into the executable (sides 32, 16, 20, 24, 40, 48, 64, 128, 256).
std::span<const EmbeddedPng> embedded_icons();

// The size an icon is loaded at: each side below 1 becomes 32.
int icon_side(int reported);

// Decodes one PNG to RGBA; nothing when the bytes are not a readable PNG.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// The best image for width x height (the smallest that is at least as large, else the largest),
// scaled to exactly that size. Nothing when there are no images or none decodes.
std::optional<RgbaImage> load_icon(std::span<const EmbeddedPng> images, int width, int height);

}  // namespace config
