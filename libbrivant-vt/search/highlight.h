// One search match on the screen, flattened into the pages it spans: a chunk per page (rows
// start..end, end exclusive, pages top to bottom) and the columns of its first and last cell.
// A window's matches borrow its chunk buffer; clone() makes an owned copy.
#pragma once

#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/PageList.h"

namespace brivant::terminal::highlight {

struct Flattened {
  struct Chunk {
    PageList::Node* node = nullptr;
    uint64_t serial = 0;
    uint16_t start = 0;
    uint16_t end = 0;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };

  std::span<Chunk> chunks;
  uint16_t top_x = 0;
  uint16_t bot_x = 0;

  // An owned copy with exactly as many chunk slots as chunks.
  [[nodiscard]] Result<Flattened> clone(Allocator alloc) const {
    std::span<Chunk> c = BRIVANT_TRY(alloc.alloc<Chunk>(chunks.size()));
    std::copy(chunks.begin(), chunks.end(), c.begin());
    return Flattened{c, top_x, bot_x};
  }
  void deinit(Allocator alloc) {
    alloc.free(chunks);
    chunks = {};
  }

  PageList::Pin startPin() const { return {chunks.front().node, chunks.front().start, top_x}; }
  PageList::Pin endPin() const {
    return {chunks.back().node, static_cast<uint16_t>(chunks.back().end - 1), bot_x};
  }
};

}  // namespace brivant::terminal::highlight
