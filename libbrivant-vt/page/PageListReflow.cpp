// Reflow on a column change: soft-wrapped rows are joined into logical lines and split again at
// the new width into fresh pages, carrying graphemes, styles, hyperlinks and tracked pins.
//
// The source pages stay intact until the new pages are complete, so that running out of memory
// part way leaves the list exactly as it was instead of losing the rows not yet copied.
#include "page/PageListReflow.h"

#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "lib/panic.h"
#include "page/PageList.h"

namespace brivant::terminal {

namespace detail {

// When false, each cell goes through the per-cell path, which must give the same text and styles
// as the block copy.
bool g_reflow_block_copy = true;
// Raised by moveLastRowToNewPage() each time a row is moved to a fresh page.
uint64_t g_reflow_rows_moved = 0;

// Takes the larger of the usual capacity and what row y holds, per dimension. If the usual
// capacity has room for 16 styles and the row needs 40, the result has 40. Without this the clone
// of the row could fail, which is a panic.
page::Capacity moveRowCapacity(const page::Capacity& adjusted, const page::Page& page, size_t y,
                               uint16_t cols) {
  const page::Capacity exact = page.exactRowCapacity(y, y + 1);
  page::Capacity fresh = adjusted;
  fresh.cols = cols;
  fresh.styles = std::max(fresh.styles, exact.styles);
  fresh.grapheme_bytes = std::max(fresh.grapheme_bytes, exact.grapheme_bytes);
  fresh.string_bytes = std::max(fresh.string_bytes, exact.string_bytes);
  fresh.hyperlink_bytes = std::max(fresh.hyperlink_bytes, exact.hyperlink_bytes);
  fresh.rows = std::max<uint16_t>(fresh.rows, 1);
  return fresh;
}

}  // namespace detail

namespace {

constexpr auto kLog = log::scoped("page_list");

using Pin = PageList::Pin;
using Node = PageList::Node;
using page::Cell;
using page::ContentTag;
using page::Row;
using page::Wide;

// Style and hyperlink are not looked at, so a blank with a style still counts as empty and is
// trimmed at the end of a line. Background cells and the halves of wide characters do not count as
// empty.
bool isEmptyCell(const Cell& c) {
  return (c.content_tag() == ContentTag::codepoint ||
          c.content_tag() == ContentTag::codepoint_with_grapheme) &&
         c.codepoint() == 0 && c.wide() == Wide::narrow;
}

bool isBackground(const Cell& c) {
  return c.content_tag() == ContentTag::background_palette ||
         c.content_tag() == ContentTag::background_rgb;
}

// For failures that an earlier capacity check has ruled out. The list is half rebuilt at this
// point, so it stops instead of returning an error.
[[noreturn]] void breach(std::string_view message, Error e) {
  kLog.err(message, log::ErrorDot{e});
  panic(message);
}

}  // namespace

// The write position in the destination pages. `page`, `page_row` and `page_cell` point into the
// memory of `node`, so they must be set again whenever that node is replaced. The caches map a
// source page and id to an id in the current destination page, and init() empties them for that
// reason.
struct PageList::ReflowCursor {
  Node* node = nullptr;
  page::Page* page = nullptr;
  Row* page_row = nullptr;
  Cell* page_cell = nullptr;
  // Line breaks owed but not yet written. They become rows when later content arrives, so blank
  // lines at the end of the list never take up space.
  uint64_t new_rows = 0;
  // Rows written over all destination pages, not just this one; it ends up as total_rows.
  uint64_t rows_written = 0;
  const page::Page* style_src = nullptr;
  style::Id style_src_id = 0;
  style::Id style_dst_id = 0;
  // The last hyperlink copied into this page: a run of cells in one link costs one copy of its
  // strings, then a reference each.
  const page::Page* link_src = nullptr;
  hyperlink::Id link_src_id = 0;
  hyperlink::Id link_dst_id = 0;
  const page::Page* cap_src = nullptr;
  page::Capacity cap_value{};
  bool cap_valid = false;
  uint16_t x = 0;
  uint16_t y = 0;
  // The last column has been filled and `x` still points at it. The wrap waits for another cell,
  // so a line that fits exactly does not leave an empty row behind.
  bool pending_wrap = false;

  static ReflowCursor init(Node* n) {
    ReflowCursor c;
    c.node = n;
    c.page = &n->restore();
    c.page_row = c.page->getRow(0);
    c.page_cell = c.page_row->cells().ptr(c.page->base());
    c.rows_written = c.page->size.rows;
    return c;
  }

