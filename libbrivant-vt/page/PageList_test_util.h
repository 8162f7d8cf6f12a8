// Test helpers for page lists: a fixture with failing allocators, an invariant check after every
// operation, and plain text in and out of rows.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/FailingAllocator_test_util.h"
#include "page/PageList.h"

namespace brivant::terminal::testing_util {

using Pin = PageList::Pin;
using Node = PageList::Node;

#define EXPECT_VALID(list)                                  \
  do {                                                      \
    const char* brivant_verify_ = (list).verify();          \
    EXPECT_EQ(brivant_verify_, nullptr) << brivant_verify_; \
  } while (0)

struct PageListTest : ::testing::Test {
  lib::FailingAllocator general;
  lib::FailingAllocator pages;

  PageList make(uint16_t cols, uint16_t rows, std::optional<uint64_t> max_bytes = std::nullopt,
                std::optional<uint64_t> max_rows = std::nullopt) {
    auto r =
        PageList::init(general.allocator(), pages.allocator(), cols, rows, max_bytes, max_rows);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

inline size_t nodeCount(const PageList& l) {
  size_t n = 0;
  for (const Node* node = l.first; node != nullptr; node = node->next) n++;
  return n;
}

inline Node* nthNode(const PageList& l, size_t i) {
  Node* n = l.first;
  while (i-- > 0) n = n->next;
  return n;
}

// Writes ASCII text into the row at a pin, starting at column 0.
inline void writeRow(Pin p, std::string_view text) {
  page::Page& page = p.node->restore();
  page::Row* row = page.getRow(p.y);
  page::Cell* cells = row->cells().ptr(page.base());
  for (size_t i = 0; i < text.size() && i < page.size.cols; i++) {
    cells[i] = page::Cell::init(static_cast<uint8_t>(text[i]));
  }
}

// The row's text with trailing blanks dropped (a blank cell reads as a space).
inline std::string rowText(Pin p) {
  page::Page& page = p.node->restore();
  const page::Row* row = page.getRow(p.y);
  const page::Cell* cells = row->cells().ptr(page.base());
  std::string s;
  for (size_t i = 0; i < page.size.cols; i++) {
    const uint32_t cp = cells[i].hasText() ? cells[i].codepoint() : ' ';
    s.push_back(cp < 128 ? static_cast<char>(cp) : '?');
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every row of the list, top to bottom.
inline std::vector<std::string> screenText(const PageList& l) {
  std::vector<std::string> out;
  auto it = l.rowIterator(PageList::Direction::down);
  while (auto p = it.next()) out.push_back(rowText(*p));
  return out;
}

inline uint32_t absRow(const PageList& l, Pin p) {
  auto pt = l.pointFromPin(PointTag::screen, p);
  EXPECT_TRUE(pt.has_value());
  return pt ? pt->coord.y : UINT32_MAX;
}

inline Pin pinAt(const PageList& l, PointTag tag, uint16_t x, uint32_t y) {
  auto p = l.pin(Point{tag, {x, y}});
  EXPECT_TRUE(p.has_value()) << "no pin at " << x << "," << y;
  return *p;
}

// --- Rich content -----------------------------------------------------------------------

// One cell of text as a reader sees it: a codepoint (0: blank), double width, extra grapheme
// codepoints, a style (named by its 24-bit foreground colour, 0: default) and a link URI.
struct LCell {
  LCell() = default;
  LCell(uint32_t cp_, bool wide_ = false, std::vector<uint32_t> graphemes_ = {},
        uint32_t style_ = 0, std::string uri_ = {})
      : cp(cp_),
        wide(wide_),
        graphemes(std::move(graphemes_)),
        style(style_),
        uri(std::move(uri_)) {}

  uint32_t cp = 0;
  bool wide = false;
  std::vector<uint32_t> graphemes;
  uint32_t style = 0;
  std::string uri;

  bool operator==(const LCell&) const = default;
  bool empty() const { return cp == 0 && !wide; }
};

inline std::ostream& operator<<(std::ostream& os, const LCell& c) {
  os << "{" << c.cp;
  if (c.wide) os << " wide";
  if (!c.graphemes.empty()) os << " +" << c.graphemes.size();
  if (c.style != 0) os << " s" << c.style;
  if (!c.uri.empty()) os << " " << c.uri;
  return os << "}";
}

// Runs `op` on the pin's page; when it reports a full container, grows the page in that
// dimension and tries again. The pin follows its node.
template <class Op>
void withRoom(PageList& l, Pin& p, Op op) {
  for (int i = 0; i < 40; i++) {
    std::optional<PageList::IncreaseCapacity> dim;
    const Error e = op(p.node->restore());
    if (e == Error::InvalidValue) return;  // success marker
    switch (e) {
      case Error::StyleSetOutOfMemory:
        dim = PageList::IncreaseCapacity::styles;
        break;
      case Error::GraphemeAllocOutOfMemory:
        dim = PageList::IncreaseCapacity::grapheme_bytes;
        break;
      case Error::HyperlinkSetOutOfMemory:
        dim = PageList::IncreaseCapacity::hyperlink_bytes;
        break;
      case Error::StringAllocOutOfMemory:
        dim = PageList::IncreaseCapacity::string_bytes;
        break;
      default:
        break;  // a fresh layout
    }
    Pin* tracked = *l.trackPin(p);
    auto grown = l.increaseCapacity(p.node, dim);
    p = *tracked;
    l.untrackPin(tracked);
    ASSERT_TRUE(grown.has_value()) << errorName(grown.error());
  }
  FAIL() << "no room after 40 capacity increases";
}

inline uint32_t uriNumber(const std::string& uri) {
  return static_cast<uint32_t>(std::hash<std::string>{}(uri));
}

// Writes one cell (and the spacer tail of a wide one) at the pin.
inline void writeCell(PageList& l, Pin& p, const LCell& c) {
  {
    page::Page& pg = p.node->restore();
    page::Cell* cell = p.cell();
    *cell = page::Cell::init(c.cp);
    if (c.wide) {
      cell->set_wide(page::Wide::wide);
      page::Cell* tail = cell + 1;
      *tail = page::Cell{};
      tail->set_wide(page::Wide::spacer_tail);
    }
    (void)pg;
  }
  for (uint32_t g : c.graphemes) {
    withRoom(l, p, [&](page::Page& pg) {
      auto r = pg.appendGrapheme(p.row(), p.cell(), g);
      return r ? Error::InvalidValue : Error::GraphemeAllocOutOfMemory;
    });
  }
  if (c.style != 0) {
    style::Style st;
    st.fg_color =
        style::Color::rgb({static_cast<uint8_t>(c.style), static_cast<uint8_t>(c.style >> 8),
                           static_cast<uint8_t>(c.style >> 16)});
    withRoom(l, p, [&](page::Page& pg) {
      auto id = pg.styles.add(pg.base(), st, pg.styleContext());
      if (!id)
        return id.error() == Error::OutOfMemory ? Error::StyleSetOutOfMemory
                                                : Error::StyleSetNeedsRehash;
      p.cell()->set_style_id(*id);
      p.row()->set_styled(true);
      if (c.wide) {
        pg.styles.use(pg.base(), *id);
        (p.cell() + 1)->set_style_id(*id);
      }
      return Error::InvalidValue;
    });
  }
  if (!c.uri.empty()) {
    withRoom(l, p, [&](page::Page& pg) {
      auto bytes = pg.string_alloc.alloc<uint8_t>(pg.base(), c.uri.size());
      if (!bytes) return Error::StringAllocOutOfMemory;
      std::memcpy(bytes->data(), c.uri.data(), c.uri.size());
      page::Offset<uint8_t>::Slice slice;
      slice.len = c.uri.size();
      slice.offset = size::getOffset(pg.base(), bytes->data());
      const auto entry = hyperlink::PageEntry::makeImplicit(uriNumber(c.uri), slice);
      auto id = pg.hyperlink_set.add(pg.base(), entry, pg.hyperlinkContext());
      if (!id) {
        entry.free(pg);
        return id.error() == Error::OutOfMemory ? Error::HyperlinkSetOutOfMemory
                                                : Error::HyperlinkSetNeedsRehash;
      }
      auto slot = pg.hyperlink_map.map(pg.base()).getOrPut(pg.cellOffset(p.cell()).offset);
      if (!slot) {
        pg.hyperlink_set.release(pg.base(), *id);
        return Error::HyperlinkSetOutOfMemory;
      }
      *slot->value_ptr = *id;
      p.cell()->set_hyperlink(true);
      p.row()->set_hyperlink(true);
      return Error::InvalidValue;
    });
  }
}

inline LCell readCell(Pin p) {
  page::Page& pg = p.node->restore();
  const page::Cell* cell = p.cell();
  LCell out;
  if (cell->hasText()) out.cp = cell->codepoint();
  out.wide = cell->wide() == page::Wide::wide;
  if (auto g = pg.lookupGrapheme(cell)) out.graphemes.assign(g->begin(), g->end());
  if (cell->style_id() != 0) {
    const style::Style st = pg.styles.get(pg.base(), cell->style_id());
    const color::RGB rgb = st.fg_color.rgbValue();
    out.style = uint32_t{rgb.r} | uint32_t{rgb.g} << 8 | uint32_t{rgb.b} << 16;
  }
  if (auto id = pg.lookupHyperlink(cell)) {
    const hyperlink::PageEntry& e = pg.hyperlink_set.get(pg.base(), *id);
    out.uri.assign(reinterpret_cast<const char*>(pg.base() + e.uri.offset.offset), e.uri.len);
  }
  return out;
}

// The list's logical lines: rows joined while soft-wrapped, spacers skipped, trailing empty
// cells of each line and empty lines at the end of the list dropped.
inline std::vector<std::vector<LCell>> logicalLines(const PageList& l) {
  std::vector<std::vector<LCell>> lines;
  std::vector<LCell> cur;
  bool open = false;
  auto it = l.rowIterator(PageList::Direction::down);
  while (auto r = it.next()) {
    page::Page& pg = r->node->restore();
    const page::Row* row = pg.getRow(r->y);
    for (uint16_t x = 0; x < pg.size.cols; x++) {
      const page::Wide w = (row->cells().ptr(pg.base()) + x)->wide();
      if (w == page::Wide::spacer_head || w == page::Wide::spacer_tail) continue;
      cur.push_back(readCell(Pin{r->node, r->y, x}));
    }
    open = row->wrap();
    if (!open) {
      while (!cur.empty() && cur.back().empty()) cur.pop_back();
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (open) {
    while (!cur.empty() && cur.back().empty()) cur.pop_back();
    lines.push_back(std::move(cur));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Lays logical lines out at the list's width from the top of the list (growing it as needed):
// soft wraps, wide characters moved to the next row behind a spacer head.
inline void layLines(PageList& l, const std::vector<std::vector<LCell>>& lines) {
  const uint16_t cols = l.cols;
  uint32_t y = 0;
  auto rowPin = [&](uint32_t row) {
    while (l.total_rows <= row) EXPECT_TRUE(l.grow().has_value());
    return pinAt(l, PointTag::screen, 0, row);
  };
  for (const auto& line : lines) {
    uint16_t x = 0;
    Pin p = rowPin(y);
    for (const LCell& c : line) {
      const uint16_t w = c.wide ? 2 : 1;
      if (x + w > cols) {
        if (c.wide && x + 1 == cols) {
          Pin h = p;
          h.x = x;
          h.cell()->set_wide(page::Wide::spacer_head);
        }
        p.row()->set_wrap(true);
        y++;
        p = rowPin(y);
        p.row()->set_wrap_continuation(true);
        x = 0;
      }
      Pin at = p;
      at.x = x;
      writeCell(l, at, c);
      p.node = at.node;
      x = static_cast<uint16_t>(x + w);
    }
    y++;
  }
}

}  // namespace brivant::terminal::testing_util
