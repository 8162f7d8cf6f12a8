#include "kitty/graphics_pixel.h"

#include <cstring>

#include "kitty/graphics_image.h"

namespace brivant::terminal::kitty::graphics_pixel {

using graphics_command::Format;

Result<std::span<uint8_t>> rgbaFromFormat(Allocator alloc, Format format,
                                          std::span<const uint8_t> pixels) {
  const uint32_t bpp = graphics_image::bytesPerPixel(format);
  if (bpp == 0) return fail(Error::InvalidData);
  const size_t n = pixels.size() / bpp;
  auto out = BRIVANT_TRY(alloc.alloc<uint8_t>(n * 4));
  const uint8_t* in = pixels.data();
  uint8_t* o = out.data();
  switch (format) {
    case Format::rgba:
      if (n != 0) std::memcpy(o, in, n * 4);
      break;
    case Format::rgb:
      for (size_t i = 0; i < n; i++, in += 3, o += 4) {
        o[0] = in[0];
        o[1] = in[1];
        o[2] = in[2];
        o[3] = 255;
      }
      break;
    case Format::gray:
      for (size_t i = 0; i < n; i++, in += 1, o += 4) {
        o[0] = o[1] = o[2] = in[0];
        o[3] = 255;
      }
      break;
    case Format::gray_alpha:
      for (size_t i = 0; i < n; i++, in += 2, o += 4) {
        o[0] = o[1] = o[2] = in[0];
        o[3] = in[1];
      }
      break;
    case Format::png:
      break;
  }
  return out;
}

}  // namespace brivant::terminal::kitty::graphics_pixel
