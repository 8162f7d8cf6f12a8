// Resizing: the entry point that picks reflow or not, and resizing without reflow (cutting or
// widening rows in place, trimming or adding rows at the bottom).
#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "lib/panic.h"
#include "page/PageList.h"

namespace brivant::terminal {

namespace {

constexpr auto kLog = log::scoped("page_list");

using Pin = PageList::Pin;
using Node = PageList::Node;

bool rowHasText(const page::Page& page, const page::Row* row) {
  const page::Cell* cells = row->cells().ptr(page.base());
  for (size_t x = 0; x < page.size.cols; x++) {
    if (cells[x].hasText()) return true;
  }
  return false;
}

// Clears cells [from, to) of a row with their managed memory, then the row flags that no cell
// before `from` still needs.
void cutRow(page::Page& page, page::Row* row, size_t from, size_t to) {
  page::Cell* cells = row->cells().ptr(page.base());
  if (row->managedMemory()) {
    for (size_t x = from; x < to; x++) {
      page::Cell& c = cells[x];
      if (c.hasGrapheme()) page.clearGrapheme(&c);
      if (c.hyperlink()) page.clearHyperlink(&c);
      if (c.style_id() != style::default_id) page.styles.release(page.base(), c.style_id());
    }
    bool grapheme = false, hyperlink = false, styled = false;
    for (size_t x = 0; x < from; x++) {
      grapheme |= cells[x].hasGrapheme();
      hyperlink |= cells[x].hyperlink();
      styled |= cells[x].style_id() != style::default_id;
    }
    row->set_grapheme(row->grapheme() && grapheme);
    row->set_hyperlink(row->hyperlink() && hyperlink);
    row->set_styled(row->styled() && styled);
  }
  if (from == 0) row->set_kitty_virtual_placeholder(false);
  std::memset(static_cast<void*>(cells + from), 0, (to - from) * sizeof(page::Cell));
}

}  // namespace

Result<void> PageList::resize(const ResizeRequest& req) {
  bumpGeneration();
  if (req.cols.value_or(cols) != cols || req.rows.value_or(rows) != rows) resizes++;
  BRIVANT_ASSERT(!req.cols || *req.cols != 0);
  BRIVANT_ASSERT(!req.rows || *req.rows != 0);
  viewport_offset.reset();
  // While the viewport follows the output its pin means nothing, but wherever it was left (by a
  // restore, or a scroll back and down again) it would count as content: reflow would keep a
  // blank row for it and trimming would stop at it. It waits on the cursor, which keeps its row
  // anyway; the next scroll back places it again.
  if (viewport != Viewport::pin && viewport_pin != nullptr && req.cursor && req.cursor->pin &&
      !req.cursor->pin->garbage) {
    *viewport_pin = *req.cursor->pin;
  }

  if (!req.reflow) {
    BRIVANT_TRY(resizeWithoutReflow(req));
    enforceLimitsAfterResize();
    return {};
  }

  const Limits saved = limits;
  limits.resize(req.cols.value_or(cols), req.rows.value_or(rows));
  Result<void> r;
  if (req.cols && *req.cols < cols) {
    ResizeRequest rows_first = req;
    rows_first.cols = cols;
    r = resizeWithoutReflow(rows_first);
    if (r) r = resizeCols(*req.cols, req);
  } else if (req.cols && *req.cols > cols) {
    r = resizeCols(*req.cols, req);
    if (r) r = resizeWithoutReflow(req);
  } else {
    r = resizeWithoutReflow(req);
  }
  if (!r) {
    limits = saved;
    return r;
  }
  if (viewport == Viewport::pin && pinIsActive(*viewport_pin)) viewport = Viewport::active;
  enforceLimitsAfterResize();
  return {};
}

void PageList::enforceLimitsAfterResize() {
  limits.enforce(*this, Limits::Mode::rows);
  // Wider rows take bigger pages: the history can now be over the byte limit, which new pages
  // only recycle and never bring back under. Pruned here, the list stays within its budget and
  // holds the same history a snapshot of it restores.
  limits.enforce(*this, Limits::Mode::bytes);
}

Result<void> PageList::resizeWithoutReflow(const ResizeRequest& req) {
  const Limits saved = limits;
  if (!req.reflow) limits.resize(req.cols.value_or(cols), req.rows.value_or(rows));
  auto failWith = [&](Error e) -> Result<void> {
    limits = saved;
    return fail(e);
  };

  if (req.cols && *req.cols != cols) {
    const uint16_t old_cols = cols;
    const uint16_t new_cols = *req.cols;
    if (new_cols < old_cols) {
      for (Node* node = first; node != nullptr; node = node->next) {
        page::Page& page = node->restore();
        for (uint16_t y = 0; y < page.size.rows; y++) {
          page::Row* row = page.getRow(y);
          const page::Cell* cells = row->cells().ptr(page.base());
          // A wide character whose tail would be cut goes too.
          const size_t cut =
              cells[new_cols - 1].wide() == page::Wide::wide ? new_cols - 1u : new_cols;
          cutRow(page, row, cut, page.size.cols);
        }
        page.size.cols = new_cols;
      }
      for (Pin* p : tracked_pins) {
        if (p->x >= new_cols) p->x = static_cast<uint16_t>(new_cols - 1);
      }
      cols = new_cols;
    } else if (auto r = widenWithoutReflow(new_cols); !r) {
      return failWith(r.error());
    }
  }

  if (req.rows && *req.rows != rows) {
    const uint16_t old_rows = rows;
    const uint16_t new_rows = *req.rows;
    if (new_rows < old_rows) {
      uint64_t removed = 0;
      Node* node = last;
      bool restamped = false;
      while (removed < static_cast<uint64_t>(old_rows - new_rows)) {
        page::Page& page = node->restore();
        const uint16_t y = static_cast<uint16_t>(page.size.rows - 1);
        page::Row* row = page.getRow(y);
        if (rowHasText(page, row)) break;
        bool pinned = false;
        for (const Pin* p : tracked_pins) pinned |= p->node == node && p->y == y;
        if (pinned) break;
        // The row above now ends its line: a wrap left on it would join the next row written.
        if (row->wrap_continuation()) {
          if (y > 0) {
            page.getRow(y - 1)->set_wrap(false);
          } else if (node->prev) {
            page::Page& above = node->prev->restore();
            above.getRow(above.size.rows - 1)->set_wrap(false);
          }
        }
        clearRow(page, row);
        if (!restamped && page.size.rows >= 2) {
          node->serial = serial_next++;
          restamped = true;
        }
        page.size.rows--;
        removed++;
        if (page.size.rows == 0) {
          Node* prev = node->prev;
          erasePage(node);
          node = prev;
          restamped = false;
        }
      }
      total_rows -= removed;
      rows = new_rows;
    } else {
      const bool keep_history = !req.anchor_cursor || (req.cursor && req.cursor->y + 1 < old_rows);
      rows = new_rows;
      const uint64_t grows = keep_history            ? new_rows - old_rows
                             : total_rows < new_rows ? new_rows - total_rows
                                                     : 0;
      for (uint64_t i = 0; i < grows; i++) {
        if (auto r = grow(); !r) {
          // The rows added so far stay as history; the active area keeps its old height so
          // that the list stays whole.
          if (total_rows < rows) rows = old_rows;
          return failWith(r.error());
        }
      }
      if (!keep_history && viewport == Viewport::pin && pinIsActive(*viewport_pin)) {
        viewport = Viewport::active;
      }
    }
  }
  return {};
}

Result<void> PageList::widenWithoutReflow(uint16_t new_cols) {
  const uint16_t old_cols = cols;
  // The rows (counted from the top of the list) whose old last cell is a spacer head, in the
  // pages rebuilt so far: a rebuilt row's spacer head becomes a narrow blank, and rebuilding
  // keeps the rows in order.
  datastruct::ArrayList<uint64_t> heads(pool.alloc);
  // On failure every page already handled goes back to the old width: all their cells lie
  // within it, and their capacity is at least that wide. Rebuilt rows get their spacer heads
  // back.
  auto rollback = [&](Node* upto) {
    size_t k = 0;
    uint64_t top = 0;
    for (Node* n = first; n != upto; n = n->next) {
      page::Page& p = n->page;
      p.size.cols = old_cols;
      for (; k < heads.size() && heads[k] < top + p.size.rows; k++) {
        const page::Row* row = p.getRow(static_cast<uint16_t>(heads[k] - top));
        row->cells().ptr(p.base())[old_cols - 1].set_wide(page::Wide::spacer_head);
      }
      top += p.size.rows;
    }
  };

  Node* node = first;
  uint64_t top = 0;
  while (node != nullptr) {
    Node* const next = node->next;
    page::Page& page = node->restore();
    const uint64_t page_rows = page.size.rows;
    bool rebuild = page.capacity.cols < new_cols;
    const size_t heads_before = heads.size();
    for (uint16_t y = 0; y < page.size.rows; y++) {
      const page::Row* row = page.getRow(y);
      if (row->cells().ptr(page.base())[old_cols - 1].wide() != page::Wide::spacer_head) continue;
      rebuild = true;
      if (auto r = heads.append(top + y); !r) {
        heads.shrinkRetainingCapacity(heads_before);
        rollback(node);
        return fail(Error::OutOfMemory);
      }
    }
    if (!rebuild) {
      page.size.cols = new_cols;
      node = next;
      top += page_rows;
      continue;
    }
    if (auto r = rebuildWide(node, new_cols); !r) {
      heads.shrinkRetainingCapacity(heads_before);
      rollback(node);
      return r;
    }
    node = next;
    top += page_rows;
  }
  cols = new_cols;
  return {};
}

Result<void> PageList::rebuildWide(Node* src_node, uint16_t new_cols) {
  const page::Page& src = src_node->restore();
  const page::Capacity cap =
      capacityForCols(src.capacity, new_cols, std::min(src.capacity.rows, src.size.rows));

  // Where each source row went; pins follow only once every row is copied.
  datastruct::ArrayList<Pin> dest(pool.alloc);
  BRIVANT_TRY(dest.resize(src.size.rows));

  Node* const before = src_node->prev;
  const uint16_t before_rows = before != nullptr ? before->page.size.rows : 0;
  auto undo = [&]() {
    while (src_node->prev != before) {
      Node* n = src_node->prev;
      unlink(n);
      destroyNode(n);
    }
    if (before != nullptr) {
      page::Page& p = before->page;
      for (uint16_t y = before_rows; y < p.size.rows; y++) clearRow(p, p.getRow(y));
      p.size.rows = before_rows;
    }
  };
  auto copyRow = [&](page::Page& dst, uint16_t dy, uint16_t sy) -> Result<void> {
    const page::Row* src_row = src.getRow(sy);
    page::Row* dst_row = dst.getRow(dy);
    BRIVANT_TRY(dst.clonePartialRowFrom(src, dst_row, src_row, 0, dst.size.cols));
    // The copy keeps a wider destination's wrap flags; the row's own belong here.
    dst_row->set_wrap(src_row->wrap());
    dst_row->set_wrap_continuation(src_row->wrap_continuation());
    return {};
  };

  uint16_t sy = 0;
  if (before != nullptr) {
    page::Page& p = before->restore();
    while (sy < src.size.rows && p.size.rows < p.capacity.rows) {
      const uint16_t dy = p.size.rows;
      p.size.rows++;
      if (!copyRow(p, dy, sy)) {
        clearRow(p, p.getRow(dy));
        p.size.rows--;
        break;
      }
      dest[sy] = Pin{before, dy, 0, false};
      sy++;
    }
  }

  Node* cur = nullptr;
  while (sy < src.size.rows) {
    if (cur == nullptr || cur->page.size.rows == cur->page.capacity.rows) {
      auto created = createPage(cap);
      if (!created) {
        undo();
        return fail(created.error());
      }
      cur = *created;
      cur->page.size.rows = 0;
      insertBefore(src_node, cur);
    }
    page::Page& p = cur->page;
    const uint16_t dy = p.size.rows;
    p.size.rows++;
    auto r = copyRow(p, dy, sy);
    if (!r) {
      if (dy > 0) {
        kLog.warn("unexpected cloneRowFrom failure during resizeWithoutReflowGrowCols: ",
                  r.error());
        clearRow(p, p.getRow(dy));
        p.size.rows--;
        cur = nullptr;  // again at the start of a fresh page
        continue;
      }
      // Not even an empty page of the copy capacity takes the row: grow that page until it
      // does rather than making new pages without end.
      auto grown = cloneRowGrowCapacity(cur, 0, src, src.getRow(sy));
      if (!grown) {
        undo();
        return fail(grown.error());
      }
      cur = *grown;
      page::Row* row = cur->page.getRow(0);
      row->set_wrap(src.getRow(sy)->wrap());
      row->set_wrap_continuation(src.getRow(sy)->wrap_continuation());
    }
    dest[sy] = Pin{cur, dy, 0, false};
    sy++;
  }

  for (Pin* p : tracked_pins) {
    if (p->node != src_node) continue;
    const Pin d = dest[p->y];
    p->node = d.node;
    p->y = d.y;
  }
  unlink(src_node);
  destroyNode(src_node);
  return {};
}

}  // namespace brivant::terminal
