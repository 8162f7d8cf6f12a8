// Drives two pages through random cell writes, styles, graphemes, hyperlinks, row copies
// (between and within pages) and cell moves, checking every page invariant after each step, and
// at the end that zeroing what each page wrote leaves its whole buffer zero.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "page/page.h"
#include "page/page_test_util.h"

namespace {

using namespace brivant::terminal::page;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

void check(const Page& page) {
  if (const char* e = page.verify()) {
    std::fprintf(stderr, "page invariant broken: %s\n", e);
    std::abort();
  }
}

// Releases what a cell holds so it can be overwritten.
void clearCell(Page& p, Cell* c) {
  if (c->hasGrapheme()) p.clearGrapheme(c);
  if (c->hyperlink()) p.clearHyperlink(c);
  if (c->hasStyling()) p.styles.release(p.base(), c->style_id());
  *c = Cell{};
}

Capacity capacityFrom(Input& in) {
  Capacity c;
  c.cols = static_cast<CellCountInt>(1 + in.byte() % 24);
  c.rows = static_cast<CellCountInt>(1 + in.byte() % 8);
  c.styles = static_cast<uint16_t>(in.byte() % 40);
  c.grapheme_bytes = static_cast<uint32_t>(in.byte() % 4) * 512;
  c.string_bytes = 2048;
  c.hyperlink_bytes = static_cast<uint16_t>(in.byte() % 5 * 48);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  test::TestPage a(capacityFrom(in));
  test::TestPage b(capacityFrom(in));
  Page* pages[2] = {&a.page, &b.page};
  while (in.n > 0) {
    const uint8_t op = in.byte();
    Page& p = *pages[op >> 7];
    Page& other = *pages[(op >> 7) ^ 1];
    const size_t y = in.byte() % p.size.rows;
    const size_t x = in.byte() % p.size.cols;
    auto rc = p.getRowAndCell(x, y);
    switch (op % 7) {
      case 0:
        clearCell(p, rc.cell);
        *rc.cell = Cell::init(in.byte() % 4 == 0 ? kitty_placeholder : 'a' + in.byte() % 26);
        break;
      case 1:
        if (rc.cell->hasStyling()) break;
        if (auto id = p.styles.add(p.base(), test::styleN(in.byte() % 50), {})) {
          rc.cell->set_style_id(*id);
          rc.row->set_styled(true);
        }
        break;
      case 2:
        if (rc.cell->codepoint() == 0 ||
            rc.cell->content_tag() > ContentTag::codepoint_with_grapheme)
          break;
        (void)p.appendGrapheme(rc.row, rc.cell, 0x300 + in.byte());
        break;
      case 3: {
        if (rc.cell->hyperlink()) break;
        const uint8_t k = in.byte() % 6;
        auto entry = test::makeEntry(p, "https://h/" + std::to_string(k), k % 2 ? "n" : "", k);
        if (!entry) break;
        auto id = p.hyperlink_set.add(p.base(), *entry, p.hyperlinkContext());
        if (!id) {
          entry->free(p);
          break;
        }
        auto gop = p.hyperlink_map.map(p.base()).getOrPut(p.cellOffset(rc.cell).offset);
        if (!gop) {
          p.hyperlink_set.release(p.base(), *id);
          break;
        }
        *gop->value_ptr = *id;
        rc.cell->set_hyperlink(true);
        rc.row->set_hyperlink(true);
        break;
      }
      case 4: {
        // Copy a row of the other page (or this one) into row y of this page.
        Page& src = in.byte() % 2 ? other : p;
        const size_t sy = in.byte() % src.size.rows;
        const size_t x_end = x + in.byte() % 30;
        (void)p.clonePartialRowFrom(src, rc.row, src.getRow(sy), x, x_end);
        check(src);
        break;
      }
      case 5: {
        const size_t dy = in.byte() % p.size.rows;
        if (dy == y) break;
        const size_t max = p.size.cols - x;
        const size_t count = 1 + in.byte() % max;
        const size_t dx = in.byte() % (p.size.cols - count + 1);
        p.moveCells(rc.row, x, p.getRow(dy), dx, count);
        break;
      }
      default: {
        const size_t y_end = y + 1 + in.byte() % (p.size.rows - y);
        const Capacity cap = p.exactRowCapacity(y, y_end);
        test::TestPage fresh(cap);
        for (size_t r = y; r < y_end; r++)
          (void)fresh->clonePartialRowFrom(p, fresh->getRow(r - y), p.getRow(r), 0, p.size.cols);
        check(fresh.page);
        break;
      }
    }
    check(p);
  }
  // What the pages wrote is zeroed for a new page: the whole buffer then reads as zero.
  for (test::TestPage* t : {&a, &b}) {
    t->page.zeroWritten();
    for (size_t i = 0; i < t->len; i++) {
      if (t->buf.get()[i] != 0) {
        std::fprintf(stderr, "byte %zu left after zeroing what the page wrote\n", i);
        std::abort();
      }
    }
  }
  return 0;
}
