// Growth by one row, the scrollback limits, erasure of pages and history, scroll clear and
// replacing a page by one of larger capacity.
#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/log.h"
#include "lib/panic.h"
#include "os/mem.h"
#include "page/PageList.h"

namespace brivant::terminal {

namespace {

constexpr auto kLog = log::scoped("page_list");

bool layoutFits(const page::Capacity& cap) { return page::Page::layout(cap).fits(); }

// The offset just past the cells of row y.
uint64_t cellsEnd(const page::Page& p, uint16_t y) {
  return uint64_t{p.getRow(y)->cells().offset} + uint64_t{p.size.cols} * sizeof(page::Cell);
}

// Touches for a write the style set's table of a page in a fresh buffer, with its first
// `items` items. Every lookup probes the table before a style is added, so in a fresh buffer each
// of its pages would first be read (mapping the zero page) and then written.
void touchStyleTable(page::Page& p, const page::Page::Layout& l, uint64_t items) {
  const page::Page::MetaLayout& m = l.meta;
  const uint64_t table = l.metadata_start + m.styles_start + m.styles_layout.table_start;
  items = std::min<uint64_t>(items, m.styles_layout.cap);
  const uint64_t bytes =
      m.styles_layout.items_start + items * sizeof(style::Set::Item) - m.styles_layout.table_start;
  mem::touchForWrite(p.base() + table, (bytes + 7) / 8 * 8);
}

}  // namespace

void PageList::touchLastRow(Node& node) {
  page::Page& p = node.page;
  const uint64_t begin = p.getRow(p.size.rows - 1)->cells().offset;
  const uint64_t end = cellsEnd(p, static_cast<uint16_t>(p.size.rows - 1));
  if (end <= node.untouched_from) return;
  const uint64_t from = std::max<uint64_t>(begin, node.untouched_from);
  mem::touchForWrite(p.base() + from, end - from);
  node.untouched_from = static_cast<uint32_t>(end);
}

page::Capacity PageList::growCapacity(const Node* above, uint16_t cols) {
  const page::Capacity cap = newPageCapacity(cols);
  if (above == nullptr || above->isCompressed()) return cap;
  const page::Page& p = above->page;
  if (p.capacity.styles <= cap.styles || p.size.rows == 0) return cap;
  // The density increaseCapacity aims at, from the rows the page above holds, with a little less
  // slack: a whole page counted, not a few rows of one.
  uint64_t t = uint64_t{p.styles.count()} * cap.rows / p.size.rows;
  t += t / 5;
  if (t <= cap.styles) return cap;
  page::Capacity dense = cap;
  dense.styles = static_cast<uint16_t>(std::min<uint64_t>(t, UINT16_MAX));
  return layoutFits(dense) ? dense : cap;
}

Result<PageList::Node*> PageList::growPage() {
  bumpGeneration();

  const page::Capacity cap = growCapacity(last, cols);

  if (first != last && page_bytes + kStdSize > limits.effectiveBytes()) {
    Node* node = first;
    unlink(node);
    total_rows -= node->page.size.rows;
    if (total_rows + 1 < rows) {
      // Still needed for the active area.
      insertBefore(first, node);
      total_rows += node->page.size.rows;
    } else {
      const uint64_t removed = node->page.size.rows;
      if (viewport == Viewport::pin && viewport_offset) {
        if (*viewport_offset < removed) {
          viewport = Viewport::top;
          viewport_offset.reset();
        } else {
          *viewport_offset -= removed;
        }
      }
      for (Pin* p : tracked_pins) {
        if (p->node == node) *p = Pin{first, 0, 0, true};
      }
      garbage_marks++;
      viewport_pin->garbage = false;

      // An oversized buffer is given back; so is a standard one that cannot hold the new
      // page's layout (an exact-capacity page at a width where new pages are oversized).
      if (node->oversized || page::Page::layout(cap).total_size > node->page.memory.size()) {
        destroyNode(node);
      } else {
        node->restoreDroppingZeroed();
        const std::span<uint8_t> memory = node->page.memory;
        node->page = page::Page::init(memory, cap);
        node->page.size.rows = 1;
        node->untouched_from = Node::kTouched;
        node->serial = serial_next++;
        insertAfter(last, node);
        total_rows++;
        limits.enforce(*this, Limits::Mode::rows);
        return node;
      }
    }
  }

  Node* node = BRIVANT_TRY(createPage(cap));
  node->page.size.rows = 1;
  if (node->untouched_from != Node::kTouched) {
    touchLastRow(*node);
    // A page made for output that gives cells styles of their own fills its set: its lookups
    // reach every page of the table.
    if (cap.styles > newPageCapacity(cols).styles) {
      touchStyleTable(node->page, page::Page::layout(cap), 0);
    }
  }
  insertAfter(last, node);
  total_rows++;
  limits.enforce(*this, Limits::Mode::rows);
  return node;
}

void PageList::Limits::enforcePrune(PageList& list, Mode mode) {
  auto measure = [&]() -> uint64_t {
    if (mode == Mode::rows) return list.total_rows > list.rows ? list.total_rows - list.rows : 0;
    return list.page_bytes;
  };
  const uint64_t limit = mode == Mode::rows ? effectiveRows() : effectiveBytes();
  if (mode == Mode::rows && list.total_rows <= list.rows) return;
  if (measure() <= limit) return;

  uint64_t pruned = 0;
  while (measure() > limit && list.total_rows > list.rows) {
    if (list.activeTop().node == list.first) break;
    if (pruned == 0) list.bumpGeneration();
    Node* node = list.first;
    for (Pin* p : list.tracked_pins) {
      if (p->node == node) p->garbage = true;
    }
    list.garbage_marks++;
    const uint64_t n = node->page.size.rows;
    list.prunePage(node);
    list.total_rows -= n;
    pruned += n;
  }
  if (pruned > 0) list.fixupViewport(pruned);
}

void PageList::erasePage(Node* node) {
  detachPage(node);
  destroyNode(node);
}

void PageList::detachPage(Node* node) {
  BRIVANT_ASSERT(first != last);
  BRIVANT_ASSERT(node == first || node == last);
  Node* target = node->prev != nullptr ? node->prev : node->next;
  for (Pin* p : tracked_pins) {
    if (p->node == node) {
      p->node = target;
      p->y = 0;
      p->x = 0;
    }
  }
  unlink(node);
}

void PageList::prunePage(Node* node) {
  // Which buffer goes where stays as erasePage has it: the first given back to an empty pool
  // is kept resident, later ones are advised free.
  settleRetired();
  if (node->oversized || node->isCompressed() || pool.pages.freeCount() > 0) {
    erasePage(node);
    return;
  }
  detachPage(node);
  page_bytes -= kStdSize;
  retired = node;
}

void PageList::eraseHistory() {
  bumpGeneration();
  garbage_marks++;
  uint64_t erased = 0;
  if (std::optional<Pin> br = getBottomRight(PointTag::history)) {
    PageIterator it = pageIteratorBetween(Pin{first, 0, 0, false}, *br);
    while (std::optional<Chunk> chunk = it.next()) {
      Node* node = chunk->node;
      page::Page& page = node->restore();
      if (chunk->start == 0 && chunk->end == page.size.rows) {
        for (Pin* p : tracked_pins) {
          if (p->node == node) p->garbage = true;
        }
        erased += page.size.rows;
        erasePage(node);
        continue;
      }
      // The top rows [0, e) of the page that also holds the active top.
      BRIVANT_ASSERT(chunk->start == 0);
      const uint16_t e = chunk->end;
      node->serial = serial_next++;
      const uint16_t k = static_cast<uint16_t>(page.size.rows - e);
      for (uint16_t i = 0; i < k; i++) {
        std::swap(*page.getRow(i), *page.getRow(i + e));
        page.getRow(i)->set_dirty(true);
      }
      for (uint16_t i = k; i < page.size.rows; i++) clearRow(page, page.getRow(i));
      for (Pin* p : tracked_pins) {
        if (p->node != node) continue;
        if (p->y < e) {
          *p = Pin{node, 0, 0, true};
        } else {
          p->y = static_cast<uint16_t>(p->y - e);
        }
      }
      page.size.rows = k;
      erased += e;
    }
  }
  total_rows -= erased;
  fixupViewport(erased);
}

Result<void> PageList::scrollClear() {
  uint64_t empty = 0;
  bool found = false;
  RowIterator it = rowIterator(Direction::up);
  while (std::optional<Pin> p = it.next()) {
    page::Page& page = p->node->restore();
    const page::Row* row = page.getRow(p->y);
    const page::Cell* cells = row->cells().ptr(page.base());
    for (uint16_t x = 0; x < cols && !found; x++) {
      const page::Cell c = cells[x];
      const bool background = c.content_tag() == page::ContentTag::background_palette ||
                              c.content_tag() == page::ContentTag::background_rgb;
      found = background || c.codepoint() != 0 || c.wide() != page::Wide::narrow;
    }
    if (found) break;
    if (++empty >= rows) return {};
  }
  if (!found) return {};
  for (uint64_t i = empty; i < rows; i++) BRIVANT_TRY(grow());
  return {};
}

Result<PageList::Node*> PageList::increaseCapacity(Node* node,
                                                   std::optional<IncreaseCapacity> dim) {
  const page::Page& old = node->restore();
  page::Capacity cap = old.capacity;
  if (dim) {
    // A target from how densely the page uses the dimension, so that a page that fills up is
    // not copied over and over by plain doubling.
    auto density = [&](uint64_t used, uint64_t old_value, uint64_t max) -> uint64_t {
      if (used == 0 || old.size.rows == 0) return 0;
      uint64_t t = used * old.capacity.rows / old.size.rows;
      t += t / 4;
      return std::min({t, old_value * 32, max});
    };
    switch (*dim) {
      case IncreaseCapacity::styles: {
        if (cap.styles == UINT16_MAX) return fail(Error::OutOfSpace);
        const uint16_t old_value = cap.styles;
        uint16_t doubled = old_value == 0              ? 16
                           : (old_value & 0x8000) != 0 ? UINT16_MAX
                                                       : static_cast<uint16_t>(old_value * 2);
        cap.styles = doubled;
        const uint64_t t = density(old.styles.count(), old_value, UINT16_MAX);
        if (t > doubled) {
          page::Capacity dense = cap;
          dense.styles = static_cast<uint16_t>(t);
          if (layoutFits(dense)) cap = dense;
        }
        break;
      }
      case IncreaseCapacity::grapheme_bytes: {
        if (cap.grapheme_bytes == UINT32_MAX) return fail(Error::OutOfSpace);
        const uint32_t old_value = cap.grapheme_bytes;
        const uint32_t doubled = old_value == 0               ? 1024
                                 : old_value > UINT32_MAX / 2 ? UINT32_MAX
                                                              : old_value * 2;
        cap.grapheme_bytes = doubled;
        uint64_t chunks = 0;
        const uint64_t* words = old.grapheme_alloc.bitmap.ptr(old.base());
        for (uint64_t w = 0; w < old.grapheme_alloc.bitmap_count; w++) {
          chunks += static_cast<uint64_t>(std::popcount(words[w]));
        }
        const uint64_t t = density(16 * chunks, old_value, UINT32_MAX);
        if (t > doubled) {
          page::Capacity dense = cap;
          dense.grapheme_bytes = static_cast<uint32_t>(t);
          if (layoutFits(dense)) cap = dense;
        }
        break;
      }
      case IncreaseCapacity::hyperlink_bytes:
        if (cap.hyperlink_bytes == UINT16_MAX) return fail(Error::OutOfSpace);
        cap.hyperlink_bytes = cap.hyperlink_bytes == 0 ? 192
                              : cap.hyperlink_bytes > UINT16_MAX / 2
                                  ? UINT16_MAX
                                  : static_cast<uint16_t>(cap.hyperlink_bytes * 2);
        break;
      case IncreaseCapacity::string_bytes:
        if (cap.string_bytes == UINT32_MAX) return fail(Error::OutOfSpace);
        cap.string_bytes = cap.string_bytes == 0               ? 2048
                           : cap.string_bytes > UINT32_MAX / 2 ? UINT32_MAX
                                                               : cap.string_bytes * 2;
        break;
    }
  }
  Node* fresh = nullptr;
  for (bool regrown = false;;) {
    if (!layoutFits(cap)) return fail(Error::OutOfSpace);
    fresh = BRIVANT_TRY(createPage(cap));
    page::Page& dst = fresh->page;
    dst.size = old.size;
    if (fresh->untouched_from != Node::kTouched) {
      const page::Page::Layout l = page::Page::layout(cap);
      // The copies write the cells of every row in use, in a fresh buffer laid out in order.
      const uint64_t cells = uint64_t{old.size.rows} * cap.cols * sizeof(page::Cell);
      mem::touchForWrite(dst.base() + l.cells_start, cells);
      // They look every style up in the new set before adding it, all over its table. The
      // styles they add take the ids from 1 on, at most one per style the old page holds.
      if (old.styles.count() > 0) touchStyleTable(dst, l, old.styles.count() + 1);
    }
    Result<void> r;
    for (uint16_t y = 0; y < old.size.rows && r; y++) {
      r = dst.clonePartialRowFrom(old, dst.getRow(y), old.getRow(y), 0, old.size.cols);
    }
    if (r) break;
    // The old page stays in use untouched; the new one is discarded whole.
    destroyNode(fresh);
    const bool graphemes =
        r.error() == Error::GraphemeAllocOutOfMemory || r.error() == Error::GraphemeMapOutOfMemory;
    if (graphemes && !regrown && dim != IncreaseCapacity::grapheme_bytes &&
        cap.grapheme_bytes <= UINT32_MAX / 2) {
      // Cluster runs laid out again in row order can need more room than the same runs placed
      // as they came, with the holes between them: give them twice the room and copy again.
      regrown = true;
      cap.grapheme_bytes = cap.grapheme_bytes == 0 ? 1024 : cap.grapheme_bytes * 2;
      continue;
    }
    kLog.err("increaseCapacity clone failed err=", log::ErrorDot{r.error()});
    return fail(r.error());
  }
  page::Page& dst = fresh->page;
  dst.dirty = old.dirty;
  // The copies wrote the cells of the rows in use before reading them.
  if (fresh->untouched_from != Node::kTouched && old.size.rows > 0) {
    fresh->untouched_from = static_cast<uint32_t>(
        std::max<uint64_t>(fresh->untouched_from, cellsEnd(dst, old.size.rows - 1)));
  }

  for (Pin* p : tracked_pins) {
    if (p->node == node) p->node = fresh;
  }
  insertBefore(node, fresh);
  unlink(node);
  destroyNode(node);
  bumpGeneration();
  return fresh;
}

namespace {

std::optional<PageList::IncreaseCapacity> dimensionFor(Error e, bool* known) {
  *known = true;
  switch (e) {
    case Error::StyleSetOutOfMemory:
      return PageList::IncreaseCapacity::styles;
    case Error::StyleSetNeedsRehash:
    case Error::HyperlinkSetNeedsRehash:
      return std::nullopt;
    case Error::GraphemeMapOutOfMemory:
    case Error::GraphemeAllocOutOfMemory:
      return PageList::IncreaseCapacity::grapheme_bytes;
    case Error::HyperlinkSetOutOfMemory:
    case Error::HyperlinkMapOutOfMemory:
      return PageList::IncreaseCapacity::hyperlink_bytes;
    case Error::StringAllocOutOfMemory:
      return PageList::IncreaseCapacity::string_bytes;
    default:
      *known = false;
      return std::nullopt;
  }
}

}  // namespace

Result<PageList::Node*> PageList::cloneRowGrowCapacity(Node* node, uint16_t y,
                                                       const page::Page& src,
                                                       const page::Row* src_row) {
  BRIVANT_ASSERT(&node->page != &src);
  bool relaid = false;
  for (;;) {
    page::Page& dst = node->restore();
    auto r = dst.clonePartialRowFrom(src, dst.getRow(y), src_row, 0, dst.size.cols);
    if (r) return node;
    bool known;
    std::optional<IncreaseCapacity> dim = dimensionFor(r.error(), &known);
    if (known && !dim && relaid) {
      // A fresh layout did not help: grow the set itself.
      dim = r.error() == Error::StyleSetNeedsRehash ? IncreaseCapacity::styles
                                                    : IncreaseCapacity::hyperlink_bytes;
    }
    Result<Node*> grown = known ? increaseCapacity(node, dim) : fail(r.error());
    if (!grown) {
      clearRow(dst, dst.getRow(y));
      return fail(grown.error());
    }
    relaid = !dim.has_value();
    node = *grown;
  }
}

}  // namespace brivant::terminal
