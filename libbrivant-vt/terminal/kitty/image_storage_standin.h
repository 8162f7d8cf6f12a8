// Stand-in for the kitty image storage of a screen, holding only what the screen and terminal
// operations read and call, until the storage itself is in place. It never holds placements,
// so every image adjustment of scrolling, erasing and resizing is skipped.
#pragma once

#include <array>
#include <cstdint>

#include "lib/allocator.h"

namespace brivant::terminal::kitty::image_storage_standin {

struct ImageStorage {
  // Incremented whenever rows move, so renderers recompute placements.
  uint64_t dirty = 0;
  uint64_t generation = 0;
  uint64_t total_bytes = 0;
  uint64_t total_limit = 0;
  std::array<uint64_t, 4> loading = {};

  size_t placementCount() const { return 0; }

  template <class Screen>
  void setLimit(Allocator, Screen&, uint64_t limit) {
    total_limit = limit;
  }
  template <class Screen>
  void deinit(Allocator, Screen&) {}
  template <class Screen>
  void eraseHistory(Screen&) {}
  template <class Terminal>
  void clearScreen(Allocator, Terminal&) {}
};

}  // namespace brivant::terminal::kitty::image_storage_standin