  void cursorAbsolute(uint16_t nx, uint16_t ny) {
    BRIVANT_ASSERT(nx < page->size.cols && ny < page->size.rows);
    x = nx;
    y = ny;
    page_row = page->getRow(ny);
    page_cell = page_row->cells().ptr(page->base()) + nx;
    pending_wrap = false;
  }

  // Links an empty one-row page after the current node and moves the cursor to it. Of the old
  // state only `new_rows` survives; `rows_written` restarts at 1, so callers must put back their
  // own total. If the page cannot be created, the cursor is unchanged.
  [[nodiscard]] Result<void> cursorNewPage(PageList& list, const page::Capacity& cap) {
    Node* n = BRIVANT_TRY(list.createPage(cap));
    n->page.size.rows = 1;
    list.insertAfter(node, n);
    const uint64_t owed = new_rows;
    *this = init(n);
    new_rows = owed;
    return {};
  }

  // After the cursor's node was replaced by a larger copy: same place on the new node.
  void reattach(Node* n) {
    // The caches are not carried over, since the ids they hold belong to the old page.
    // `pending_wrap` is cleared too, which loses nothing because pages grow while a cell is being
    // written, before the column advances.
    const uint64_t owed = new_rows;
    const uint64_t written = rows_written;
    const uint16_t cx = x;
    const uint16_t cy = y;
    *this = init(n);
    new_rows = owed;
    rows_written = written;
    cursorAbsolute(cx, cy);
  }

  // A trial run: allocates the strings and gives them back. The URI is held while the id is tried,
  // because both have to fit at the same time.
  bool hyperlinkStringsFit(const hyperlink::PageEntry& entry) {
    uint8_t* base = page->base();
    std::span<uint8_t> uri;
    if (entry.uri.len > 0) {
      auto r = page->string_alloc.alloc<uint8_t>(base, entry.uri.len);
      if (!r) return false;
      uri = *r;
    }
    bool fits = true;
    if (entry.id_kind == hyperlink::IdKind::explicit_ && entry.id.explicit_.len > 0) {
      auto id = page->string_alloc.alloc<uint8_t>(base, entry.id.explicit_.len);
      if (id) {
        page->string_alloc.free(base, *id);
      } else {
        fits = false;
      }
    }
    if (!uri.empty()) page->string_alloc.free(base, uri);
    return fits;
  }
};

namespace {

// One reflow run over the whole list.
class Reflow {
 public:
  Reflow(PageList& list, uint16_t cols, Pin* cursor_pin)
      : list_(list), cols_(cols), cursor_pin_(cursor_pin) {}

  PageList::ReflowCursor c;

  // Adds one source row to the output: finds how much of it counts, adjusts its pins, writes the
  // owed line breaks, then copies the cells. A row that does not wrap leaves one break owed for
  // whatever follows.
  [[nodiscard]] Result<void> row(Pin src) {
    Node* sn = src.node;
    const page::Page& s = sn->restore();
    const Row* srow = s.getRow(src.y);
    const Cell* scells = srow->cells().ptr(s.base());

    size_t len = s.size.cols;
    // A wrapped row keeps its full width, because blanks at its end lie in the middle of a logical
    // line. Otherwise trailing blanks are cut.
    if (!srow->wrap()) {
      while (len > 0 && isEmptyCell(scells[len - 1])) len--;
      // A blank prompt row keeps one cell, or it would count as a blank line below and lose its
      // prompt mark.
      if (len == 0 && srow->semantic_prompt() != page::RowPromptKind::none) len = 1;
    }
    const size_t base_len = len;
    // The destination column where this row's first cell will land: 0 if a wrap or break comes
    // first, else right behind the text already there.
    const uint16_t x0 = c.pending_wrap || c.new_rows != 0 ? 0 : c.x;

    bool pinned = false;
    for (Pin* p : list_.tracked_pins) {
      if (p->node != sn || p->y != src.y) continue;
      pinned = true;
      // The cursor keeps its exact column, even if that makes extra rows: at column 100 with 80
      // new columns, len becomes 101 and the line takes two rows.
      if (p == cursor_pin_) {
        len = std::max<size_t>(len, p->x + 1u);
        continue;
      }
      if (p->x >= base_len) {
        // A pin in the trailing blanks is pulled in so that it does not create a wrapped row. With
        // 80 columns, x0 10 and a pin at column 100 behind 5 cells of text, it moves to 69 and
        // lands on column 79.
        p->x = std::min<uint16_t>(p->x, static_cast<uint16_t>(cols_ - 1 - x0));
        len = std::max<size_t>(len, p->x + 1u);
      }
    }

    if (len == 0) {
      // A row that wraps is never blank, so a blank row ends its line even when it continues the
      // row above: the break is owed, or the next line would be joined onto this one.
      c.new_rows++;
      return {};
    }

    const page::Capacity cap = capacityFor(s);
    // Has to be read before the loop below brings new_rows down to 0.
    const bool new_line = c.new_rows > 0;
    while (c.new_rows > 0) {
      c.rows_written++;
      // This may start a new page, which resets the cursor; the count of owed breaks is carried
      // across, so the loop can go on.
      BRIVANT_TRY(advanceRow(cap));
      c.new_rows--;
    }
    // A row that goes on where the row above ended keeps what that row made the line: a prompt's
    // first row stays its start, however the rows are cut.
    if (new_line || c.page_row->semantic_prompt() == page::RowPromptKind::none) {
      c.page_row->set_semantic_prompt(srow->semantic_prompt());
    }
    BRIVANT_TRY(cells(src, s, srow, len, pinned, cap));
    if (!srow->wrap()) c.new_rows++;
    return {};
  }

