// Test helpers for screens and terminals: construction, text dumps, the invariant checker run
// after operations (cursor pin, cached row and cell agree; reference counts recounted from the
// cells match the sets), and the exact comparison of two terminals' stored rows. Header only;
// used by the screen, terminal and handler tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/utf8.h"
#include "screen/Terminal.h"

namespace brivant::terminal::testing {

// The UTF-8 of one code point.
inline std::string utf8(uint32_t cp) {
  std::string s;
  lib::utf8::append(s, cp);
  return s;
}

inline std::vector<uint32_t> decode(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b >> 5) == 6) {
      cp = b & 0x1F;
      n = 2;
    } else if ((b >> 4) == 14) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A terminal for one test; freed at the end.
struct TestTerminal {
  explicit TestTerminal(uint16_t cols, uint16_t rows, TerminalOptions opts = {}) {
    opts.cols = cols;
    opts.rows = rows;
    auto t = Terminal::create(lib::TinyIo::io(), Allocator::c(), opts);
    EXPECT_TRUE(t.has_value());
    term = *t;
  }
  TestTerminal(Allocator alloc, uint16_t cols, uint16_t rows, TerminalOptions opts = {}) {
    opts.cols = cols;
    opts.rows = rows;
    auto t = Terminal::create(lib::TinyIo::io(), alloc, opts);
    if (t) term = *t;
  }
  ~TestTerminal() { Terminal::destroy(term); }
  TestTerminal(const TestTerminal&) = delete;
  TestTerminal& operator=(const TestTerminal&) = delete;

  Terminal* operator->() { return term; }
  Terminal& operator*() { return *term; }
  Screen& screen() { return term->screen(); }

  void print(std::string_view text) {
    for (uint32_t cp : decode(text)) {
      if (cp == '\n') {
        ASSERT_TRUE(term->index());
        term->screen().cursorHorizontalAbsolute(0);
        term->screen().cursor.pending_wrap = false;
      } else {
        ASSERT_TRUE(term->print(cp));
      }
    }
  }
  void printSlice(std::string_view text) {
    const auto cps = decode(text);
    ASSERT_TRUE(term->printSlice(cps));
  }

  Terminal* term = nullptr;
};

// The text of one row of a page (extra grapheme codepoints included), right-trimmed.
inline std::string rowText(page::Page& page, const page::Row* row) {
  std::string out;
  size_t pending_blanks = 0;
  for (const page::Cell& c : page.getCells(row)) {
    if (c.wide() == page::Wide::spacer_tail || c.wide() == page::Wide::spacer_head) continue;
    if (!c.hasText()) {
      pending_blanks++;
      continue;
    }
    out.append(pending_blanks, ' ');
    pending_blanks = 0;
    lib::utf8::append(out, c.codepoint());
    if (auto extra = page.lookupGrapheme(&c)) {
      for (uint32_t e : *extra) lib::utf8::append(out, e);
    }
  }
  return out;
}

// Active row y of the terminal's active screen.
inline std::string activeRow(Terminal& t, uint16_t y) {
  Screen& s = t.screen();
  auto p = s.page_list.pin(Point{PointTag::active, {0, y}});
  EXPECT_TRUE(p.has_value());
  page::Page& page = Screen::pageOf(p->node);
  return rowText(page, page.getRow(p->y));
}

