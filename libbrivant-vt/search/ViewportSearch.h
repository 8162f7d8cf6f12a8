// The search of what the viewport shows, kept apart from the screen searches so that the
// embedder can highlight the visible matches: a forward window over the viewport's pages (and
// the soft-wrapped pages around them) and a fingerprint of those pages, so that the window is
// rebuilt only when what is shown may have changed. Used by TerminalSearch alone.
#pragma once

#include <cstdint>

#include "datastruct/ArrayList.h"
#include "page/PageList.h"
#include "search/SlidingWindow.h"

namespace brivant::terminal::search::viewport {

struct ViewportSearch {
  struct Fingerprint {
    PageList::Node* node = nullptr;
    uint64_t serial = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };

  explicit ViewportSearch(Allocator alloc)
      : window(alloc, sliding_window::Direction::forward), fingerprint(alloc), active(alloc) {}

  sliding_window::SlidingWindow window;
  datastruct::ArrayList<Fingerprint> fingerprint;
  // A feed reloaded the active area since the viewport was last compared.
  bool active_changed = true;
  // The pages of the active area when the viewport was last compared: output since may have
  // rewritten them, even where they have gone into the history.
  datastruct::ArrayList<Fingerprint> active;
};

}  // namespace brivant::terminal::search::viewport
