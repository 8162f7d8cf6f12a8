// Test helper: checks a render state against the terminal it was last updated from (every
// viewport row's word, cells, graphemes and styles, the cursor) and against a second state (one
// built from scratch). Returns the first difference, or nullptr. Header only; used by tests and
// the render fuzz target.
#pragma once

#include <algorithm>
#include <optional>

#include "render/RenderState.h"
#include "screen/Screen.h"
#include "screen/Terminal.h"

namespace brivant::terminal::render::testing {

// Rows are checked from the top of the viewport down and the first mismatch ends the walk, so the
// returned text names the earliest difference. The sizes are compared first because the loops
// below index both sides by the screen's rows and columns.
inline const char* checkAgainstTerminal(RenderState& st, Terminal& t) {
  Screen& s = t.screen();
  PageList& list = s.page_list;
  if (st.cols != s.cols() || st.row_count != s.rows()) return "size";
  const std::span<Row> rows = st.filledRows();
  if (rows.size() != s.rows()) return "row count";
  const PageList::Pin top = list.getTopLeft(PointTag::viewport);
  for (uint16_t y = 0; y < s.rows(); y++) {
    const auto p = top.down(y);
    if (!p) return "viewport shorter than the screen";
    page::Page& page = p->node->restore();
    const page::Row* prow = page.getRow(p->y);
    const Row& r = rows[y];
    if (r.node != p->node || r.y != p->y) return "row mapping";
    // Just bits 32 to 39 of the row word are compared; a difference elsewhere in the word passes.
    if ((r.raw.bits ^ prow->bits) & (uint64_t{0xFF} << 32)) return "row flags";
    if (r.cells.size() != s.cols()) return "cell count";
    const std::span<const page::Cell> cells = page.getCells(prow);
    for (uint16_t x = 0; x < s.cols(); x++) {
      const page::Cell c = cells[x];
      if (r.cells[x] != c.bits) return "raw cell";
      if (c.content_tag() == page::ContentTag::codepoint_with_grapheme) {
        const auto g = page.lookupGrapheme(&cells[x]);
        const auto got = r.grapheme(x);
        if (!g || !std::equal(g->begin(), g->end(), got.begin(), got.end())) return "grapheme";
      }
      // With style id 0 the render row's style entry has no meaning, so unstyled cells are
      // skipped.
      if (c.style_id() != 0 && !r.styles[x].eql(page.styles.get(page.base(), c.style_id()))) {
        return "style";
      }
    }
  }
  const auto vp = list.pointFromPin(PointTag::viewport, *s.cursor.page_pin);
  // A pin below the viewport can still have a viewport point, so the row is checked against the
  // height too: with 24 rows, y 23 is in view and y 24 is not.
  const bool in_view = vp && vp->coord.y < s.rows();
  if (st.cursor.has_viewport != in_view) return "cursor presence";
  if (in_view && (st.cursor.x != s.cursor.x || st.cursor.y != vp->coord.y))
    return "cursor position";
  if (st.palette != t.colors.palette.current) return "palette";
  return nullptr;
}

// Covers what checkAgainstTerminal leaves out, such as selection, colours and cursor style. Cells
// are not compared here, so equal results say nothing about the text.
inline const char* checkSameRows(RenderState& a, RenderState& b) {
  const std::span<Row> ra = a.filledRows();
  const std::span<Row> rb = b.filledRows();
  if (ra.size() != rb.size()) return "row count differs";
  for (size_t i = 0; i < ra.size(); i++) {
    const Row& x = ra[i];
    const Row& y = rb[i];
    if (x.selection.present != y.selection.present) return "selection presence differs";
    if (x.selection.present &&
        (x.selection.start != y.selection.start || x.selection.end != y.selection.end)) {
      return "selection range differs";
    }
    // Placeholder runs, and the visible placements further down, are compared by number, not by
    // position.
    if (x.placeholders.size() != y.placeholders.size()) return "placeholder runs differ";
  }
  const RenderCursor& c = a.cursor;
  const RenderCursor& d = b.cursor;
  // Position and wide_tail matter just while the cursor is in the viewport; its style and flags
  // are compared either way.
  if (c.has_viewport != d.has_viewport ||
      (c.has_viewport && (c.x != d.x || c.y != d.y || c.wide_tail != d.wide_tail)) ||
      c.visual_style != d.visual_style || c.visible != d.visible || c.blinking != d.blinking ||
      c.terminal_flag != d.terminal_flag) {
    return "cursor differs";
  }
  if (a.background != b.background || a.foreground != b.foreground ||
      a.cursor_color != b.cursor_color) {
    return "colours differ";
  }
  if (a.kitty.visible.size() != b.kitty.visible.size()) return "visible placements differ";
  return nullptr;
}

}  // namespace brivant::terminal::render::testing
