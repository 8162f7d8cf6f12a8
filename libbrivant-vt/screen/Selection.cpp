/*
 * Measures ranges of cells and derives new ones from the screen's contents: a word, a logical line
 * or a block of command output around a pin. A range keeps its ends in the order given, so order
 * first classifies them by absolute row and column, and topLeft and bottomRight build the corners
 * from that answer. The pickers walk outward from a pin, crossing from row to row, and return
 * untracked ranges. An owner that wants the ends to follow the page list must call track, and
 * later untrack with the same list.
 */
#include "screen/Selection.h"

#include <algorithm>

#include "screen/Screen.h"

namespace brivant::terminal {
namespace {

using page::Cell;
using page::Wide;
using Pin = PageList::Pin;

// Pins on different nodes can't be compared by y, which counts within a page, so comparisons go
// through the row in the whole screen. The pin must belong to the list, as the lookup result is
// dereferenced directly.
uint64_t absRow(const PageList& list, const Pin& p) {
  return list.pointFromPin(PointTag::screen, p)->coord.y;
}

}  // namespace

// Both ends become tracked or neither does: the members are set only after the second pin
// succeeds, and a failure there gives the first pin back. Calling it on a tracked selection
// succeeds without doing anything.
Result<void> Selection::track(PageList& list) {
  if (tracked()) return {};
  Pin* s = BRIVANT_TRY(list.trackPin(untracked_start_));
  auto e = list.trackPin(untracked_end_);
  if (!e) {
    list.untrackPin(s);
    return fail(e.error());
  }
  tracked_start_ = s;
  tracked_end_ = *e;
  return {};
}

// The values are copied out before the pins are given back, because the pointers must not be read
// afterwards. Once they are null, start and end fall back to these copies.
void Selection::untrack(PageList& list) {
  if (!tracked()) return;
  untracked_start_ = *tracked_start_;
  untracked_end_ = *tracked_end_;
  list.untrackPin(tracked_start_);
  list.untrackPin(tracked_end_);
  tracked_start_ = nullptr;
  tracked_end_ = nullptr;
}

// A stream has only two orders, decided by reading order, and a single cell counts as forward. A
// rectangle also compares columns: from row 2, column 9 to row 5, column 3 it is mirrored_forward,
// while a stream with those ends is plain forward.
SelectionOrder Selection::order(const Screen& screen) const {
  const Pin a = start(), b = end();
  const uint64_t s = absRow(screen.page_list, a), e = absRow(screen.page_list, b);
  const uint16_t sx = a.x, ex = b.x;
  if (!rectangle) {
    return (s < e || (s == e && sx <= ex)) ? SelectionOrder::forward : SelectionOrder::reverse;
  }
  // Ties are settled here, so the mirrored cases need both axes to differ and point opposite ways.
  // One row dragged leftwards, or one column dragged upwards, is reverse.
  if ((e < s && sx >= ex) || (e <= s && ex < sx)) return SelectionOrder::reverse;
  if (e < s && sx < ex) return SelectionOrder::mirrored_reverse;
  if (s < e && ex < sx) return SelectionOrder::mirrored_forward;
  return SelectionOrder::forward;
}

namespace {
// `row_of`'s row with `col_of`'s column, limited to the last column of that node's page.
Pin combine(const Pin& row_of, const Pin& col_of) {
  Pin p = row_of;
  const uint16_t last = static_cast<uint16_t>(Screen::pageOf(p.node).size.cols - 1);
  p.x = std::min(col_of.x, last);
  return p;
}
}  // namespace

// In the mirrored orders neither end is a corner, so the row comes from one end and the column
// from the other. Row 2, column 9 to row 5, column 3 gives row 2, column 3 here and row 5, column
// 9 from bottomRight.
Selection::Pin Selection::topLeft(const Screen& screen) const {
  switch (order(screen)) {
    case SelectionOrder::forward:
      return start();
    case SelectionOrder::reverse:
      return end();
    case SelectionOrder::mirrored_forward:
      return combine(start(), end());
    case SelectionOrder::mirrored_reverse:
      return combine(end(), start());
  }
  return start();
}

Selection::Pin Selection::bottomRight(const Screen& screen) const {
  switch (order(screen)) {
    case SelectionOrder::forward:
      return end();
    case SelectionOrder::reverse:
      return start();
    case SelectionOrder::mirrored_forward:
      return combine(end(), start());
    case SelectionOrder::mirrored_reverse:
      return combine(start(), end());
  }
  return end();
}

// Direction counts: the same range with its ends swapped is not equal. Tracking doesn't, since the
// pins are compared by value.
bool Selection::eql(const Selection& a, const Selection& b) {
  const auto same = [](const Pin& p, const Pin& q) {
    return p.node == q.node && p.y == q.y && p.x == q.x;
  };
  return same(a.start(), b.start()) && same(a.end(), b.end()) && a.rectangle == b.rectangle;
}

// The corners must already be in top-left, bottom-right order, and row must be the absolute row of
// row_pin. Rows outside the corners give nullopt.
std::optional<Selection> Selection::containedRowCached(bool rectangle, Pin top_left,
                                                       Pin bottom_right, Pin row_pin, uint16_t tl_x,
                                                       uint64_t tl_row, uint16_t br_x,
                                                       uint64_t br_row, uint64_t row) {
  if (row < tl_row || row > br_row) return std::nullopt;
  const uint16_t cols = Screen::pageOf(row_pin.node).size.cols;
  const auto at = [&](uint16_t x) {
    Pin p = row_pin;
    p.x = x;
    return p;
  };
  if (rectangle) {
    // The row's own page may be narrower than the one a corner came from, so columns are limited
    // to it: br_x 99 on an 80-column page becomes 79.
    return init(at(std::min<uint16_t>(tl_x, cols - 1)), at(std::min<uint16_t>(br_x, cols - 1)),
                true);
  }
  // The single-row case has to come first; otherwise the next test would stretch the range to the
  // end of the row.
  if (tl_row == br_row) return init(top_left, bottom_right, false);
  if (row == tl_row) return init(top_left, at(cols - 1), false);
  if (row == br_row) return init(at(0), bottom_right, false);
  return init(at(0), at(cols - 1), false);
}

// ---------------------------------------------------------------------------------------------
// Picking a selection around a cell

namespace {

Cell& cellAt(const Pin& p) {
  page::Page& page = Screen::pageOf(p.node);
  return *page.getRowAndCell(p.x, p.y).cell;
}
page::Row& rowAt(const Pin& p) { return *Screen::pageOf(p.node).getRow(p.y); }
uint16_t lastCol(const Pin& p) {
  return static_cast<uint16_t>(Screen::pageOf(p.node).size.cols - 1);
}

std::optional<Pin> nextCell(const Pin& p) { return p.rightWrap(); }
std::optional<Pin> prevCell(const Pin& p) { return p.leftWrap(); }

bool contains(std::span<const uint32_t> list, uint32_t cp) {
  return std::find(list.begin(), list.end(), cp) != list.end();
}

uint32_t textOf(const Cell& c) { return c.hasText() ? c.codepoint() : 0; }

bool pinLess(const PageList& list, const Pin& a, const Pin& b) {
  const uint64_t ra = absRow(list, a), rb = absRow(list, b);
  return ra < rb || (ra == rb && a.x < b.x);
}

}  // namespace

// Spacer cells answer with the wide character they belong to, so a word isn't split at one.
// Nullopt means there is no text, which is different from codepoint 0.
std::optional<uint32_t> Screen::selectWordCodepoint(const PageList&, Pin pin) {
  const Cell& c = cellAt(pin);
  switch (c.wide()) {
    case Wide::narrow:
    case Wide::wide:
      if (c.hasText()) return c.codepoint();
      return std::nullopt;
    case Wide::spacer_tail: {
      if (pin.x == 0) return std::nullopt;
      Pin left = pin;
      left.x--;
      const Cell& l = cellAt(left);
      if (l.hasText()) return l.codepoint();
      return std::nullopt;
    }
    // This spacer fills the end of a row when a wide character moved to the next one, so the
    // character is looked for in column 0 below and must really be wide.
    case Wide::spacer_head: {
      auto down = pin.down(1);
      if (!down) return std::nullopt;
      down->x = 0;
      const Cell& n = cellAt(*down);
      if (n.wide() == Wide::wide && n.hasText()) return n.codepoint();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The cell under the pin sets the kind of run: on a boundary character the selection grows over
// neighbouring boundary characters, otherwise over the others. With '(' as a boundary, picking
// either parenthesis in "a((b" selects both. A cell without text stops the run either way.
std::optional<Selection> Screen::selectWord(Pin pin, std::span<const uint32_t> boundaries) const {
  const auto cp = selectWordCodepoint(page_list, pin);
  if (!cp) return std::nullopt;
  const bool boundary = contains(boundaries, *cp);
  const auto accepts = [&](const Pin& p) {
    const auto c = selectWordCodepoint(page_list, p);
    return c && contains(boundaries, *c) == boundary;
  };

  Pin end = pin;
  for (Pin prev = pin;;) {
    auto next = nextCell(prev);
    if (!next) break;
    // A word continues on the next row only if this row is soft-wrapped.
    if (prev.x == lastCol(prev) && !rowAt(prev).wrap()) break;
    if (!accepts(*next)) break;
    end = *next;
    prev = *next;
  }
  Pin start = pin;
  for (Pin cur = pin;;) {
    auto prev = prevCell(cur);
    if (!prev) break;
    // Going left, the wrap flag that joins the two rows sits on the upper one, so it is read from
    // prev instead of cur.
    if (prev->x == lastCol(*prev) && cur.x == 0 && !rowAt(*prev).wrap()) break;
    if (!accepts(*prev)) break;
    start = *prev;
    cur = *prev;
  }
  return Selection::init(start, end, false);
}

// Tries each cell from start towards end, end included, and returns the first word found. That
// word may reach past end. With equal pins just one cell is tried.
std::optional<Selection> Screen::selectWordBetween(Pin start, Pin end,
                                                   std::span<const uint32_t> boundaries) const {
  const bool down = pinLess(page_list, start, end);
  for (Pin p = start;;) {
    if (auto s = selectWord(p, boundaries)) return s;
    if (p.node == end.node && p.y == end.y && p.x == end.x) return std::nullopt;
    auto next = down ? nextCell(p) : prevCell(p);
    if (!next) return std::nullopt;
    p = *next;
  }
}

// Soft-wrapped rows form one line. With semantic_prompt_boundary the line also stops where the
// semantic content differs from that of the pin's cell, and with whitespace both ends are trimmed,
// giving nullopt if nothing remains.
std::optional<Selection> Screen::selectLine(Pin pin,
                                            std::optional<std::span<const uint32_t>> whitespace,
                                            bool semantic_prompt_boundary) const {
  const page::SemanticContent s_content = cellAt(pin).semantic_content();
  const auto differs = [&](const Pin& p) {
    return semantic_prompt_boundary && cellAt(p).semantic_content() != s_content;
  };
  const auto at = [](Pin p, uint16_t x) {
    p.x = x;
    return p;
  };

  // Start.
  std::optional<Pin> start;
  if (semantic_prompt_boundary) {
    // The pin's own cell never differs, so x + 1 stays at or left of the pin. If columns 0 and 1
    // differ and the pin is at 6, the start is column 2. The counter is signed so that it can pass
    // 0 and end the loop.
    for (int x = pin.x; x >= 0; x--) {
      if (differs(at(pin, static_cast<uint16_t>(x)))) {
        start = at(pin, static_cast<uint16_t>(x + 1));
        break;
      }
    }
  }
  if (!start) {
    Pin cur = at(pin, 0);
    while (true) {
      auto above = cur.up(1);
      if (!above || !rowAt(*above).wrap()) {
        start = at(cur, 0);
        break;
      }
      const uint16_t last = lastCol(*above);
      if (semantic_prompt_boundary) {
        // A difference in the last column above means the line begins on the current row. Without
        // this test, the scan below would yield a column past the end of the row above.
        if (differs(at(*above, last))) {
          start = at(cur, 0);
          break;
        }
        bool found = false;
        for (int x = last; x >= 0; x--) {
          if (differs(at(*above, static_cast<uint16_t>(x)))) {
            start = at(*above, static_cast<uint16_t>(x + 1));
            found = true;
            break;
          }
        }
        if (found) break;
      }
      cur = at(*above, 0);
    }
  }

  // End.
  std::optional<Pin> end;
  Pin row = pin;
  bool first_row = true;
  while (!end) {
    const uint16_t last = lastCol(row);
    if (semantic_prompt_boundary) {
      const uint16_t from = first_row ? pin.x : 0;
      for (uint16_t x = from; x <= last; x++) {
        if (!differs(at(row, x))) continue;
        // A difference in column 0 of a continuation row ends the line on the row above, where x -
        // 1 would wrap around. On the first row the scan begins at the pin, which can't differ, so
        // x is at least 1 in the other branch.
        if (x == from && !first_row) {
          auto up = row.up(1);
          end = at(*up, lastCol(*up));
        } else {
          end = at(row, static_cast<uint16_t>(x - 1));
        }
        break;
      }
      if (end) break;
    }
    if (!rowAt(row).wrap()) {
      end = at(row, last);
      break;
    }
    auto down = row.down(1);
    if (!down) return std::nullopt;
    row = at(*down, 0);
    first_row = false;
  }

  if (whitespace) {
    const auto solid = [&](const Pin& p) {
      return cellAt(p).hasText() && !contains(*whitespace, textOf(cellAt(p)));
    };
    Pin s = *start;
    // Stops with nullopt on reaching the end. Past this loop a solid cell is known to exist in the
    // range, so the backward trim needs no bound of its own.
    while (!solid(s)) {
      if (s.node == end->node && s.y == end->y && s.x == end->x) return std::nullopt;
      s = *nextCell(s);
    }
    Pin e = *end;
    while (!solid(e)) e = *prevCell(e);
    start = s;
    end = e;
  }
  return Selection::init(*start, *end, false);
}

// Output is bounded by prompts: the nearest one at or above the pin opens the region and the next
// one below closes it. Without a prompt above, the region runs from the top of the screen to the
// first prompt.
std::optional<Selection> Screen::selectOutput(Pin pin) const {
  if (cellAt(pin).semantic_content() != page::SemanticContent::output) return std::nullopt;
  const auto at = [](Pin p, uint16_t x) {
    p.x = x;
    return p;
  };
  const Pin screen_end = *page_list.getBottomRight(PointTag::screen);
  // The region ends on the last cell of the row above the next prompt, or at the end of the screen
  // if there is none. The prompt must have a row above it, which both callers ensure.
  const auto region_end_before = [&](const std::optional<Pin>& q) {
    if (!q) return screen_end;
    Pin up = *q->up(1);
    return at(up, lastCol(up));
  };
  const auto same = [](const Pin& a, const Pin& b) {
    return a.node == b.node && a.y == b.y && a.x == b.x;
  };

  PageList::PromptIterator up_it{at(pin, 0), std::nullopt, PageList::Direction::up};
  const auto p = up_it.next();
  if (p) {
    PageList::PromptIterator down_it{*p, std::nullopt, PageList::Direction::down};
    down_it.next();  // P itself
    const auto q = down_it.next();
    const Pin region_end = region_end_before(q);
    std::optional<Pin> start;
    for (Pin c = *p;;) {
      const Cell& cell = cellAt(c);
      if (cell.hasText() && cell.semantic_content() == page::SemanticContent::output) {
        start = c;
        break;
      }
      if (same(c, region_end)) break;
      c = *nextCell(c);
    }
    if (!start) return std::nullopt;
    Pin end = *start;
    // Blank output cells don't stop the walk, but end moves only on cells with text, so trailing
    // blanks are dropped while gaps inside are kept.
    for (Pin c = *start;;) {
      const Cell& cell = cellAt(c);
      if (cell.semantic_content() != page::SemanticContent::output) break;
      if (cell.hasText()) end = c;
      if (same(c, region_end)) break;
      c = *nextCell(c);
    }
    return Selection::init(*start, end, false);
  }

  PageList::PromptIterator down_it{at(pin, 0), std::nullopt, PageList::Direction::down};
  const auto q = down_it.next();
  const Pin first = page_list.getTopLeft(PointTag::screen);
  // With no prompt at all, or one on the very first row, there is no bounded region above it to
  // select.
  if (!q || (q->node == first.node && q->y == first.y)) return std::nullopt;
  const Pin region_end = region_end_before(q);
  Pin end = first;
  for (Pin c = first;;) {
    if (cellAt(c).hasText()) end = c;
    if (same(c, region_end)) break;
    c = *nextCell(c);
  }
  return Selection::init(first, end, false);
}

}  // namespace brivant::terminal
