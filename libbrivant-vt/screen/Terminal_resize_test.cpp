// Terminal resize: both screens, pixel sizes, tab stops, the cursor and the saved cursor.
#include <gtest/gtest.h>

#include <functional>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal {
namespace {

using modes::Mode;
using testing::TestTerminal;

TEST(TerminalResize, ZeroAndSameSize) {
  TestTerminal t(10, 5);
  EXPECT_EQ(t->resize(Allocator::c(), ResizeSize{std::nullopt, 0, 5}).error(), Error::InvalidValue);
  t->modes.set(Mode::synchronized_output, true);
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{ResizeSize::CellSize{8, 16}, 10, 5}));
  EXPECT_FALSE(t->modes.get(Mode::synchronized_output));
  EXPECT_EQ(t->width_px, 80u);
  EXPECT_EQ(t->height_px, 80u);
}

TEST(TerminalResize, SizeRegionTabsAndPixels) {
  TestTerminal t(10, 5);
  t->tabstops.set(3);
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{ResizeSize::CellSize{0xFFFFFFFF, 16}, 10, 8}));
  EXPECT_TRUE(t->tabstops.get(3));  // rows only: kept
  EXPECT_EQ(t->width_px, 0xFFFFFFFFu);
  EXPECT_EQ(t->rows, 8);
  EXPECT_EQ(t->scrolling_region.bottom, 7);
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, 20, 8}));
  EXPECT_FALSE(t->tabstops.get(3));  // new columns: every 8 again
  EXPECT_TRUE(t->tabstops.get(16));
  EXPECT_EQ(t->scrolling_region.right, 19);
  EXPECT_TRUE(t->status_flags & Terminal::kStatusRedraw);
  testing::check(*t);
}

TEST(TerminalResize, PendingWrapMovesOnWhenWider) {
  TestTerminal t(5, 3);
  t.print("abcde");
  ASSERT_TRUE(t.screen().cursor.pending_wrap);
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, 8, 3}));
  EXPECT_FALSE(t.screen().cursor.pending_wrap);
  EXPECT_EQ(t.screen().cursor.x, 5);
  t.print("f");
  EXPECT_EQ(testing::activeRow(*t, 0), "abcdef");
  testing::check(*t);
}

// A logical line that ends on a row with no text left (the cursor wrapped onto it, or its text
// was erased) still ends there: the next line stays a line of its own through later resizes.
TEST(TerminalResize, LinesStaySeparateAfterAContinuationRowWithNoText) {
  struct Case {
    const char* name;
    uint16_t cols, rows;
    std::function<void(TestTerminal&)> steps;
    const char* want;
  };
  const auto resize = [](TestTerminal& t, uint16_t cols, uint16_t rows) {
    ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, cols, rows}));
    testing::check(*t);
  };
  const Case cases[] = {
      {"prompt_narrowed_to_its_width", 20, 5,
       [&](TestTerminal& t) {
         t.print("user@host:~$ ");
         resize(t, 13, 5);
         t.print("\nuser@host:~$ ");
       },
       "user@host:~$ \nuser@host:~$ "},
      {"erased_continuation", 10, 4,
       [&](TestTerminal& t) {
         t.print("0123456789abc");
         t.screen().cursorHorizontalAbsolute(0);
         t->eraseLine(0, false);
         t.print("\nnext");
       },
       "0123456789\nnext"},
      {"continuation_cut_by_fewer_rows", 10, 4,
       [&](TestTerminal& t) {
         t.print("0123456789x");
         t.screen().cursorHorizontalAbsolute(0);
         t->eraseLine(0, false);
         t->cursorUp(1);
         resize(t, 10, 1);
         t.print("\nnext");
       },
       "0123456789\nnext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTerminal t(c.cols, c.rows);
    c.steps(t);
    resize(t, 20, 4);
    EXPECT_EQ(testing::activeText(*t), c.want);
  }
}

// Widening takes bigger pages for the same rows: the history is pruned back under the byte
// limit, with or without reflow, rather than staying over it while new pages recycle old ones.
TEST(TerminalResize, WideningKeepsTheHistoryWithinItsByteLimit) {
  for (const bool reflow : {true, false}) {
    SCOPED_TRACE(reflow ? "reflow" : "no reflow");
    TerminalOptions opts;
    opts.max_scrollback_bytes = 4 * page::std_size;
    TestTerminal t(80, 24, opts);
    t->modes.set(Mode::wraparound, reflow);
    for (int line = 0; line < 20000; line++) t.print(std::string(60, 'a' + line % 26) + "\n");
    PageList& list = t.screen().page_list;
    ASSERT_GE(list.page_bytes + page::std_size, list.limits.effectiveBytes());
    ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, 300, 24}));
    EXPECT_LE(list.page_bytes, list.limits.effectiveBytes());
    for (int line = 0; line < 2000; line++) t.print("b\n");
    EXPECT_LE(list.page_bytes, list.limits.effectiveBytes());
    testing::check(*t);
  }
}

