// Pixel bytes of a kitty image or animation frame: owned bytes, or, for an image restored
// from a snapshot before its pixels arrived, a pending marker with the expected length. Shared
// by graphics_image and graphics_animation (too small to stand alone beside either).
#pragma once

#include <cstdint>
#include <span>

#include "lib/allocator.h"

namespace brivant::terminal::kitty::graphics_image {

struct PixelData {
  std::span<uint8_t> bytes;  // owned; empty while pending
  uint64_t pending_len = 0;
  bool pending = false;

  static PixelData pendingOf(uint64_t len) { return PixelData{{}, len, true}; }

  uint64_t byteSize() const { return pending ? pending_len : bytes.size(); }

  void deinit(Allocator alloc) {
    alloc.free(bytes);
    bytes = {};
  }
};

}  // namespace brivant::terminal::kitty::graphics_image
