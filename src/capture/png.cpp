// PNG encoding of a picked area: 8-bit RGB, no interlacing, no ancillary chunks, zlib level 6,
// adaptive filtering.
#include <png.h>

#include <csetjmp>
#include <string>

#include "capture/picker.h"

namespace capture::picker {

namespace {

// Output and error text belong to png(), outside the frame that longjmp returns to, so their
// destructors run as usual after a failure.
struct Sink {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// libpng delivers the file in pieces, which are appended in order.
void on_write(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + size);
}

void on_flush(png_structp) {}

// libpng requires that an error handler not return. The message is copied first, then control
// jumps to the setjmp in encode().
void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  sink->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing with a destructor may live in this frame.
bool encode(Sink& sink, const std::uint8_t* rgb, png_uint_32 w, png_uint_32 h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) {
    sink.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    sink.error = "out of memory";
    return false;
  }
  // Must precede the calls below, whose errors jump back here. `png` and `info` do not change
  // after this point, so both still hold valid values for the clean-up.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < h; ++y) png_write_row(png, rgb + std::size_t(y) * w * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> png(const std::uint8_t* bits, std::size_t len, int width, const Rect& rect) {
  if (rect.empty()) return util::fail("nothing to encode");
  // The bottom edge is checked in bytes: with width 100 and len 40000, bottom 100 passes, while
  // 101 needs 40400 and is refused.
  if (rect.left < 0 || rect.top < 0 || rect.right > width ||
      (std::size_t(rect.bottom) * std::size_t(width)) * 4 > len)
    return util::fail("the area lies outside the picture");
  std::vector<std::uint8_t> rgb;
  rgb.reserve(std::size_t(rect.width()) * std::size_t(rect.height()) * 3);
  for (int y = rect.top; y < rect.bottom; ++y) {
    const std::uint8_t* px = bits + (std::size_t(width) * std::size_t(y) + std::size_t(rect.left)) * 4;
    for (int x = rect.left; x < rect.right; ++x, px += 4) {
      // The source holds blue, green, red and an unused byte; PNG wants red first and no fourth
      // byte here.
      rgb.push_back(px[2]);
      rgb.push_back(px[1]);
      rgb.push_back(px[0]);
    }
  }
  Sink sink;
  if (!encode(sink, rgb.data(), png_uint_32(rect.width()), png_uint_32(rect.height()))) return util::fail(sink.error);
  // A member of a local is not moved implicitly, so without std::move the bytes would be copied.
  return std::move(sink.bytes);
}

}  // namespace capture::picker