// Where the viewport's pin was left while the viewport follows the output changes nothing: a
// terminal scrolled back and down again resizes like one never scrolled.
TEST(TerminalResize, ALeftoverViewportPinKeepsNoRow) {
  struct Case {
    const char* name;
    const char* text;
    uint16_t cols, rows;
  };
  const Case cases[] = {
      {"wider_after_an_erased_continuation", "1\n2\n3\n4\n01234567890123456789abc", 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTerminal a(10, 3), b(10, 3);
    for (TestTerminal* t : {&a, &b}) {
      t->print(c.text);
      if (std::string_view(c.name) == "wider_after_an_erased_continuation") {
        t->screen().cursorHorizontalAbsolute(0);
        (*t)->eraseLine(0, false);
        t->print("\n5\n6\n7");
      }
    }
    PageList& list = b.screen().page_list;
    using Scroll = PageList::ScrollRequest;
    list.scroll(Scroll::make(Scroll::Kind::delta_row, 0, -1, {}));
    list.scroll(Scroll::make(Scroll::Kind::active, 0, 0, {}));
    ASSERT_EQ(list.viewport, PageList::Viewport::active);
    for (TestTerminal* t : {&a, &b}) {
      ASSERT_TRUE((*t)->resize(Allocator::c(), ResizeSize{std::nullopt, c.cols, c.rows}));
      testing::check(**t);
    }
    EXPECT_EQ(b.screen().page_list.total_rows, a.screen().page_list.total_rows);
    EXPECT_EQ(testing::activeText(*b), testing::activeText(*a));
  }
}

TEST(TerminalResize, BothScreensAndTheSavedCursor) {
  TestTerminal t(10, 6);
  t.print("1\n2\n3\n4\n5\n6");
  t.screen().cursorAbsolute(2, 1);
  t->saveCursor();
  t.screen().cursorAbsolute(0, 5);
  ASSERT_TRUE(t->switchScreenMode(0, true));
  t.print("alt");
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, 12, 3}));
  EXPECT_EQ(t->screens.active_key, ScreenKey::alternate);
  EXPECT_EQ(t.screen().cols(), 12);
  Screen& primary = *t->screens.get(ScreenKey::primary);
  EXPECT_EQ(primary.rows(), 3);
  ASSERT_TRUE(primary.saved_cursor);
  EXPECT_EQ(primary.saved_cursor->x, 0);  // its row went into the history
  EXPECT_EQ(primary.saved_cursor->y, 0);
  testing::check(*t);
}

TEST(TerminalResize, StyleAndHyperlinkSurvive) {
  TestTerminal t(10, 4);
  t.screen().cursor.style.flags.set_bold(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  const std::string_view uri = "https://example.com/";
  ASSERT_TRUE(t.screen().startHyperlink(
      std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
  t.print("link");
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, 6, 4}));
  EXPECT_TRUE(t.screen().cursor.style.flags.bold());
  EXPECT_NE(t.screen().cursor.style_id, 0);
  EXPECT_NE(t.screen().cursor.hyperlink_id, 0);
  t.print("x");
  testing::check(*t);
}

// A narrower reflow whose destination page is out of link room moves a row of cells that carry
// 49 combining marks each (runs of 13 grapheme chunks, four to a bitmap word) to a fresh page:
// the row fits there whole.
TEST(TerminalResize, RowOfLongGraphemesMovesToAFreshPage) {
  TestTerminal t(215, 50);
  const auto link = [&] {
    const std::string_view uri = "https://s", id = "s";
    ASSERT_TRUE(t.screen().startHyperlink(
        std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()),
        std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size())));
  };
  const auto linked = [&](size_t n, bool line_feed) {
    link();
    std::string text;
    for (size_t i = 0; i < n; i++) text += static_cast<char>('A' + i % 26);
    t.print(text);
    t.screen().endHyperlink();
    if (line_feed) t.print("\n");
  };
  for (int r = 0; r < 211; r++) linked(119, true);
  linked(90, true);
  linked(195, true);
  linked(800, false);
  std::string marked;
  for (int i = 0; i < 60; i++) {
    marked += 'g';
    for (int k = 0; k < 49; k++) lib::utf8::append(marked, 0x300 + static_cast<uint32_t>(k));
  }
  t.print(marked);
  linked(215, true);
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{ResizeSize::CellSize{8, 16}, 100, 50}));
  testing::check(*t);
  size_t marked_cells = 0;
  for (PageList::Node* n = t.screen().page_list.first; n != nullptr; n = n->next) {
    page::Page& p = Screen::pageOf(n);
    for (size_t y = 0; y < p.size.rows; y++) {
      for (const page::Cell& c : p.getCells(p.getRow(y))) {
        if (const auto g = p.lookupGrapheme(&c); g && g->size() == 49) marked_cells++;
      }
    }
  }
  EXPECT_EQ(marked_cells, 60u);
}

