/*
 * Turns a press anchor and the current pointer position into a selection by cell, word, line or
 * output block. Each drag first checks that the anchor still belongs to the active screen, then
 * updates the dragged and autoscroll state, and last builds the range for the gesture's mode. Cell
 * mode decides from the pointer's pixel offset whether an end cell is included; the other modes
 * select a unit at each end through Screen and join the two. State is updated before the range is
 * known, so a result of nullopt can still have changed it.
 */
#include "screen/SelectionGesture.h"

#include <cmath>

#include "lib/panic.h"
#include "screen/Terminal.h"

namespace brivant::terminal {
namespace {

using Pin = PageList::Pin;

bool sameCell(const Pin& a, const Pin& b) { return a.node == b.node && a.y == b.y && a.x == b.x; }

uint64_t absRow(const PageList& list, const Pin& p) {
  return list.pointFromPin(PointTag::screen, p)->coord.y;
}

// Reading-order comparison.
bool before(const PageList& list, const Pin& a, const Pin& b) {
  const uint64_t ra = absRow(list, a), rb = absRow(list, b);
  return ra < rb || (ra == rb && a.x < b.x);
}

uint16_t lastCol(const Pin& p) {
  return static_cast<uint16_t>(Screen::pageOf(p.node).size.cols - 1);
}

// A rectangle moves sideways only and stays put at the last column, so it gives a pin in each
// case. A stream wraps to the next row and can run out of cells.
std::optional<Pin> nextCell(const Pin& p, bool rectangle) {
  if (rectangle) {
    Pin q = p;
    q.x = std::min<uint16_t>(static_cast<uint16_t>(p.x + 1), lastCol(p));
    return q;
  }
  return p.rightWrap();
}

std::optional<Pin> prevCell(const Pin& p, bool rectangle) {
  if (rectangle) {
    Pin q = p;
    if (q.x > 0) q.x--;
    return q;
  }
  return p.leftWrap();
}

}  // namespace

uint32_t SelectionGesture::threshold(uint32_t cell_width) {
  return static_cast<uint32_t>(std::lround(static_cast<double>(cell_width) * 0.6));
}

// With offset_x 4 and 10-pixel cells, x 47.9 becomes 47, then 43, and gives 3. Positions left of
// the grid give 0 and those right of it the last pixel of the last column. Columns and cell_width
// must not be zero, which drag checks first.
uint32_t SelectionGesture::cellOffset(double x, uint32_t offset_x, uint32_t columns,
                                      uint32_t cell_width) {
  uint64_t u;
  // Written as a negation so that NaN lands here too. Both limits come before the cast, since
  // converting an out-of-range double is undefined.
  if (!(x > 0)) {
    u = 0;
  } else if (x >= 4294967295.0) {
    u = 4294967295u;
  } else {
    u = static_cast<uint64_t>(x);
  }
  u = u >= offset_x ? u - offset_x : 0;
  const uint64_t max = uint64_t{columns} * cell_width - 1;
  if (u > max) u = max;
  return static_cast<uint32_t>(u % cell_width);
}

std::optional<Selection> SelectionGesture::drag(Terminal& terminal, const DragEvent& ev) {
  if (click_count == 0) {
    BRIVANT_ASSERT(autoscroll == 0);
    return std::nullopt;
  }
  // The anchor must still be on the screen it was set on. A full reset leaves the screen and
  // its generation in place but moves every tracked pin to the top-left and marks it garbage,
  // so a garbage anchor is no anchor either.
  const auto key = static_cast<ScreenKey>(anchor_screen);
  // Null is ruled out before the garbage flag is read through the anchor, and that read also waits
  // until the screen's generation has matched.
  if (anchor == nullptr || key != terminal.screens.active_key ||
      terminal.screens.generation(key) != anchor_generation ||
      terminal.screens.get(key) == nullptr || anchor->garbage) {
    return std::nullopt;
  }
  Screen& screen = *terminal.screens.get(key);
  const Pin a_pin = *anchor;
  const Pin c_pin = ev.pin;
  // This only ever sets the flag: returning to the first cell doesn't undo a drag.
  if (!sameCell(a_pin, c_pin)) dragged = true;
  // The value is 1 at the top edge and 2 at the bottom. For a height of 600, y 599 gives 0 and
  // 599.5 gives 2.
  autoscroll = ev.y <= 1.0 ? 1 : (ev.y > static_cast<double>(ev.screen_height) - 1 ? 2 : 0);

  const PageList& list = screen.page_list;
  const bool backward_stream = before(list, c_pin, a_pin);

  switch (mode) {
    case SelectionGestureMode::cell: {
      if (ev.columns == 0 || ev.cell_width == 0) return std::nullopt;
      const uint32_t t = threshold(ev.cell_width);
      const uint32_t c = cellOffset(ev.x, ev.offset_x, ev.columns, ev.cell_width);
      const uint32_t a = cellOffset(anchor_x, ev.offset_x, ev.columns, ev.cell_width);
      std::optional<Selection> result;
      if (sameCell(a_pin, c_pin)) {
        // Within one cell, the pointer must cross the threshold from the side where the press was.
        // With 10-pixel cells the threshold is 6: 2 to 7 or 7 to 3 selects the cell, 2 to 5
        // doesn't.
        const bool crossed = c >= a ? (a < t && c >= t) : (a >= t && c < t);
        if (!crossed) return std::nullopt;
        result = Selection::init(a_pin, c_pin, ev.rectangle);
      } else {
        // A rectangle's direction depends on columns alone, with the pixel offset deciding within
        // one column. Rows matter only for a stream.
        const bool backward =
            ev.rectangle ? (c_pin.x == a_pin.x ? c < a : c_pin.x < a_pin.x) : backward_stream;
        std::optional<Pin> start, end;
        if (!backward) {
          // An end cell is included only if the drag covers its threshold. Going forward with
          // threshold 6, a press at offset 7 in column 3 and a pointer at offset 2 in column 6
          // select columns 4 to 5. The backward branch mirrors this.
          start = a < t ? std::optional<Pin>(a_pin) : nextCell(a_pin, ev.rectangle);
          end = c >= t ? std::optional<Pin>(c_pin) : prevCell(c_pin, ev.rectangle);
        } else {
          start = a >= t ? std::optional<Pin>(a_pin) : prevCell(a_pin, ev.rectangle);
          end = c < t ? std::optional<Pin>(c_pin) : nextCell(c_pin, ev.rectangle);
        }
        if (!start || !end) return std::nullopt;
        // Dropping both end cells can make them pass each other: offset 7 in column 3 to offset 2
        // in column 4 gives start 4 and end 3, which selects nothing.
        const bool empty =
            ev.rectangle ? (backward ? start->x < end->x : start->x > end->x)
                         : (backward ? before(list, *start, *end) : before(list, *end, *start));
        if (empty) return std::nullopt;
        result = Selection::init(*start, *end, ev.rectangle);
      }
      // Also covers a threshold crossing inside the first cell, which the cell comparison above
      // doesn't count as a drag.
      dragged = true;
      return result;
    }
    case SelectionGestureMode::word: {
      // Each search walks towards the other end, so an end resting on blank cells takes the
      // nearest word between the two.
      auto a = screen.selectWordBetween(a_pin, c_pin, ev.word_boundaries);
      auto b = screen.selectWordBetween(c_pin, a_pin, ev.word_boundaries);
      if (!a || !b) return std::nullopt;
      return backward_stream ? Selection::init(b->start(), a->end(), false)
                             : Selection::init(a->start(), b->end(), false);
    }
    case SelectionGestureMode::line: {
      const std::span<const uint32_t> ws(selection_codepoints::default_line_whitespace);
      auto a = screen.selectLine(c_pin, ws, true);
      if (!a) return std::nullopt;
      auto b = screen.selectLine(a_pin, ws, true);
      // A blank line under the anchor is selected untrimmed so the drag can still extend from it;
      // a blank line under the pointer gives no selection.
      if (!b) b = screen.selectLine(a_pin, std::nullopt, true);
      if (!b) return std::nullopt;
      return backward_stream ? Selection::init(a->start(), b->end(), false)
                             : Selection::init(b->start(), a->end(), false);
    }
    case SelectionGestureMode::output: {
      auto a = screen.selectOutput(a_pin);
      if (!a) return std::nullopt;
      auto b = screen.selectOutput(c_pin);
      // When the pointer isn't on output, the anchor's block stays selected by itself.
      if (!b) return a;
      return backward_stream ? Selection::init(b->start(), a->end(), false)
                             : Selection::init(a->start(), b->end(), false);
    }
  }
  return std::nullopt;
}

}  // namespace brivant::terminal