 private:
  // Keeps the capacity for the current source page, keyed by its address. The key holds because
  // source pages stay alive for the whole run. A new or grown destination page clears it, and it
  // is worked out again.
  page::Capacity capacityFor(const page::Page& s) {
    if (c.cap_valid && c.cap_src == &s) return c.cap_value;
    const page::Capacity cap =
        PageList::capacityForCols(s.capacity, cols_, std::min<uint16_t>(s.size.rows, 215));
    c.cap_src = &s;
    c.cap_value = cap;
    c.cap_valid = true;
    return cap;
  }

  [[nodiscard]] Result<void> advanceRow(const page::Capacity& cap) {
    // The cursor stands on the last row of its page, so going down means adding a row, or a page
    // when the capacity is used up. Callers count the row in rows_written beforehand, and that
    // total is put back after a page change.
    if (c.y + 1u == c.page->capacity.rows) {
      const uint64_t written = c.rows_written;
      BRIVANT_TRY(c.cursorNewPage(list_, cap));
      c.rows_written = written;
    } else {
      // The row must be added before the cursor moves, as cursorAbsolute() asserts that it exists.
      c.page->size.rows++;
      c.cursorAbsolute(0, static_cast<uint16_t>(c.y + 1));
    }
    c.pending_wrap = false;
    return {};
  }

  void advanceCol() {
    if (c.x + 1u == cols_) {
      c.pending_wrap = true;
    } else {
      c.x++;
      c.page_cell++;
    }
  }

  // A moved pin names a destination node and so cannot match a source position again later in the
  // run. Its garbage flag is kept.
  void movePinsAt(const Pin& src, uint16_t sx) {
    for (Pin* p : list_.tracked_pins) {
      if (p->node == src.node && p->y == src.y && p->x == sx) {
        *p = Pin{c.node, c.y, c.x, p->garbage};
      }
    }
  }

  // A cell written again (after its row moved to a new page) must not keep what the first
  // attempt stored.
  void clearDestCell() {
    page::Page& p = *c.page;
    Cell& d = *c.page_cell;
    // The cell's own flags tell what it holds, so everything is released before the cell is reset.
    // Otherwise map entries and reference counts would stay behind.
    if (d.hasGrapheme()) p.clearGrapheme(&d);
    if (d.hyperlink()) p.clearHyperlink(&d);
    if (d.style_id() != style::default_id) p.styles.release(p.base(), d.style_id());
    d = Cell{};
  }

  [[nodiscard]] Result<void> cells(Pin src, const page::Page& s, const Row* srow, size_t len,
                                   bool pinned, const page::Capacity& cap) {
    const Cell* scells = srow->cells().ptr(s.base());
    size_t sx = 0;
    // The same source column can come up twice, when cell() consumes nothing. Its pins have left
    // the source row by then, so a second scan is skipped.
    size_t pins_moved_at = SIZE_MAX;
    while (sx < len) {
      if (c.pending_wrap) {
        // The flag belongs to the row that is now full, so it is set before advanceRow() moves
        // page_row on. The prompt test below reads the old row for the same reason.
        c.page_row->set_wrap(true);
        // A row cut off a prompt's row continues that prompt.
        const bool prompt = c.page_row->semantic_prompt() != page::RowPromptKind::none ||
                            srow->semantic_prompt() != page::RowPromptKind::none;
        c.rows_written++;
        BRIVANT_TRY(advanceRow(cap));
        c.page_row->set_semantic_prompt(prompt ? page::RowPromptKind::prompt_continuation
                                               : page::RowPromptKind::none);
        c.page_row->set_wrap_continuation(true);
      }
      // A row with pins goes cell by cell, so that each pin can be moved when the cursor reaches
      // its column. The block copy would pass over it.
      if (pinned) {
        if (pins_moved_at != sx) {
          movePinsAt(src, static_cast<uint16_t>(sx));
          pins_moved_at = sx;
        }
      } else if (detail::g_reflow_block_copy) {
        const size_t n = blockCopy(s, scells + sx, len - sx);
        if (n > 0) {
          sx += n;
          continue;
        }
      }
      const size_t consumed = BRIVANT_TRY(cell(src, s, scells, sx, pinned, cap));
      sx += consumed;
    }
    return {};
  }