// The active area, one line per row, trailing blank rows dropped.
inline std::string activeText(Terminal& t) {
  std::vector<std::string> lines;
  for (uint16_t y = 0; y < t.rows; y++) lines.push_back(activeRow(t, y));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

inline page::Cell cellAt(Terminal& t, uint16_t x, uint16_t y) {
  Screen& s = t.screen();
  auto p = s.page_list.pin(Point{PointTag::active, {x, y}});
  return *Screen::pageOf(p->node).getRowAndCell(x, p->y).cell;
}
inline page::Row rowAt(Terminal& t, uint16_t y) {
  Screen& s = t.screen();
  auto p = s.page_list.pin(Point{PointTag::active, {0, y}});
  return *Screen::pageOf(p->node).getRow(p->y);
}

// Every invariant of a screen: the page list's and each page's own, the cursor's pin, row and
// cell agreement, and style and hyperlink reference counts recounted from the cells.
inline void checkScreen(Screen& s) {
  if (const char* err = s.page_list.verify()) FAIL() << "page list: " << err;
  const Screen::Cursor& c = s.cursor;
  ASSERT_NE(c.page_pin, nullptr);
  ASSERT_FALSE(c.page_pin->garbage);
  const auto point = s.page_list.pointFromPin(PointTag::active, *c.page_pin);
  ASSERT_TRUE(point.has_value()) << "cursor pin outside the active area";
  EXPECT_EQ(point->coord.y, c.y);
  EXPECT_EQ(c.page_pin->x, c.x);
  EXPECT_LT(c.x, s.cols());
  EXPECT_LT(c.y, s.rows());
  page::Page& cp = Screen::pageOf(c.page_pin->node);
  EXPECT_EQ(c.page_row, cp.getRow(c.page_pin->y));
  EXPECT_EQ(c.page_cell, &cp.getCells(c.page_row)[c.x]);
  EXPECT_EQ(c.hyperlink_id == 0, c.hyperlink == nullptr);

  for (PageList::Node* n = s.page_list.first; n != nullptr; n = n->next) {
    page::Page& page = Screen::pageOf(n);
    if (const char* err = page.verify()) FAIL() << "page: " << err;
    std::map<uint16_t, uint64_t> styles, links;
    for (uint16_t y = 0; y < page.size.rows; y++) {
      const page::Row* row = page.getRow(y);
      const auto cells = page.getCells(row);
      // No writer leaves half of a wide character behind.
      for (size_t x = 0; x + 1 < cells.size(); x++) {
        if (cells[x].wide() == page::Wide::wide) {
          EXPECT_EQ(cells[x + 1].wide(), page::Wide::spacer_tail) << "wide cell without its tail";
        }
      }
      for (const page::Cell& cell : cells) {
        if (cell.hasStyling()) {
          styles[cell.style_id()]++;
          EXPECT_TRUE(row->styled()) << "styled cell in a row without the flag";
        }
        EXPECT_TRUE(!cell.hasGrapheme() || row->grapheme());
        EXPECT_TRUE(!cell.hyperlink() || row->hyperlink());
      }
    }
    page.hyperlink_map.map(page.base()).forEach([&](uint32_t, uint16_t id) { links[id]++; });
    if (n == c.page_pin->node) {
      if (c.style_id != 0) styles[c.style_id]++;
      if (c.hyperlink_id != 0) links[c.hyperlink_id]++;
    }
    for (auto [id, count] : styles) {
      EXPECT_EQ(page.styles.refCount(page.base(), id), count) << "style id " << id;
    }
    EXPECT_EQ(page.styles.count(), styles.size()) << "living styles";
    for (auto [id, count] : links) {
      EXPECT_EQ(page.hyperlink_set.refCount(page.base(), id), count) << "hyperlink id " << id;
    }
    EXPECT_EQ(page.hyperlink_set.count(), links.size()) << "living hyperlinks";
  }
}

// Every stored row of two screens, scrollback included, compared exactly: each cell's bits
// with its style by value (ids may differ), its extra codepoints, each row's flags (the
// grapheme, styled and hyperlink hints aside, which only need to be sound), and the cursor.
inline void expectSameStoredRows(Terminal& a, Terminal& b) {
  Screen& sa = a.screen();
  Screen& sb = b.screen();
  ASSERT_EQ(sa.page_list.total_rows, sb.page_list.total_rows);
  ASSERT_EQ(sa.cursor.x, sb.cursor.x);
  ASSERT_EQ(sa.cursor.y, sb.cursor.y);
  ASSERT_EQ(sa.cursor.pending_wrap, sb.cursor.pending_wrap);
  ASSERT_EQ(a.previous_char, b.previous_char);
  constexpr uint64_t kStyleBits = uint64_t{0xFFFF} << 26;
  constexpr uint64_t kHintBits = uint64_t{0b111} << 34;
  for (uint32_t y = 0; y < sa.page_list.total_rows; y++) {
    const Point at{PointTag::screen, {0, y}};
    const auto pa = sa.page_list.pin(at), pb = sb.page_list.pin(at);
    ASSERT_TRUE(pa && pb);
    page::Page& ga = Screen::pageOf(pa->node);
    page::Page& gb = Screen::pageOf(pb->node);
    const page::Row* ra = ga.getRow(pa->y);
    const page::Row* rb = gb.getRow(pb->y);
    ASSERT_EQ((ra->bits >> 32) & ~(kHintBits >> 32), (rb->bits >> 32) & ~(kHintBits >> 32))
        << "row " << y;
    const std::span<page::Cell> ca = ga.getCells(ra), cb = gb.getCells(rb);
    for (size_t x = 0; x < ca.size(); x++) {
      ASSERT_EQ(ca[x].bits & ~kStyleBits, cb[x].bits & ~kStyleBits) << x << "," << y;
      style::Style st_a{}, st_b{};
      if (ca[x].hasStyling()) st_a = ga.styles.get(ga.base(), ca[x].style_id());
      if (cb[x].hasStyling()) st_b = gb.styles.get(gb.base(), cb[x].style_id());
      ASSERT_TRUE(st_a.eql(st_b)) << x << "," << y;
      const auto ea = ga.lookupGrapheme(&ca[x]), eb = gb.lookupGrapheme(&cb[x]);
      ASSERT_EQ(ea.has_value(), eb.has_value()) << x << "," << y;
      if (ea) {
        ASSERT_EQ(std::vector<uint32_t>(ea->begin(), ea->end()),
                  std::vector<uint32_t>(eb->begin(), eb->end()))
            << x << "," << y;
      }
    }
  }
}

inline void check(Terminal& t) {
  for (Screen* s : t.screens.screens) {
    if (s != nullptr) checkScreen(*s);
  }
}

}  // namespace brivant::terminal::testing
