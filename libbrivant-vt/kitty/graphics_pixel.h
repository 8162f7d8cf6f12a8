// Pixel conversions and compositing of kitty images. Every stored format converts to RGBA, the
// form that animation frames and compositing work in; rows are blended source-over with
// non-premultiplied alpha on both sides.
#pragma once

#include <cstdint>
#include <span>

#include "kitty/graphics_command.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::graphics_pixel {

// A new RGBA buffer from pixels of `format` (a whole number of pixels; png is not a pixel
// format and is refused with InvalidData): rgba is copied, rgb gains alpha 255, gray becomes
// (V, V, V, 255) and gray_alpha (V, V, V, A), without premultiplying.
[[nodiscard]] Result<std::span<uint8_t>> rgbaFromFormat(Allocator alloc,
                                                        graphics_command::Format format,
                                                        std::span<const uint8_t> pixels);

// Fills an RGBA buffer with a colour given as 0xRRGGBBAA (0: transparent black).
void fillBackground(std::span<uint8_t> rgba, uint32_t color);

// One row of RGBA pixels onto another of the same length: copied with `replace`, else blended
// source-over (non-premultiplied source onto non-premultiplied destination).
void composeRow(std::span<uint8_t> dst, std::span<const uint8_t> src, bool replace);

// Composes `pixels` (width x height RGBA, rows `width` pixels apart) onto the canvas with its
// top-left at (x, y), clipped to the canvas; nothing when (x, y) lies outside it.
void composeRect(std::span<uint8_t> canvas, uint32_t canvas_width, uint32_t canvas_height,
                 std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t x,
                 uint32_t y, bool replace);

// Composes the width x height rectangle at (src_x, src_y) of one canvas onto (dst_x, dst_y) of
// another of the same width (they may be one canvas when the rectangles do not overlap). The
// caller has checked both rectangles against the canvases.
void composeCanvasRect(std::span<uint8_t> dst, std::span<const uint8_t> src, uint32_t canvas_width,
                       uint32_t width, uint32_t height, uint32_t src_x, uint32_t src_y,
                       uint32_t dst_x, uint32_t dst_y, bool replace);

}  // namespace brivant::terminal::kitty::graphics_pixel