  // Copies a run of plain cells with one memory copy; 0 when the first cell does not qualify.
  size_t blockCopy(const page::Page& s, const Cell* run, size_t left) {
    // The first cell sets the terms: the run goes on while content tag, style and hyperlink flag
    // stay the same. Graphemes, links and placeholders need per-cell work and are left to cell().
    const Cell first = run[0];
    const bool plain_text =
        first.content_tag() == ContentTag::codepoint && !first.hyperlink() &&
        (first.wide() == Wide::wide ||
         (first.wide() == Wide::narrow && first.codepoint() != page::kitty_placeholder));
    const bool plain_bg = isBackground(first) && first.style_id() == style::default_id;
    if (!plain_text && !plain_bg) return 0;
    // The run stops at the right edge of the destination row; the wrap is then done in cells().
    const size_t limit = std::min<size_t>(left, cols_ - c.x);
    size_t n = 0;
    while (n < limit) {
      const Cell k = run[n];
      if (k.content_tag() != first.content_tag() || k.style_id() != first.style_id() ||
          k.hyperlink() != first.hyperlink())
        break;
      if (k.wide() == Wide::spacer_head || k.wide() == Wide::spacer_tail) break;
      if (k.content_tag() == ContentTag::codepoint && k.codepoint() == page::kitty_placeholder)
        break;
      if (k.wide() == Wide::wide) {
        // A wide character is taken with its tail or not at all. With 10 columns and x 7 the limit
        // is 3: a first pair fits, a second would need columns 9 and 10, so the run ends at 2 and
        // cell() places the spacer.
        if (n + 1 >= limit || run[n + 1].wide() != Wide::spacer_tail ||
            run[n + 1].content_tag() != first.content_tag() ||
            run[n + 1].style_id() != first.style_id() || run[n + 1].hyperlink())
          break;
        n += 2;
        continue;
      }
      n++;
    }
    if (n == 0) return 0;

    page::Page& p = *c.page;
    style::Id dst_id = first.style_id();
    if (first.style_id() != style::default_id) {
      if (c.style_src == &s && c.style_src_id == first.style_id()) {
        // The style set counts one reference per cell, so a run of n cells takes n. On a cache
        // miss, adding the style gives the first and n - 1 follow.
        p.styles.useMultiple(p.base(), c.style_dst_id, n);
        dst_id = c.style_dst_id;
      } else {
        const style::Style st = s.styles.get(s.base(), first.style_id());
        auto added = p.styles.addWithId(p.base(), st, first.style_id(), p.styleContext());
        // Nothing has been written yet, so giving up here is harmless: the cell goes through
        // cell(), which can grow the page.
        if (!added) return 0;
        // An empty result means that the style got the id asked for; a value is a different id
        // that must be used instead.
        dst_id = added->value_or(first.style_id());
        if (n > 1) p.styles.useMultiple(p.base(), dst_id, n - 1);
        c.style_src = &s;
        c.style_src_id = first.style_id();
        c.style_dst_id = dst_id;
      }
      c.page_row->set_styled(true);
    }
    // The cells can be copied bit for bit, because the run has no graphemes or links. Just the
    // style id may differ between the two pages, and it is rewritten below.
    std::memcpy(static_cast<void*>(c.page_cell), run, n * sizeof(Cell));
    if (dst_id != first.style_id()) {
      for (size_t i = 0; i < n; i++) c.page_cell[i].set_style_id(dst_id);
    }
    const size_t end = c.x + n;
    // At x 70 with 10 cells and 80 columns, end is 80. The cursor then stays on column 79, the
    // last cell written, with the wrap pending.
    if (end == cols_) {
      c.page_cell += n - 1;
      c.x = static_cast<uint16_t>(cols_ - 1);
      c.pending_wrap = true;
    } else {
      c.page_cell += n;
      c.x = static_cast<uint16_t>(end);
    }
    return n;
  }

