// Page, row, cell and prompt iterators.
#include "lib/panic.h"
#include "page/PageList.h"

namespace brivant::terminal {

namespace {

using Pin = PageList::Pin;
using Node = PageList::Node;

// The last row of the nearest node before `node` that has rows, column clamped to it.
std::optional<Pin> lastRowBefore(const Node* node, uint16_t x) {
  for (Node* n = node->prev; n != nullptr; n = n->prev) {
    // A page without rows has no last row: rows - 1 would turn into 65535 once cast to 16 bits.
    if (n->page.size.rows == 0) continue;
    return Pin{n, static_cast<uint16_t>(n->page.size.rows - 1),
               std::min<uint16_t>(x, static_cast<uint16_t>(n->page.size.cols - 1)), false};
  }
  return std::nullopt;
}

// Row 0 of the nearest node after `node` that has rows.
std::optional<Pin> firstRowAfter(const Node* node) {
  for (Node* n = node->next; n != nullptr; n = n->next) {
    if (n->page.size.rows != 0) return Pin{n, 0, 0, false};
  }
  return std::nullopt;
}

page::RowPromptKind promptKind(const Pin& p) { return p.row()->semantic_prompt(); }

}  // namespace

// Hands out the rows of one node per call as a half-open range, and keeps in `row` the place where
// the next call resumes. An empty `row` means the walk is finished.
std::optional<PageList::Chunk> PageList::PageIterator::next() {
  if (!row) return std::nullopt;
  const Pin r = *row;
  const uint16_t rows = r.node->page.size.rows;
  if (direction == Direction::down) {
    switch (limit.kind) {
      case Limit::Kind::row:
        // The limit row is inclusive and is compared within its own node. On another node the case
        // falls through and takes the rest of the page. Start y 3 and limit y 7 give 3 to 8, end
        // excluded; a limit above the start gives nothing.
        if (r.node == limit.row.node) {
          row.reset();
          if (limit.row.y < r.y) return std::nullopt;
          return Chunk{r.node, r.y, static_cast<uint16_t>(limit.row.y + 1)};
        }
        [[fallthrough]];
      case Limit::Kind::none:
        row = firstRowAfter(r.node);
        return Chunk{r.node, r.y, rows};
      case Limit::Kind::count: {
        // With 24 rows, y 20 and a count of 10, this takes 4, gives 20 to 24 and leaves 6. Count
        // left over means the page is used up, so down(take) lands on a later page. A count of 0
        // gives an empty chunk, which RowIterator skips.
        const uint64_t take = std::min<uint64_t>(rows - r.y, limit.count);
        limit.count -= take;
        if (limit.count == 0) {
          row.reset();
        } else {
          row = r.down(take);
        }
        return Chunk{r.node, r.y, static_cast<uint16_t>(r.y + take)};
      }
    }
  } else {
    switch (limit.kind) {
      case Limit::Kind::row:
        // Going up, the limit is the topmost row wanted: start y 9 and limit y 2 give 2 to 10.
        if (r.node == limit.row.node) {
          row.reset();
          if (r.y < limit.row.y) return std::nullopt;
          return Chunk{r.node, limit.row.y, static_cast<uint16_t>(r.y + 1)};
        }
        [[fallthrough]];
      case Limit::Kind::none:
        row = lastRowBefore(r.node, 0);
        if (row) row->x = 0;
        return Chunk{r.node, 0, static_cast<uint16_t>(r.y + 1)};
      case Limit::Kind::count: {
        // Row y and the y rows above it are on offer, hence y + 1. At y 5 with a count of 4 the
        // chunk is 2 to 6. If count is left over, row 0 was reached and the walk resumes on the
        // last row of an earlier page.
        const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(r.y) + 1, limit.count);
        limit.count -= take;
        if (limit.count == 0) {
          row.reset();
        } else {
          row = lastRowBefore(r.node, r.x);
        }
        return Chunk{r.node, static_cast<uint16_t>(r.y - take + 1), static_cast<uint16_t>(r.y + 1)};
      }
    }
  }
  std::unreachable();
}

PageList::RowIterator PageList::RowIterator::init(PageIterator it) {
  RowIterator r{it, std::nullopt, 0};
  // The first chunk is loaded here, because next() treats a missing chunk as the end of the walk.
  r.chunk = r.page_it.next();
  while (r.chunk && r.chunk->start == r.chunk->end) r.chunk = r.page_it.next();
  if (r.chunk) {
    // Going up, a chunk is read from its bottom row, and `end` is exclusive, hence the - 1.
    r.offset =
        it.direction == Direction::down ? r.chunk->start : static_cast<uint16_t>(r.chunk->end - 1);
  }
  return r;
}

// Returns the row held in `offset` and steps ahead before returning, so the chunk of the next page
// is already fetched when the last row of this one is handed out.
std::optional<PageList::Pin> PageList::RowIterator::next() {
  if (!chunk) return std::nullopt;
  const Pin result{chunk->node, offset, 0, false};
  auto fetch = [&] {
    chunk = page_it.next();
    while (chunk && chunk->start == chunk->end) chunk = page_it.next();
  };
  if (page_it.direction == Direction::down) {
    offset++;
    if (offset >= chunk->end) {
      fetch();
      if (chunk) offset = chunk->start;
    }
  } else if (offset == 0) {
    fetch();
    if (chunk) offset = static_cast<uint16_t>(chunk->end - 1);
  } else if (offset == chunk->start) {
    // Going up, a chunk that starts past row 0 was cut there by the limit or the count, so no
    // further chunk can follow.
    chunk.reset();
  } else {
    offset--;
  }
  return result;
}

