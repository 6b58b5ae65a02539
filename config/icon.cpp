/*
 * Decodes PNG images to RGBA with libpng's simplified API and scales the best-fitting one to the
 * requested icon size. load_icon orders the candidates by fit, tries decode_png on each in turn
 * and resamples the first that decodes. An unreadable image is passed over, and no result comes
 * back only when none can be used.
 */
#include "config/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace config {
namespace {

// Larger images than any icon are refused rather than decoded.
constexpr png_uint_32 max_side = 4096;

// Area-weighted resampling in premultiplied alpha, so transparent edges do not darken.
RgbaImage resample(const RgbaImage& src, int width, int height) {
  if (src.width == width && src.height == height) return src;
  RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  // Source pixels per output pixel. From 48 to 32 wide this is 1.5, so output column 1 covers
  // source 1.5 to 3: half of pixel 1 and the whole of pixel 2.
  const double sx = static_cast<double>(src.width) / width, sy = static_cast<double>(src.height) / height;
  for (int y = 0; y < height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (int x = 0; x < width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[4] = {0, 0, 0, 0}, total = 0;
      for (int v = static_cast<int>(y0); v < std::min(src.height, static_cast<int>(std::ceil(y1))); ++v) {
        const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
        for (int u = static_cast<int>(x0); u < std::min(src.width, static_cast<int>(std::ceil(x1))); ++u) {
          const double w = wy * (std::min<double>(u + 1, x1) - std::max<double>(u, x0));
          // Rounding in the bounds can leave a pixel at the edge with no real overlap; it must not
          // add to the sums.
          if (w <= 0) continue;
          const std::uint8_t* p = &src.rgba[(static_cast<std::size_t>(v) * src.width + u) * 4];
          const double a = p[3] / 255.0;
          for (int i = 0; i < 3; ++i) acc[i] += p[i] * a * w;
          acc[3] += p[3] * w;
          total += w;
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // The output buffer starts zeroed, so a pixel skipped here stays fully transparent.
      if (total <= 0) continue;
      // Alpha is on the 0 to 255 scale, while the colour sums were weighted by alpha from 0 to 1;
      // the 255 / alpha below undoes that. An opaque red pixel and a clear one in equal parts give
      // alpha 127.5 and red 255 / 2 * 255 / 127.5 = 255: half as opaque, yet no darker.
      const double alpha = acc[3] / total;
      for (int i = 0; i < 3; ++i)
        q[i] = alpha > 0 ? static_cast<std::uint8_t>(std::clamp(std::lround(acc[i] / total * 255.0 / alpha), 0L, 255L)) : 0;
      q[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
    }
  }
  return out;
}

}  // namespace

int icon_side(int reported) { return reported < 1 ? 32 : reported; }

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return std::nullopt;
  png_image image;
  // libpng expects the structure zeroed, apart from the version, before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Tested on the header alone, before the pixel buffer is allocated. The limit keeps that buffer
  // to 4096 * 4096 * 4 bytes, 64 MiB, and an early exit has to release libpng's state.
  if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must be set before PNG_IMAGE_SIZE, which derives the byte count from it; it also makes libpng
  // convert palette, grey or opaque images to four channels.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, top to bottom, as RgbaImage requires. No
  // background is needed because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<RgbaImage> load_icon(std::span<const EmbeddedPng> images, int width, int height) {
  // Repeated here for callers that pass raw sizes: resample divides by both sides, so neither may
  // be 0.
  width = icon_side(width);
  height = icon_side(height);
  const int want = std::max(width, height);
  // Try the best fit first, then the others, so one unreadable image does not lose the icon.
  std::vector<const EmbeddedPng*> order;
  for (const auto& i : images) order.push_back(&i);
  // Images large enough come first, smallest of them leading, then the smaller ones from the
  // largest down. With sides 16, 32, 48 and 256 and 40 wanted, the order is 48, 256, 32, 16.
  std::sort(order.begin(), order.end(), [want](const EmbeddedPng* a, const EmbeddedPng* b) {
    const bool a_fits = a->size >= want, b_fits = b->size >= want;
    if (a_fits != b_fits) return a_fits;
    return a_fits ? a->size < b->size : a->size > b->size;
  });
  for (const auto* i : order)
    if (auto img = decode_png(i->bytes)) return resample(*img, width, height);
  return std::nullopt;
}

}  // namespace config