  // The per-cell rules. Returns the source columns consumed (0: the same cell again).
  [[nodiscard]] Result<size_t> cell(Pin src, const page::Page& s, const Cell* scells, size_t sx,
                                    bool pinned, const page::Capacity& cap) {
    const Cell sc = scells[sx];
    // A spacer head filled the last column at the old width and carries no text, so it is dropped.
    // A new one is made below where the new width needs it.
    if (sc.wide() == Wide::spacer_head) return 1;
    if (sc.wide() == Wide::spacer_tail && cols_ == 1) return 1;
    // A wide character cannot fit in one column, so a blank takes its place and both halves are
    // consumed. Pins on the tail are moved now, because that column will not be visited.
    if (sc.wide() == Wide::wide && cols_ == 1) {
      clearDestCell();
      if (pinned) movePinsAt(src, static_cast<uint16_t>(sx + 1));
      advanceCol();
      return 2;
    }
    // One column is left and two are needed: with 10 columns and x 9, a spacer head goes to column
    // 9. Returning 0 brings the same character back at column 0 of the next row, where it fits
    // since there are at least two columns.
    if (sc.wide() == Wide::wide && c.x + 1u == cols_) {
      clearDestCell();
      Cell head;
      head.set_wide(Wide::spacer_head);
      *c.page_cell = head;
      c.pending_wrap = true;
      return 0;
    }

    clearDestCell();
    Cell d;
    if (isBackground(sc)) {
      d = sc;
      // The source's style id and link flag mean nothing in this page. They are cleared here and
      // set again by managed() once this page has its own references.
      d.set_style_id(style::default_id);
      d.set_hyperlink(false);
    } else {
      d.set_codepoint(sc.codepoint());
      d.set_wide(sc.wide());
      d.set_protected(sc.protected_());
      d.set_semantic_content(sc.semantic_content());
      if (sc.codepoint() == page::kitty_placeholder)
        c.page_row->set_kitty_virtual_placeholder(true);
    }
    *c.page_cell = d;

    const Managed m = BRIVANT_TRY(managed(s, &scells[sx], cap));
    // The row now sits on another page, so the same source cell is written again there. The column
    // has not advanced yet.
    if (m == Managed::retry) return 0;
    advanceCol();
    return 1;
  }

  enum class Managed { done, retry };

