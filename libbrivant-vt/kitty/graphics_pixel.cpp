/*
 * Expands pixels to 8-bit RGBA and combines RGBA buffers by copying or blending. The two rectangle
 * functions walk their area row by row and pass each row to composeRow, which copies it whole or
 * blends it pixel by pixel. Offsets are computed in 64 bits and checked against both spans, and
 * the first row that does not fit ends the work with the earlier rows already written.
 */
#include "kitty/graphics_pixel.h"

#include <algorithm>
#include <cstring>

#include "kitty/graphics_image.h"

namespace brivant::terminal::kitty::graphics_pixel {

using graphics_command::Format;

Result<std::span<uint8_t>> rgbaFromFormat(Allocator alloc, Format format,
                                          std::span<const uint8_t> pixels) {
  const uint32_t bpp = graphics_image::bytesPerPixel(format);
  if (bpp == 0) return fail(Error::InvalidData);
  // A trailing partial pixel is dropped: 7 bytes of rgb make 2 pixels and 8 output bytes.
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

void fillBackground(std::span<uint8_t> rgba, uint32_t color) {
  // The top byte is red and the lowest alpha, so 0x11223344 is stored as 11 22 33 44.
  const uint8_t px[4] = {uint8_t(color >> 24), uint8_t(color >> 16), uint8_t(color >> 8),
                         uint8_t(color)};
  for (size_t i = 0; i + 4 <= rgba.size(); i += 4) std::memcpy(rgba.data() + i, px, 4);
}

namespace {

// Source-over of one non-premultiplied pixel onto another, in 16-bit channels: the destination
// is premultiplied, the source added over it, and the result turned back to non-premultiplied.
inline void blendPixel(uint8_t* d, const uint8_t* s) {
  // Multiplying by 0x101 spreads 8 bits over 16, so 0xFF becomes exactly 0xFFFF and 0x80 becomes
  // 0x8080.
  const uint32_t sa = 0x101u * s[3];
  if (sa == 0xFFFF) {
    std::memcpy(d, s, 4);
    return;
  }
  const uint32_t ia = 0xFFFF - sa;
  uint32_t da = 0x101u * d[3];
  uint32_t c[3];
  for (int i = 0; i < 3; i++) {
    const uint32_t dc = (0x101u * d[i] * da) / 0xFFFF;
    // The weights sa and ia add up to 0xFFFF, so the sum fits 32 bits. White at alpha 0x80 over
    // opaque black gives 0x8080 here, a result alpha of 0xFFFF, and 0x80 stored.
    c[i] = (0x101u * s[i] * sa + dc * ia) / 0xFFFF;
  }
  da = sa + (da * ia) / 0xFFFF;
  for (int i = 0; i < 3; i++) {
    // Alpha 0 would divide by zero; it occurs only when both pixels are fully transparent.
    if (da != 0) c[i] = (c[i] * 0xFFFF) / da;
    d[i] = uint8_t(c[i] >> 8);
  }
  d[3] = uint8_t(da >> 8);
}

}  // namespace

void composeRow(std::span<uint8_t> dst, std::span<const uint8_t> src, bool replace) {
  const size_t n = std::min(dst.size(), src.size());
  if (replace) {
    // memmove, because the two rows may overlap when they come from one canvas.
    if (n != 0) std::memmove(dst.data(), src.data(), n);
    return;
  }
  for (size_t i = 0; i + 4 <= n; i += 4) blendPixel(dst.data() + i, src.data() + i);
}

void composeRect(std::span<uint8_t> canvas, uint32_t canvas_width, uint32_t canvas_height,
                 std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t x,
                 uint32_t y, bool replace) {
  // Also keeps the subtractions below from wrapping.
  if (x >= canvas_width || y >= canvas_height) return;
  const uint64_t rows = std::min<uint64_t>(height, uint64_t(canvas_height) - y);
  // Clips at the right edge: an image 5 wide at x 8 on a canvas 10 wide keeps 2 columns.
  const uint64_t cols = std::min<uint64_t>(width, uint64_t(canvas_width) - x);
  const uint64_t row_bytes = cols * 4;
  for (uint64_t r = 0; r < rows; r++) {
    const uint64_t d = ((uint64_t(y) + r) * canvas_width + x) * 4;
    // Steps by the full image width, not the clipped one, to reach the start of the next source
    // row.
    const uint64_t s = r * uint64_t(width) * 4;
    if (d + row_bytes > canvas.size() || s + row_bytes > pixels.size()) return;
    composeRow(canvas.subspan(size_t(d), size_t(row_bytes)),
               pixels.subspan(size_t(s), size_t(row_bytes)), replace);
  }
}

// Both rectangles must lie within `canvas_width`, because rows are not clipped to it here.
void composeCanvasRect(std::span<uint8_t> dst, std::span<const uint8_t> src, uint32_t canvas_width,
                       uint32_t width, uint32_t height, uint32_t src_x, uint32_t src_y,
                       uint32_t dst_x, uint32_t dst_y, bool replace) {
  const uint64_t row_bytes = uint64_t(width) * 4;
  for (uint64_t r = 0; r < height; r++) {
    const uint64_t s = ((uint64_t(src_y) + r) * canvas_width + src_x) * 4;
    const uint64_t d = ((uint64_t(dst_y) + r) * canvas_width + dst_x) * 4;
    if (s + row_bytes > src.size() || d + row_bytes > dst.size()) return;
    composeRow(dst.subspan(size_t(d), size_t(row_bytes)), src.subspan(size_t(s), size_t(row_bytes)),
               replace);
  }
}

}  // namespace brivant::terminal::kitty::graphics_pixel
