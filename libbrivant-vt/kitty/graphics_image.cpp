#include "kitty/graphics_image.h"

namespace brivant::terminal::kitty::graphics_image {

std::optional<std::span<const uint8_t>> Image::frameData(uint32_t n) const {
  if (n == 0) return std::nullopt;
  const PixelData* d = &data;
  if (n >= 2) {
    if (animation == nullptr || n - 2 >= animation->frames.size()) return std::nullopt;
    d = &animation->frames[n - 2].data;
  }
  if (d->pending) return std::nullopt;
  return std::span<const uint8_t>(d->bytes);
}

void Image::deinit(Allocator alloc) {
  data.deinit(alloc);
  if (animation != nullptr) {
    animation->deinit(alloc);
    alloc.destroy(animation);
    animation = nullptr;
  }
}

}  // namespace brivant::terminal::kitty::graphics_image
