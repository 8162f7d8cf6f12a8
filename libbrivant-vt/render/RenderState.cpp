/*
 * Keeps a render state in step with a terminal by copying viewport rows, and extra rows requested
 * around them, out of the active screen's pages. An update has two halves: beginUpdate copies
 * rows, refreshes image placements and selection and gathers style runs on a pending list;
 * endUpdate spreads those runs over the columns without allocating or reading pages. Dirty marks
 * are taken from the pages and handed on as marks on the render rows, which stay until clean() is
 * called. If the first half fails, the second is skipped and the next update copies everything.
 */
#include "render/RenderState.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/panic.h"
#include "screen/Screen.h"
#include "screen/modes.h"

namespace brivant::terminal::render {

namespace {

using page::Cell;
using page::ContentTag;
using page::Wide;

// Has to be the bit that page::Row::dirty() reads: groups of eight rows are skipped on this bit
// alone, without asking dirty().
constexpr uint64_t kRowDirtyBit = uint64_t{1} << 40;

}  // namespace

RenderState::RenderState(Allocator alloc) : kitty(alloc), alloc_(alloc), pending_runs_(alloc) {}

RenderState::~RenderState() {
  destroyRows();
  kitty.deinit();
}

// Only the first rows_len_ slots hold constructed rows, but the block is freed with its full
// capacity, the size it was allocated with. Resetting the fields makes a second call do nothing.
void RenderState::destroyRows() {
  for (size_t i = 0; i < rows_len_; i++) rows_[i].~Row();
  if (rows_ != nullptr) {
    alloc_.rawFree(rows_, rows_cap_ * sizeof(Row), lib::allocator::alignLog2(alignof(Row)));
  }
  rows_ = nullptr;
  rows_len_ = rows_cap_ = 0;
}

// Rows below n keep their contents. Growing moves them to a new block, so pointers to rows do not
// survive the call; shrinking destroys the surplus rows and keeps the block.
Result<void> RenderState::resizeRows(size_t n) {
  if (n > rows_cap_) {
    // Grows by half at least: from 24 slots, a request for 30 gives 36 and a request for 100 gives
    // exactly 100.
    const size_t cap = std::max(n, rows_cap_ + rows_cap_ / 2);
    void* mem = alloc_.rawAlloc(cap * sizeof(Row), lib::allocator::alignLog2(alignof(Row)));
    // Nothing has been touched yet, so the old rows stay usable.
    if (mem == nullptr) return fail(Error::OutOfMemory);
    Row* fresh = static_cast<Row*>(mem);
    for (size_t i = 0; i < rows_len_; i++) {
      ::new (&fresh[i]) Row(std::move(rows_[i]));
      rows_[i].~Row();
    }
    if (rows_ != nullptr) {
      alloc_.rawFree(rows_, rows_cap_ * sizeof(Row), lib::allocator::alignLog2(alignof(Row)));
    }
    rows_ = fresh;
    rows_cap_ = cap;
  }
  while (rows_len_ > n) rows_[--rows_len_].~Row();
  while (rows_len_ < n) ::new (&rows_[rows_len_++]) Row(alloc_);
  return {};
}

// Called by the reader once it has drawn. Updates only raise these marks, so without it a full or
// partial state stays that way.
void RenderState::clean() {
  dirty = Dirty::clean;
  for (Row& r : rows()) r.dirty = false;
}

Result<void> RenderState::update(Terminal& t) {
  if (auto r = beginUpdate(t); !r) {
    // The failed half has already stored the new size and viewport top, cleared some page marks
    // and left copied rows without their styles. An ordinary update would compare equal and miss
    // all of that.
    force_full_ = true;
    kitty.force_next = true;
    // The update may have dropped or rebuilt rows before it failed, and the row views are
    // refreshed only at its end: none is left pointing at a row's old placeholder list.
    kitty.row_views.clear();
    return r;
  }
  endUpdate();
  force_full_ = false;
  return {};
}

// Copies one page row into render row `index`: its row word and cells, its graphemes into the
// row's arena and its styles as runs on the pending list.
Result<void> RenderState::rebuildRow(page::Page& page, uint16_t y, size_t index) {
  Row& row = rows_[index];
  if (!row.cells.empty()) {
    row.arena.clear();
    row.selection = {};
    // Tests the old row word, so it has to come before the word is replaced below: a row that had
    // placeholder runs is about to lose them, and placements that depend on them must be worked
    // out again.
    if (row.raw.kitty_virtual_placeholder() && !row.placeholders.empty()) {
      placeholder_rows_changed = true;
    }
    row.placeholders.clear();
  }
  // Set before anything can fail, so a half-copied row is marked too.
  row.dirty = true;
  const page::Row* src = page.getRow(y);
  row.raw = *src;
  if (row.cells.size() != cols) {
    // The runs describe what the styles array holds. After a resize that is no longer true, and
    // keeping them could make endUpdate take the styles as already applied.
    row.runs.clear();
    // Every column gets its room first, so the three always have the same length.
    BRIVANT_TRY(row.cells.ensureTotalCapacity(cols));
    BRIVANT_TRY(row.graphemes.ensureTotalCapacity(cols));
    BRIVANT_TRY(row.styles.ensureTotalCapacity(cols));
    (void)row.cells.resize(cols);
    (void)row.graphemes.resize(cols);
    (void)row.styles.resize(cols);
  }
  const std::span<const Cell> cells = page.getCells(src);
  static_assert(sizeof(Cell) == sizeof(uint64_t));
  // Cells are copied as raw 64-bit words. The page must have exactly cols columns, which
  // beginUpdate asserts.
  std::memcpy(row.cells.data(), cells.data(), size_t{cols} * sizeof(uint64_t));

  if (!src->grapheme() && !src->styled() && !src->hyperlink() &&
      !src->kitty_virtual_placeholder()) {
    return {};
  }
  if (auto r = scanRow(page, *src, index); !r) {
    // Readers may still look at the row: no grapheme slot may point at what was not copied.
    row.arena.clear();
    row.placeholders.clear();
    // Only cells tagged as having a grapheme have their slot read, so the other slots may keep old
    // values.
    for (size_t x = 0; x < cols; x++) {
      if (Cell{row.cells[x]}.content_tag() == ContentTag::codepoint_with_grapheme) {
        row.graphemes[x] = {};
      }
    }
    return r;
  }
  return {};
}

// The styles, graphemes and placeholder cells of a row whose flags say it may have them.
Result<void> RenderState::scanRow(page::Page& page, const page::Row& src, size_t index) {
  Row& row = rows_[index];
  const std::span<const Cell> cells = page.getCells(&src);
  const bool placeholders = src.kitty_virtual_placeholder();
  PlaceholderDecoder decoder{&row.placeholders, &placeholder_rows_changed};
  // The pending list already holds the runs of earlier rows; the difference at the end gives this
  // row's share.
  const size_t runs_before = pending_runs_.size();
  const uint16_t row_index = static_cast<uint16_t>(index);
  const size_t n = cols;
  const uint64_t* raw = row.cells.data();
  size_t x = 0;
  while (x < n) {
    // Unstyled text cells (tag 0, style 0) need nothing: skip them eight at a time.
    constexpr uint64_t kInteresting = 0x3 | (uint64_t{0xFFFF} << 26);
    // A placeholder can be an unstyled text cell, which the mask would pass over, so rows that may
    // have them are walked cell by cell.
    if (!placeholders) {
      // With 83 columns of plain text this stops at 80, and the last three cells take the
      // single-cell path below.
      while (x + 8 <= n) {
        uint64_t any = 0;
        for (size_t k = 0; k < 8; k++) any |= raw[x + k] & kInteresting;
        if (any != 0) break;
        x += 8;
      }
      if (x >= n) break;
    }
    const Cell c{raw[x]};
    const ContentTag tag = c.content_tag();
    if (tag == ContentTag::codepoint) {
      // The style goes along because its colours carry the image and placement ids. A cell with
      // this tag has no combining marks, hence the empty list.
      if (placeholders && c.codepoint() == page::kitty_placeholder) {
        const style::Style s =
            c.style_id() == 0 ? style::Style{} : page.styles.get(page.base(), c.style_id());
        BRIVANT_TRY(decoder.cell(static_cast<uint16_t>(x), s, {}));
      }
      if (c.style_id() == 0) {
        x++;
        continue;
      }
      size_t end = x + 1;
      // Stops before the next placeholder even when the style is the same, so that each one
      // reaches the decoder. Two equal placeholder cells at columns 0 and 1 thus give style runs 0
      // to 1 and 1 to 2, ends exclusive.
      while (end < n && Cell{raw[end]}.content_tag() == ContentTag::codepoint &&
             Cell{raw[end]}.style_id() == c.style_id() &&
             !(placeholders && Cell{raw[end]}.codepoint() == page::kitty_placeholder)) {
        end++;
      }
      BRIVANT_TRY(
          pending_runs_.append(StyleRun{page.styles.get(page.base(), c.style_id()), row_index,
                                        static_cast<uint16_t>(x), static_cast<uint16_t>(end)}));
      x = end;
      continue;
    }
    if (tag == ContentTag::codepoint_with_grapheme) {
      if (c.style_id() != 0) {
        BRIVANT_TRY(
            pending_runs_.append(StyleRun{page.styles.get(page.base(), c.style_id()), row_index,
                                          static_cast<uint16_t>(x), static_cast<uint16_t>(x + 1)}));
      }
      std::span<const uint32_t> extra;
      // The lookup gets the address of the page's own cell, not of the copy in row.cells. A cell
      // without an entry gets an empty slice.
      if (auto g = page.lookupGrapheme(&cells[x])) extra = *g;
      // An offset rather than a pointer, since the arena may move as it grows. Two marks on the
      // first such cell give offset 0, length 2, and the next cell starts at offset 2.
      const uint32_t offset = static_cast<uint32_t>(row.arena.size());
      BRIVANT_TRY(row.arena.appendSlice(extra));
      row.graphemes[x] = GraphemeSlice{offset, static_cast<uint32_t>(extra.size())};
      if (placeholders && c.codepoint() == page::kitty_placeholder) {
        const style::Style s =
            c.style_id() == 0 ? style::Style{} : page.styles.get(page.base(), c.style_id());
        BRIVANT_TRY(decoder.cell(static_cast<uint16_t>(x), s, extra));
      }
      x++;
      continue;
    }
    // Background-only cells: one run over identical words.
    size_t end = x + 1;
    while (end < n && raw[end] == raw[x]) end++;
    // These cells have no style entry: the colour is in the cell word itself, so a style with only
    // a background is made up for them.
    style::Style s;
    s.bg_color = tag == ContentTag::background_palette ? style::Color::palette(c.color_palette())
                                                       : style::Color::rgb(c.color_rgb());
    BRIVANT_TRY(pending_runs_.append(
        StyleRun{s, row_index, static_cast<uint16_t>(x), static_cast<uint16_t>(end)}));
    x = end;
  }
  // A run reaching the last placeholder of the row is still open here and would otherwise be
  // missing from the list.
  if (placeholders) BRIVANT_TRY(decoder.flush());
  // Room for this row's runs now, so that applying them never allocates.
  BRIVANT_TRY(row.runs.ensureTotalCapacity(pending_runs_.size() - runs_before));
  return {};
}

// Can fail part way with caches and page marks already changed, so it relies on update() to force
// a full copy afterwards. Steps 6 to 9 must keep their order: placements and selection are worked
// out from the rows as just copied.
Result<void> RenderState::beginUpdate(Terminal& t) {
  Screen& s = t.screen();
  PageList& list = s.page_list;
  // A selection that lost its rows goes before anything is drawn (its highlight too).
  s.dropStaleSelection();

  // 1-2: the top of the viewport, moved up over the extra rows requested above.
  PageList::Pin view_top = list.getTopLeft(PointTag::viewport);
  PageList::Pin top = view_top;
  uint16_t above = 0;
  uint16_t below = 0;
  if (extra_request_above != 0) {
    const auto moved = view_top.upOverflow(extra_request_above);
    // With 5 rows asked for and only 2 above the viewport, 3 remain and above is 2.
    above = static_cast<uint16_t>(extra_request_above - moved.remaining);
    top = moved.pin;
    // The page reached may be narrower than the one left, so the column is brought back inside it.
    top.x = std::min<uint16_t>(top.x, static_cast<uint16_t>(top.node->page.size.cols - 1));
  }
  if (extra_request_below != 0) {
    const PageList::Pin last = view_top.downOverflow(s.rows() - 1u).pin;
    below = static_cast<uint16_t>(extra_request_below -
                                  last.downOverflow(extra_request_below).remaining);
  }
  // Counts all rows requested above but only those that exist below. Viewport row 0 is therefore
  // at index extra_request_above whatever the history holds: 5 requested above, 24 rows and 3
  // below give 32.
  const size_t needed = size_t{extra_request_above} + s.rows() + below;

  // 3: full unless nothing that invalidates every row changed.
  const bool full =
      force_full_ || t.identity != cached_terminal_ || t.screens.active_key != cached_screen_ ||
      (t.status_flags & kTerminalDirtyMask) != 0 || s.render_dirty != 0 || s.rows() != row_count ||
      s.cols() != cols || needed != rows_len_ || above != extra_above || below != extra_below ||
      (cached_top_valid_ && !cached_top_.samePosition(top));

  // 4: the cheap state, every time.
  row_count = s.rows();
  // The caches may be overwritten only from here on, since the test for a full update compares
  // with the old values.
  cols = s.cols();
  cached_top_ = top;
  cached_top_valid_ = true;
  cursor.visual_style = s.cursor.visual_style;
  cursor.terminal_flag = (t.status_flags & kTerminalFlagBit) != 0;
  cursor.visible = t.modes.get(modes::Mode::cursor_visible);
  cursor.blinking = t.modes.get(modes::Mode::cursor_blinking);
  // Stays false unless step 6 meets the cursor's row inside the viewport, for instance when the
  // view is scrolled back.
  cursor.has_viewport = false;
  cursor_color = t.colors.cursor.get();
  // Copied only in a full update, so a palette change has to come with something that makes the
  // update full.
  if (full) palette = t.colors.palette.current;
  const auto bg = t.colors.background.get();
  const auto fg = t.colors.foreground.get();
  // With either colour unset, both keep the values of an earlier update.
  if (bg && fg) {
    const bool reverse = t.modes.get(modes::Mode::reverse_colors);
    background = reverse ? *fg : *bg;
    foreground = reverse ? *bg : *fg;
  }

  // 5
  BRIVANT_TRY(resizeRows(needed));
  // A failed update may have left runs here whose row numbers belong to the previous layout.
  pending_runs_.clear();

  // 6: the page rows, one chunk of one page at a time.
  bool any_rebuilt = false;
  const PageList::Pin* cur = s.cursor.page_pin;
  // Slots for requested rows that do not exist are skipped: 5 requested and 2 found start the copy
  // at index 3.
  size_t index = size_t{extra_request_above} - above;
  PageList::Node* node = top.node;
  uint16_t start = top.y;
  while (index < needed) {
    BRIVANT_ASSERT(node != nullptr);
    page::Page& page = node->restore();
    BRIVANT_ASSERT(page.size.cols == cols);
    const bool page_dirty = page.dirty;
    page.dirty = false;
    // A page of 50 rows entered at row 40 gives at most 10 rows; the next page then continues from
    // its row 0.
    const size_t n = std::min<size_t>(page.size.rows - start, needed - index);

    if (!cursor.has_viewport && cur->node == node && cur->y >= start && cur->y < start + n) {
      // Signed, because the cursor may be in the extra rows above: index 3 with 5 requested gives
      // -2, which is not in the viewport.
      const int64_t vy = int64_t(index + (cur->y - start)) - extra_request_above;
      if (vy >= 0 && vy < row_count) {
        cursor.has_viewport = true;
        cursor.y = static_cast<uint16_t>(vy);
        cursor.x = s.cursor.x;
        const std::span<const Cell> cells = page.getCells(page.getRow(cur->y));
        // The cursor is on the second half of a wide character when the cell to its left is the
        // wide one.
        cursor.wide_tail = s.cursor.x > 0 && cells[s.cursor.x - 1].wide() == Wide::wide;
      }
    }

    Row* chunk = rows_ + index;
    // Labels are given to a whole chunk at once, so its first and last rows stand for those
    // between. The serial is compared as well as the address, since a new page may be made where a
    // freed one was.
    const bool keep = !full && chunk[0].node == node && chunk[0].y == start &&
                      chunk[0].stamp == node->serial && chunk[n - 1].node == node &&
                      chunk[n - 1].y == start + n - 1 && chunk[n - 1].stamp == node->serial;
    if (!keep) {
      for (size_t i = 0; i < n; i++) {
        chunk[i].node = node;
        chunk[i].y = static_cast<uint16_t>(start + i);
        chunk[i].stamp = node->serial;
      }
    }

    page::Row* page_rows = page.getRow(start);
    // Rows that now show other page rows (a page rearranged, or another page made where a freed
    // one was) are copied whatever their dirty marks say.
    const bool all = full || page_dirty || !keep;
    for (size_t i = 0; i < n;) {
      // Skips eight clean rows with one test; any set bit among them sends the loop through the
      // rows one by one.
      if (!all && i + 8 <= n) {
        uint64_t any = 0;
        for (size_t k = 0; k < 8; k++) any |= page_rows[i + k].bits;
        if ((any & kRowDirtyBit) == 0) {
          i += 8;
          continue;
        }
      }
      if (all || page_rows[i].dirty()) {
        // Cleared before the copy, so the row word kept in the render row does not carry the mark.
        page_rows[i].set_dirty(false);
        if (auto r = rebuildRow(page, static_cast<uint16_t>(start + i), index + i); !r) {
          // The row was not copied: leave it marked for whoever reads the page next.
          page_rows[i].set_dirty(true);
          // The page mark covers rows not reached yet, so it has to come back as well.
          if (page_dirty) page.dirty = true;
          return r;
        }
        any_rebuilt = true;
      }
      i++;
    }
    index += n;
    node = node->next;
    start = 0;
  }

  // 7
  extra_above = above;
  extra_below = below;

  // 8
  BRIVANT_TRY(Kitty::update(*this, t, full, any_rebuilt));

  // 9
  bool lost = false;
  // Has to follow the copying, because a rebuilt row has lost its selection range.
  applySelection(s, full, any_rebuilt, lost);

  // 10
  if (full) {
    cached_terminal_ = t.identity;
    cached_screen_ = t.screens.active_key;
    dirty = Dirty::full;
  } else if ((any_rebuilt || lost) && dirty == Dirty::clean) {
    // Only raised from clean: a full mark not yet drawn must not be lowered to partial.
    dirty = Dirty::partial;
  }
  // Cleared only on success, so a failed update leaves these marks for the next one.
  t.status_flags &= ~kTerminalDirtyMask;
  s.render_dirty = 0;
  return {};
}

// Works out which columns of each row are selected. The corners are cached and computed again
// after a full update or when the selection differs; lost reports that some row is no longer
// selected.
void RenderState::applySelection(Screen& s, bool full, bool any_rebuilt, bool& lost) {
  if (!s.selection) return;
  const Selection& sel = *s.selection;
  if (selection_cache_valid_ && !full && Selection::eql(sel, selection_cache_)) {
    // Same selection and no rebuilt row: the ranges already in the rows still hold.
    if (!any_rebuilt) return;
  } else {
    selection_tl_ = sel.topLeft(s);
    selection_br_ = sel.bottomRight(s);
    selection_cache_ = Selection::init(selection_tl_, selection_br_, sel.rectangle);
    selection_cache_valid_ = true;
  }
  const PageList& list = s.page_list;
  const PageList::Pin tl = selection_tl_;
  PageList::Pin br = selection_br_;
  // An end on a spacer head moves to the next cell, across the row break, and stays put if there
  // is none. A rectangle keeps its corner, as moving it would change the columns of every row.
  if (!sel.rectangle && br.cell()->wide() == Wide::spacer_head) {
    if (auto next = br.rightWrap()) br = *next;
  }
  const auto tl_point = list.pointFromPin(PointTag::screen, tl);
  const auto br_point = list.pointFromPin(PointTag::screen, br);
  std::span<Row> filled = filledRows();
  if (filled.empty() || !tl_point || !br_point) return;
  // Render rows are consecutive page rows: one lookup gives every row's screen row.
  const auto first =
      list.pointFromPin(PointTag::screen, PageList::Pin{filled[0].node, filled[0].y, 0});
  if (!first) return;
  // Row i is screen row first + i, which holds only because the filled rows are consecutive.
  for (size_t i = 0; i < filled.size(); i++) {
    Row& row = filled[i];
    const PageList::Pin row_pin{row.node, row.y, 0};
    const auto part =
        Selection::containedRowCached(sel.rectangle, tl, br, row_pin, tl.x, tl_point->coord.y, br.x,
                                      br_point->coord.y, uint64_t{first->coord.y} + i);
    if (part) {
      // A range starting on the second half of a wide character is widened to its first half: 5
      // becomes 4.
      uint16_t start = part->start().x;
      if (start > 0 && start < row.cells.size() &&
          Cell{row.cells[start]}.wide() == Wide::spacer_tail) {
        start--;
      }
      row.selection = SelectionRange{start, part->end().x, true};
    } else if (row.selection.present) {
      // Marked dirty although its text is unchanged, since the old highlight has to be drawn over.
      row.selection = {};
      row.dirty = true;
      lost = true;
    }
  }
}

// Rows are scanned one after another, so the runs of one row lie together on the pending list and
// can be taken as a group.
void RenderState::endUpdate() {
  std::span<const StyleRun> runs = pending_runs_.items();
  size_t i = 0;
  while (i < runs.size()) {
    size_t j = i + 1;
    while (j < runs.size() && runs[j].row == runs[i].row) j++;
    const std::span<const StyleRun> group = runs.subspan(i, j - i);
    Row& row = rows_[group[0].row];
    const std::span<const StyleRun> last = row.runs.items();
    // Equal runs mean the styles array already holds these values, even if the row was plain in
    // between, because the array changes only together with the runs. Columns outside the runs
    // keep older values.
    const bool same =
        std::equal(group.begin(), group.end(), last.begin(), last.end(),
                   [](const StyleRun& a, const StyleRun& b) {
                     return a.start == b.start && a.end == b.end && a.style.eql(b.style);
                   });
    if (!same) {
      const size_t count = row.styles.size();
      for (const StyleRun& r : group) {
        // Keeps the write inside the array should a run reach past the row's columns.
        const size_t end = std::min<size_t>(r.end, count);
        for (size_t x = r.start; x < end; x++) row.styles[x] = r.style;
      }
      row.runs.clear();
      // scanRow has reserved the room. Without it the list stays empty, so the next comparison
      // differs and the styles are simply written again.
      if (row.runs.capacity() >= group.size()) (void)row.runs.appendSlice(group);
    }
    i = j;
  }
  pending_runs_.clear();
}

}  // namespace brivant::terminal::render