  // Grows the cursor's page in a dimension. false: it cannot grow further.
  [[nodiscard]] Result<bool> increase(std::optional<PageList::IncreaseCapacity> dim) {
    // Success replaces the node, so pointers and references into the old page are dead. Callers
    // read c.page again afterwards. Running out of memory is passed up and ends the resize; other
    // errors just mean that this page is at its limit.
    auto r = list_.increaseCapacity(c.node, dim);
    if (!r) {
      if (r.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      return false;
    }
    c.reattach(*r);
    return true;
  }

  // The page cannot take the cell's managed memory: on the page's first row the rest is
  // dropped, otherwise the row moves to a fresh page and the cell is written again.
  [[nodiscard]] Result<Managed> outOfSpace(const page::Capacity& cap) {
    // On row 0 the page has no other rows to be relieved of, so moving would not help. The cell
    // keeps its text, but the step that failed and those after it in managed() are skipped.
    if (c.y == 0) {
      kLog.warn("reflowRow OutOfSpace on first row, discarding cell managed memory");
      return Managed::done;
    }
    BRIVANT_TRY(moveLastRowToNewPage(cap));
    return Managed::retry;
  }

  [[nodiscard]] Result<Managed> managed(const page::Page& s, const Cell* scell,
                                        const page::Capacity& cap) {
    using IC = PageList::IncreaseCapacity;
    // Copies the grapheme, then the link, then the style. Each step makes room before it writes,
    // because growing replaces the page. `scell` must point into the source page itself, as the
    // lookups go by the cell's place there.
    const Cell sc = *scell;

    if (sc.hasGrapheme()) {
      auto cps = s.lookupGrapheme(scell);
      BRIVANT_ASSERT(cps.has_value());
      const size_t n = std::min(cps->size(), page::kMaxGraphemeCodepoints);
      {
        auto map = c.page->grapheme_map.map(c.page->base());
        // The codepoints need two things: a free map slot, tested here, and space in the
        // allocator, tested in the loop below.
        if (map.count() >= map.capacity() && !BRIVANT_TRY(increase(IC::grapheme_bytes))) {
          return outOfSpace(cap);
        }
      }
      for (;;) {
        // Tries the allocation and gives it back, growing until it succeeds. The real one follows
        // after the loop, on whatever page is current by then.
        auto run = c.page->grapheme_alloc.alloc<uint32_t>(c.page->base(), n);
        if (run) {
          c.page->grapheme_alloc.free(c.page->base(), *run);
          break;
        }
        if (!BRIVANT_TRY(increase(IC::grapheme_bytes))) return outOfSpace(cap);
      }
      page::Page& p = *c.page;
      auto run = p.grapheme_alloc.alloc<uint32_t>(p.base(), n);
      if (!run) breach("setGraphemes failed after capacity increase err=", run.error());
      std::memcpy(run->data(), cps->data(), n * sizeof(uint32_t));
      page::Offset<uint32_t>::Slice slice;
      slice.len = n;
      slice.offset = size::getOffset(p.base(), run->data());
      // The key is the cell's offset in this page. clearDestCell() has removed an earlier entry
      // for it, so the slot is expected to be free.
      auto put = p.grapheme_map.map(p.base()).putNoClobber(p.cellOffset(c.page_cell).offset, slice);
      if (!put)
        breach("setGraphemes failed after capacity increase err=", Error::GraphemeMapOutOfMemory);
      c.page_cell->set_content_tag(ContentTag::codepoint_with_grapheme);
      c.page_row->set_grapheme(true);
    }

    if (sc.hyperlink()) {
      const std::optional<hyperlink::Id> sid = s.lookupHyperlink(scell);
      BRIVANT_ASSERT(sid.has_value());
      BRIVANT_ASSERT(s.hyperlink_set.refCount(s.base(), *sid) > 0);
      // Compared with the map's integer maximum, so a full map always grows first. Growing the
      // link bytes does not always grow the map (it stays at its largest size from 39,360 bytes
      // on): until the map has room, or the bytes can grow no further.
      for (;;) {
        auto map = c.page->hyperlink_map.map(c.page->base());
        if (map.count() < map.maxEntries()) break;
        if (!BRIVANT_TRY(increase(IC::hyperlink_bytes))) return outOfSpace(cap);
      }
      // Every capacity increase starts the cursor afresh, so a hit names an entry of this page.
      std::optional<hyperlink::Id> id;
      if (c.link_src == &s && c.link_src_id == *sid) {
        // Each linked cell holds its own reference, so a cache hit still has to add one.
        c.page->hyperlink_set.use(c.page->base(), c.link_dst_id);
        id = c.link_dst_id;
      } else {
        const hyperlink::PageEntry entry = s.hyperlink_set.get(s.base(), *sid);
        // Loops because a single growth step may not be enough for a long link.
        while (!c.hyperlinkStringsFit(entry)) {
          if (!BRIVANT_TRY(increase(IC::string_bytes))) return outOfSpace(cap);
        }
        // A first failure grows the page and tries once more; a second one is a breach. The
        // strings are copied again on the second attempt, since the first copy was freed and the
        // page replaced.
        for (int attempt = 0; attempt < 2 && !id; attempt++) {
          page::Page& p = *c.page;
          auto dup = entry.dupe(s, p);
          if (!dup) breach("link dupe failed with capacity check err=", dup.error());
          auto added = p.hyperlink_set.addWithId(p.base(), *dup, *sid, p.hyperlinkContext());
          if (added) {
            id = added->value_or(*sid);
            break;
          }
          // The copy's strings stay with this page; give them back before anything else.
          dup->free(p);
          if (attempt == 1)
            breach("addWithIdContext failed after capacity increase err=", added.error());
          // NeedsRehash is not a lack of space in one dimension, so none is named when asking for
          // the new page.
          const std::optional<IC> dim = added.error() == Error::NeedsRehash
                                            ? std::nullopt
                                            : std::optional<IC>(IC::hyperlink_bytes);
          if (!BRIVANT_TRY(increase(dim))) return outOfSpace(cap);
        }
        c.link_src = &s;
        c.link_src_id = *sid;
        c.link_dst_id = *id;
      }
      page::Page& p = *c.page;
      auto slot = p.hyperlink_map.map(p.base()).getOrPut(p.cellOffset(c.page_cell).offset);
      if (!slot)
        breach("setHyperlink failed after capacity increase err=", Error::HyperlinkMapOutOfMemory);
      // A link already recorded for this cell gives up its reference before its id is overwritten.
      if (slot->found_existing) p.hyperlink_set.release(p.base(), *slot->value_ptr);
      *slot->value_ptr = *id;
      c.page_cell->set_hyperlink(true);
      c.page_row->set_hyperlink(true);
    }

    if (sc.style_id() != style::default_id) {
      const style::Id sid = sc.style_id();
      style::Id did;
      if (c.style_src == &s && c.style_src_id == sid) {
        c.page->styles.use(c.page->base(), c.style_dst_id);
        did = c.style_dst_id;
      } else {
        const style::Style st = s.styles.get(s.base(), sid);
        auto added = c.page->styles.addWithId(c.page->base(), st, sid, c.page->styleContext());
        if (!added) {
          const std::optional<IC> dim =
              added.error() == Error::NeedsRehash ? std::nullopt : std::optional<IC>(IC::styles);
          if (!BRIVANT_TRY(increase(dim))) return outOfSpace(cap);
          // The page was replaced by the growth, so the set is reached through c.page again.
          added = c.page->styles.addWithId(c.page->base(), st, sid, c.page->styleContext());
          if (!added) breach("addWithId failed after capacity increase err=", added.error());
        }
        did = added->value_or(sid);
        c.style_src = &s;
        c.style_src_id = sid;
        c.style_dst_id = did;
      }
      c.page_cell->set_style_id(did);
      c.page_row->set_styled(true);
    }
    return Managed::done;
  }

  // Makes room by moving the row being written to a page of its own, unfinished cell included. The
  // rows above it stay where they are, and the cursor keeps its column.
  [[nodiscard]] Result<void> moveLastRowToNewPage(const page::Capacity& cap) {
    Node* const old_node = c.node;
    page::Page& old = *c.page;
    const uint16_t old_y = c.y;
    const uint16_t x = c.x;
    const uint64_t written = c.rows_written;

    // Room for everything the row holds, whatever page it was joined from.
    BRIVANT_TRY(c.cursorNewPage(list_, detail::moveRowCapacity(cap, old, old_y, cols_)));
    c.cursorAbsolute(x, 0);
    const Row* old_row = old.getRow(old_y);
    auto r = c.page->clonePartialRowFrom(old, c.page->getRow(0), old_row, 0, cols_);
    if (!r) {
      kLog.err("error cloning single row for moveLastRowToNewPage err=", log::ErrorDot{r.error()});
      panic("unexpected copy row failure");
    }
    // Pins that were already placed on this row during the run have to follow it.
    for (Pin* p : list_.tracked_pins) {
      if (p->node == old_node && p->y == old_y) {
        p->node = c.node;
        p->y = 0;
      }
    }
    // Clearing gives back the row's styles, links and graphemes; it comes before the row count
    // drops, while the row is still part of the page.
    PageList::clearRow(old, old.getRow(old_y));
    old.size.rows--;
    if (old.size.rows == 0) {
      list_.unlink(old_node);
      list_.destroyNode(old_node);
    }
    // The row was moved, not added, so the total is the same as before; cursorNewPage() had reset
    // it to 1.
    c.rows_written = written;
    detail::g_reflow_rows_moved++;
    return {};
  }

  PageList& list_;
  const uint16_t cols_;
  Pin* const cursor_pin_;
};

// Rows from the pin's row up to the active top, both included, that continue a wrapped row;
// 0 for a pin above the active area.
uint64_t wrappedAbove(const PageList& list, Pin p) {
  // With the active top at row 100 and the pin at row 103, and rows 101 and 103 continuing a
  // wrapped row, the result is 2.
  if (!list.pointFromPin(PointTag::active, p)) return 0;
  const Pin top = list.activeTop();
  uint64_t n = 0;
  std::optional<Pin> it = p;
  while (it) {
    if (it->row()->wrap_continuation()) n++;
    if (it->node == top.node && it->y == top.y) break;
    it = it->up(1);
  }
  return n;
}

// Subtraction that stops at 0, as an unsigned result below zero would become a huge number of rows
// to grow.
uint64_t satSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Builds a second chain of pages next to the old one and frees the old one at the very end. Each
// failure before that point puts back the list, the counters, the viewport and the pins. The new
// and old column counts must differ.
Result<void> PageList::resizeCols(uint16_t new_cols, const ResizeRequest& req) {
  BRIVANT_ASSERT(new_cols != cols);
  const uint16_t old_cols = cols;

  // Step 1: anchors.
  Pin* old_top = nullptr;
  Pin* cursor_pin = nullptr;
  bool own_cursor = false;
  auto untrackOwn = [&] {
    if (old_top != nullptr) untrackPin(old_top);
    if (own_cursor) untrackPin(cursor_pin);
  };
  // Tracking makes the old top row follow its text through the reflow. It is needed just when the
  // cursor is not the anchor.
  if (!req.anchor_cursor) old_top = BRIVANT_TRY(trackPin(activeTop()));
  uint64_t wrapped_before = 0;
  uint64_t remaining = 0;
  if (req.cursor) {
    if (req.cursor->pin != nullptr) {
      cursor_pin = req.cursor->pin;
    } else if (std::optional<Pin> p =
                   pin(Point{PointTag::active, {req.cursor->x, req.cursor->y}})) {
      auto tracked = trackPin(*p);
      if (!tracked) {
        untrackOwn();
        return fail(tracked.error());
      }
      cursor_pin = *tracked;
      own_cursor = true;
    }
    if (cursor_pin != nullptr) {
      // Both figures describe the old layout, so they are taken before any pin moves. With 24 rows
      // and the cursor at y 20, `remaining` is 3.
      wrapped_before = wrappedAbove(*this, *cursor_pin);
      remaining = satSub(rows, static_cast<uint64_t>(req.cursor->y) + 1);
    }
  }

  // Every tracked pin as it was, for putting the list back on failure.
  datastruct::ArrayList<Pin> saved(pool.alloc);
  if (auto r = saved.resize(tracked_pins.size()); !r) {
    untrackOwn();
    return fail(r.error());
  }
  // Taken after this function's own pins are tracked, so that indexes match tracked_pins at
  // rollback. The set of tracked pins must not change in between.
  for (size_t i = 0; i < tracked_pins.size(); i++) saved[i] = *tracked_pins[i];

  // Step 2 and the first destination page.
  cols = new_cols;
  const page::Page& fp = first->restore();
  const page::Capacity first_cap =
      capacityForCols(fp.capacity, new_cols, std::min(fp.capacity.rows, fp.size.rows));

  // Made before `first` and `last` are switched over: it must start and end in the old chain,
  // which it then follows through the nodes' own links.
  RowIterator it = rowIterator(Direction::down);
  Node* const src_first = first;
  Node* const src_last = last;
  const uint64_t src_bytes = page_bytes;
  const uint64_t src_rows = total_rows;
  const Viewport src_viewport = viewport;
  const std::optional<uint64_t> src_viewport_offset = viewport_offset;
  // From here on the counter covers the new pages alone; the old figure comes back on failure.
  page_bytes = 0;
  auto dst = createPage(first_cap);
  if (!dst) {
    page_bytes = src_bytes;
    cols = old_cols;
    untrackOwn();
    return fail(dst.error());
  }
  (*dst)->page.size.rows = 1;
  first = last = *dst;

  auto rollback = [&](Error e) -> Result<void> {
    // The new pages are destroyed first and the saved counters written after, so that whatever the
    // destruction does to the counters is overwritten. Own pins are untracked last, since the
    // restore goes by index.
    for (Node* n = first; n != nullptr;) {
      Node* next = n->next;
      destroyNode(n);
      n = next;
    }
    first = src_first;
    last = src_last;
    page_bytes = src_bytes;
    total_rows = src_rows;
    viewport = src_viewport;
    viewport_offset = src_viewport_offset;
    cols = old_cols;
    for (size_t i = 0; i < tracked_pins.size(); i++) *tracked_pins[i] = saved[i];
    untrackOwn();
    return fail(e);
  };

  Reflow reflow(*this, new_cols, cursor_pin);
  reflow.c = ReflowCursor::init(*dst);
  while (std::optional<Pin> src = it.next()) {
    if (auto r = reflow.row(*src); !r) return rollback(r.error());
  }

  // Step 9: finish.
  total_rows = reflow.c.rows_written;
  while (total_rows < rows) {
    if (auto r = grow(); !r) return rollback(r.error());
  }
  if (viewport == Viewport::pin && pinIsActive(*viewport_pin)) viewport = Viewport::active;
  if (!req.anchor_cursor) {
    if (std::optional<Point> pt = pointFromPin(PointTag::active, *old_top)) {
      // If the old top now stands at active row 3, three more rows at the bottom bring it back to
      // row 0.
      for (uint32_t i = 0; i < pt->coord.y; i++) {
        if (auto r = grow(); !r) return rollback(r.error());
      }
    }
  } else if (cursor_pin != nullptr) {
    if (std::optional<Point> pt = pointFromPin(PointTag::active, *cursor_pin)) {
      const uint64_t wrapped_after = wrappedAbove(*this, *cursor_pin);
      const uint64_t added = satSub(wrapped_after, wrapped_before);
      const uint64_t below = satSub(rows, static_cast<uint64_t>(pt->coord.y) + 1);
      // Keeps the space below the cursor, less what new wrapping used up. With `remaining` 3, one
      // more wrapped row and the cursor now at y 22 of 24, `below` is 1 and one row is added.
      const uint64_t grows = satSub(satSub(remaining, added), below);
      for (uint64_t i = 0; i < grows; i++) {
        if (auto r = grow(); !r) return rollback(r.error());
      }
    }
  }

  // Nothing after this point returns an error, so the old pages are no longer needed for a
  // rollback.
  for (Node* n = src_first; n != nullptr;) {
    Node* next = n->next;
    destroyNodeExt(n, nullptr);
    n = next;
  }
  if (spare != nullptr) {
    destroyNode(spare);
    spare = nullptr;
  }
  // The pins were needed up to the growth step above; a cursor pin passed in by the caller stays
  // tracked.
  untrackOwn();
  return {};
}

}  // namespace brivant::terminal