std::optional<PageList::Pin> PageList::CellIterator::next() {
  if (!cell) return std::nullopt;
  const Pin result = *cell;
  if (row_it.page_it.direction == Direction::down) {
    // The width is read from the cell's own page, so the walk stays right if pages differ in
    // columns. Rows from row_it come with x 0, which is the starting column going down.
    if (cell->x + 1 < cell->node->page.size.cols) {
      cell->x++;
    } else {
      cell = row_it.next();
    }
  } else if (cell->x > 0) {
    cell->x--;
  } else {
    cell = row_it.next();
    if (cell) cell->x = static_cast<uint16_t>(cell->node->page.size.cols - 1);
  }
  return result;
}

// Gives one position per prompt block, with x 0. `current` is the row where the next search
// begins. Limit tests come after the kind test in the search loops, so a prompt on the limit row
// itself is still reported.
std::optional<PageList::Pin> PageList::PromptIterator::next() {
  if (!current) return std::nullopt;
  auto isLimit = [&](const Pin& p) { return limit && p.samePosition(*limit); };
  auto finish = [&](std::optional<Pin> result) {
    current.reset();
    if (result) result->x = 0;
    return result;
  };

  if (direction == Direction::down) {
    while (promptKind(*current) == page::RowPromptKind::none) {
      if (isLimit(*current)) return finish(std::nullopt);
      std::optional<Pin> next = current->down(1);
      if (!next) return finish(std::nullopt);
      current = next;
    }
    Pin result = *current;
    result.x = 0;
    if (isLimit(*current)) {
      current.reset();
      return result;
    }
    // Skips the continuation rows of the block just found, or the next call would report the same
    // prompt again. The first row of another kind becomes the new start, even when it has no
    // prompt.
    std::optional<Pin> p = current->down(1);
    for (;;) {
      if (!p) {
        current.reset();
        break;
      }
      if (promptKind(*p) != page::RowPromptKind::prompt_continuation) {
        current = p;
        break;
      }
      if (isLimit(*p)) {
        current.reset();
        break;
      }
      p = p->down(1);
    }
    return result;
  }

  while (promptKind(*current) == page::RowPromptKind::none) {
    if (isLimit(*current)) return finish(std::nullopt);
    std::optional<Pin> prev = current->up(1);
    if (!prev) return finish(std::nullopt);
    current = prev;
  }
  if (promptKind(*current) == page::RowPromptKind::prompt) {
    Pin result = *current;
    result.x = 0;
    current = isLimit(*current) ? std::nullopt : current->up(1);
    return result;
  }
  // A continuation row: find the start of its block. A block cut off by the limit or the top
  // of the list gives the row this step started from.
  if (isLimit(*current)) return finish(*current);
  Pin p = *current;
  for (;;) {
    std::optional<Pin> above = p.up(1);
    if (!above || isLimit(*above)) return finish(*current);
    switch (promptKind(*above)) {
      case page::RowPromptKind::prompt_continuation:
        p = *above;
        continue;
      case page::RowPromptKind::prompt: {
        Pin result = *above;
        result.x = 0;
        // The search resumes above the prompt row; at the top of the list up(1) gives nothing,
        // which ends the iteration.
        current = above->up(1);
        return result;
      }
      default: {
        // The row above is not part of a prompt, so the block has no first prompt row. Its topmost
        // continuation row stands for it.
        current = above;
        p.x = 0;
        return p;
      }
    }
  }
}

PageList::PageIterator PageList::pageIterator(Direction dir, Point tl,
                                              std::optional<Point> br) const {
  std::optional<Pin> tl_pin = pin(tl);
  // The top left point must exist, while a missing bottom right gives an iterator that is already
  // finished. Both corners are inclusive, and going up swaps which one is the start and which the
  // limit.
  BRIVANT_ASSERT(tl_pin.has_value());
  std::optional<Pin> br_pin = br ? pin(*br) : getBottomRight(tl.tag);
  if (!br_pin) return PageIterator{std::nullopt, {}, dir};
  PageIterator it;
  it.direction = dir;
  it.limit.kind = PageIterator::Limit::Kind::row;
  if (dir == Direction::down) {
    it.row = *tl_pin;
    it.limit.row = *br_pin;
  } else {
    it.row = *br_pin;
    it.limit.row = *tl_pin;
  }
  return it;
}

// `br` must not lie before `tl`: the limit is recognised by its node, so if that node comes
// earlier the walk never meets it and runs to the end of the list.
PageList::PageIterator PageList::pageIteratorBetween(Pin tl, Pin br) {
  PageIterator it;
  it.row = tl;
  it.limit.kind = PageIterator::Limit::Kind::row;
  it.limit.row = br;
  it.direction = Direction::down;
  return it;
}

PageList::RowIterator PageList::rowIterator(Direction dir, Point tl,
                                            std::optional<Point> br) const {
  return RowIterator::init(pageIterator(dir, tl, br));
}

PageList::RowIterator PageList::rowIterator(Direction dir) const {
  return rowIterator(dir, Point{PointTag::screen, {0, 0}}, std::nullopt);
}

PageList::CellIterator PageList::cellIterator(Direction dir) const {
  CellIterator it{rowIterator(dir), std::nullopt};
  // The first row is drawn here because CellIterator::next() returns the stored cell before it
  // moves. Going up, the walk begins at the last column of that row.
  it.cell = it.row_it.next();
  if (it.cell && dir == Direction::up) {
    it.cell->x = static_cast<uint16_t>(it.cell->node->page.size.cols - 1);
  }
  return it;
}

}  // namespace brivant::terminal
