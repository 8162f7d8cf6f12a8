// Pixel conversions of kitty images. Every stored format converts to RGBA, the form that
// animation frames and compositing work in.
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

}  // namespace brivant::terminal::kitty::graphics_pixel