// Whatever allocation fails, a reflowing resize leaves the terminal the size of its primary
// screen (a reflow that fails after the rows changed keeps them), so the program can go on
// addressing every row it is told of.
TEST(TerminalResize, AFailedReflowLeavesTheTerminalTheSizeOfItsScreen) {
  struct Case {
    uint16_t cols, rows, new_cols, new_rows;
  };
  for (const Case& c : {Case{10, 4, 7, 6}, Case{10, 8, 5, 3}, Case{5, 6, 12, 9}}) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " to " +
                 std::to_string(c.new_cols) + "x" + std::to_string(c.new_rows));
    bool failed_any = true;
    for (size_t n = 0; failed_any; n++) {
      lib::FailingAllocator fa;
      TestTerminal t(fa.allocator(), c.cols, c.rows);
      t.print("one two three four five six seven eight nine ten eleven twelve");
      t.screen().cursorAbsolute(1, 1);
      t->saveCursor();
      t.screen().cursorAbsolute(static_cast<uint16_t>(c.cols - 1),
                                static_cast<uint16_t>(c.rows - 1));
      fa.failAt(n);
      const size_t before = fa.failures();
      const bool ok =
          t->resize(Allocator::c(), ResizeSize{std::nullopt, c.new_cols, c.new_rows}).has_value();
      failed_any = fa.failures() > before;
      fa.neverFail();
      Screen& primary = *t->screens.get(ScreenKey::primary);
      ASSERT_EQ(primary.cols(), t->cols) << n;
      ASSERT_EQ(primary.rows(), t->rows) << n;
      EXPECT_EQ(t->scrolling_region.bottom, t->rows - 1) << n;
      if (!ok && t->cols == c.cols && t->rows == c.rows) continue;
      testing::check(*t);
      t->setCursorPos(t->rows, t->cols);
      ASSERT_TRUE(t->index());
      t.print("x");
      t->restoreCursor();
      t.print("y");
      testing::check(*t);
    }
  }
}

// Whatever allocation fails, the resize's log lines name the error as "error.<name>", and a
// failure of the active alternate screen replaces it.
TEST(TerminalResize, FailureLogLinesNameTheError) {
  const std::string_view uri = "https://example.com/";
  bool alternate_failed = false;
  for (size_t n = 0;; n++) {
    lib::FailingAllocator fa;
    testing::TestTerminal t(fa.allocator(), 10, 4);
    t.print("one two three four five six");
    ASSERT_TRUE(t->switchScreenMode(0, true));
    t.screen().cursor.style.flags.set_bold(true);
    ASSERT_TRUE(t.screen().manualStyleUpdate());
    ASSERT_TRUE(t.screen().startHyperlink(
        std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
    t.print("alt text");
    lib::LogCapture logs;
    fa.failAt(n);
    const size_t before = fa.failures();
    const bool ok = t->resize(Allocator::c(), ResizeSize{std::nullopt, 300, 6}).has_value();
    const bool failed_one = fa.failures() > before;
    fa.neverFail();
    for (const std::string& m : logs.messages()) {
      const size_t at = m.find("err=");
      if (at == std::string::npos) continue;
      EXPECT_EQ(m.substr(at, 10), "err=error.") << m;
      if (m.starts_with("alternate screen resize failed, replacing it err=")) {
        alternate_failed = true;
        EXPECT_TRUE(ok);
        EXPECT_EQ(t->screens.active_key, ScreenKey::alternate);
      }
    }
    testing::check(*t);
    if (!failed_one) break;  // every allocation of the resize has failed once
  }
  EXPECT_TRUE(alternate_failed);
}

}  // namespace
}  // namespace brivant::terminal
