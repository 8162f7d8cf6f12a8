// Line operations, scrolling, erasing and cursor motion on a terminal driven by direct calls.
#include <gtest/gtest.h>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal {
namespace {

using modes::Mode;
using page::Wide;
using testing::TestTerminal;

// Rows "0".."9" on a 10-row terminal, cursor left on the last row.
void fillDigits(TestTerminal& t, int n) {
  // The line feed is left out after the last number, so n numbers take exactly n rows: 12 on a
  // 12-row terminal scroll nothing, while 30 on 10 rows scroll 20 times.
  for (int i = 0; i < n; i++) {
    t.print(std::to_string(i));
    if (i + 1 < n) t.print("\n");
  }
}

// total_rows counts the visible rows as well as the history, so the difference is the scrollback
// alone. The subtraction is unsigned and relies on total_rows never being below rows.
uint64_t historyRows(Terminal& t) { return t.screen().page_list.total_rows - t.rows; }

TEST(TerminalScroll, ThirtyLinesIntoScrollback) {
  TestTerminal t(10, 10);
  fillDigits(t, 30);
  // 30 numbers take 29 line feeds: the first 9 walk the cursor down to row 9 and the other 20 each
  // push one row into history, leaving "20" to "29" visible.
  EXPECT_EQ(historyRows(*t), 20u);
  EXPECT_EQ(testing::activeRow(*t, 0), "20");
  EXPECT_EQ(testing::activeRow(*t, 9), "29");
  testing::check(*t);
}

TEST(TerminalScroll, BackgroundColourFillsTheNewRow) {
  TestTerminal t(4, 2);
  t.screen().cursor.style.bg_color = style::Color::palette(4);
  // The colour was written straight into the cursor's style, so this call must follow to bring the
  // cursor's style_id into line before anything is printed or scrolled.
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  t.print("ab\ncd\n");  // the second line feed scrolls
  // Row 1 came in with the scroll and nothing was printed on it, so its colour can only come from
  // the scroll itself. The cell holds the palette index in its own content, which is why its
  // style_id stays 0.
  const page::Cell c = testing::cellAt(*t, 2, 1);
  EXPECT_EQ(c.content_tag(), page::ContentTag::background_palette);
  EXPECT_EQ(c.color_palette(), 4);
  EXPECT_EQ(c.style_id(), 0);
  testing::check(*t);
}

TEST(TerminalScroll, ScrollUpInsideARegion) {
  TestTerminal t(5, 12);
  fillDigits(t, 12);
  // Region bounds are zero-based and inclusive, so this covers rows 5 to 10. Scrolling by 2 moves
  // "7" to "10" up to rows 5 to 8, blanks rows 9 and 10, and loses "5" and "6": a region that
  // starts below row 0 feeds no history.
  t->scrolling_region.top = 5;
  t->scrolling_region.bottom = 10;
  t.screen().cursorAbsolute(2, 3);
  // Set by hand because a cursor move such as setCursorPos clears it. If it survives, along with
  // the position, the scroll has left the cursor state as it was.
  t.screen().cursor.pending_wrap = true;
  ASSERT_TRUE(t->scrollUp(2));
  EXPECT_EQ(testing::activeRow(*t, 4), "4");
  EXPECT_EQ(testing::activeRow(*t, 5), "7");
  EXPECT_EQ(testing::activeRow(*t, 8), "10");
  EXPECT_EQ(testing::activeRow(*t, 9), "");
  EXPECT_EQ(testing::activeRow(*t, 10), "");
  EXPECT_EQ(testing::activeRow(*t, 11), "11");
  EXPECT_EQ(historyRows(*t), 0u);
  EXPECT_EQ(t.screen().cursor.x, 2);
  EXPECT_EQ(t.screen().cursor.y, 3);
  EXPECT_TRUE(t.screen().cursor.pending_wrap);
  testing::check(*t);
}

// Direct callers get counts taken literally: 0 scrolls, inserts and deletes nothing, in every
// region shape, and leaves the cursor, its pending wrap and the scrollback alone.
TEST(TerminalScroll, CountZeroChangesNothingInAnyRegion) {
  // The fields run top, bottom, left, right. The four shapes are the whole screen, a full-width
  // band in the middle, a band starting at row 0 (the kind that can feed history), and a box with
  // side margins.
  const ScrollingRegion kRegions[] = {{0, 11, 0, 4}, {5, 10, 0, 4}, {0, 6, 0, 4}, {2, 9, 1, 3}};
  for (const ScrollingRegion& r : kRegions) {
    for (int op = 0; op < 4; op++) {
      TestTerminal t(5, 12);
      fillDigits(t, 12);
      t->scrolling_region = r;
      // Column 2, row 5 lies inside all four regions, so insertLines and deleteLines can't pass
      // merely because the cursor is outside and the call is ignored.
      t.screen().cursorAbsolute(2, 5);
      t.screen().cursor.pending_wrap = true;
      const std::string before = testing::activeText(*t);
      // Taken before the operation so that a count of 0 is also shown not to touch the image
      // storage's change marker.
      const uint64_t image_changes = t.screen().image_storage.dirty;
      if (op == 0) {
        ASSERT_TRUE(t->scrollUp(0));
      } else if (op == 1) {
        t->scrollDown(0);
      } else if (op == 2) {
        t->insertLines(0);
      } else {
        t->deleteLines(0);
      }
      SCOPED_TRACE("op " + std::to_string(op) + " top " + std::to_string(r.top));
      EXPECT_EQ(testing::activeText(*t), before);
      // insertLines with a non-zero count moves the cursor to column 0, so a column still at 2
      // shows that the zero count had no side effect either.
      EXPECT_EQ(t.screen().cursor.x, 2);
      EXPECT_EQ(t.screen().cursor.y, 5);
      EXPECT_TRUE(t.screen().cursor.pending_wrap);
      EXPECT_EQ(historyRows(*t), 0u);
      EXPECT_EQ(t.screen().image_storage.dirty, image_changes);
      testing::check(*t);
    }
  }
}

TEST(TerminalScroll, ScrollUpFromTopRegionKeepsScrollback) {
  TestTerminal t(5, 10);
  fillDigits(t, 10);
  // The top stays at row 0 and the region spans the full width, so the three rows scrolled off go
  // into history although the region ends at row 6. "3" to "6" move to rows 0 to 3, rows 4 to 6
  // become blank, and "7" to "9" stay put.
  t->scrolling_region.bottom = 6;
  ASSERT_TRUE(t->scrollUp(3));
  EXPECT_EQ(historyRows(*t), 3u);
  EXPECT_EQ(testing::activeRow(*t, 0), "3");
  EXPECT_EQ(testing::activeRow(*t, 3), "6");
  EXPECT_EQ(testing::activeRow(*t, 4), "");
  EXPECT_EQ(testing::activeRow(*t, 6), "");
  EXPECT_EQ(testing::activeRow(*t, 7), "7");
  EXPECT_EQ(testing::activeRow(*t, 9), "9");
  testing::check(*t);
}

TEST(TerminalScroll, LineFeedInsideARegionScrollsOnlyTheRegion) {
  TestTerminal t(5, 6);
  fillDigits(t, 6);
  t->scrolling_region.top = 1;
  t->scrolling_region.bottom = 4;
  // The cursor has to be on the region's bottom row for index to scroll instead of just moving
  // down. "1" is then discarded, not saved, because the region's top is row 1.
  t.screen().cursorAbsolute(0, 4);
  ASSERT_TRUE(t->index());
  EXPECT_EQ(testing::activeText(*t), "0\n2\n3\n4\n\n5");
  EXPECT_EQ(historyRows(*t), 0u);
  testing::check(*t);
}

TEST(TerminalScroll, LineFeedOutsideTheMarginsMovesDown) {
  TestTerminal t(6, 4);
  t->scrolling_region.left = 2;
  t->scrolling_region.right = 4;
  t->scrolling_region.bottom = 2;
  // Row 2 is the region's bottom, but column 0 is left of the margin at 2. The first index
  // therefore moves down to row 3 without scrolling, and the second finds no row below.
  t.screen().cursorAbsolute(0, 2);
  ASSERT_TRUE(t->index());
  EXPECT_EQ(t.screen().cursor.y, 3);
  ASSERT_TRUE(t->index());
  EXPECT_EQ(t.screen().cursor.y, 3);  // last row: nothing
}

// A screen whose scrollback is disabled never gains history, even when its region is the single
// top row (CSI 1;1 r) or the cursor is above the last row.
TEST(TerminalScroll, AlternateScreenNeverGainsHistory) {
  TestTerminal t(5, 4);
  ASSERT_TRUE(t->switchScreenMode(2, true));
  ASSERT_TRUE(t.screen().scrollback_disabled);
  // Six lines on four rows scroll twice. "a" and "b" are dropped for good, where a screen with
  // scrollback would have kept them.
  t.print("a\nb\nc\nd\ne\nf");
  EXPECT_EQ(historyRows(*t), 0u);
  EXPECT_EQ(testing::activeText(*t), "c\nd\ne\nf");
  // With top and bottom both 0, each index on row 0 scrolls a one-row region: the "x" is replaced
  // by a blank row and "d" below doesn't move.
  t->scrolling_region.bottom = 0;
  t.screen().cursorAbsolute(0, 0);
  t.print("x");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t->index());
  EXPECT_EQ(historyRows(*t), 0u);
  EXPECT_EQ(testing::activeRow(*t, 0), "");
  EXPECT_EQ(testing::activeRow(*t, 1), "d");
  // Row 2 is the region's bottom but not the screen's last row, which is 3. cursorScrollAbove is
  // called directly to cover that case.
  t->scrolling_region.bottom = 2;
  t.screen().cursorAbsolute(0, 2);
  ASSERT_TRUE(t.screen().cursorScrollAbove());
  EXPECT_EQ(historyRows(*t), 0u);
  testing::check(*t);
}

TEST(TerminalLines, InsertAndDeleteLines) {
  TestTerminal t(5, 6);
  fillDigits(t, 6);
  t.screen().cursorAbsolute(3, 1);
  // Rows from the cursor down shift by two: "1", "2" and "3" land on rows 3 to 5, while "4" and
  // "5" fall off the bottom. The cursor also returns to column 0.
  t->insertLines(2);
  EXPECT_EQ(testing::activeText(*t), "0\n\n\n1\n2\n3");
  EXPECT_EQ(t.screen().cursor.x, 0);
  t->deleteLines(1);
  EXPECT_EQ(testing::activeText(*t), "0\n\n1\n2\n3");
  // The count is far beyond the five rows from the cursor to the bottom and acts as if limited to
  // them: rows 1 to 5 become blank and "0" above the cursor stays.
  t->insertLines(100);
  EXPECT_EQ(testing::activeText(*t), "0");
  testing::check(*t);

  TestTerminal o(5, 6);
  fillDigits(o, 6);
  o->scrolling_region.top = 2;
  o.screen().cursorAbsolute(0, 1);
  o->insertLines(1);  // outside the region: nothing
  EXPECT_EQ(testing::activeRow(*o, 1), "1");
}

TEST(TerminalLines, InsertLinesInsideLeftRightMarginsSplitsWideCharacters) {
  TestTerminal t(6, 3);
  // Each wide character has its head at column 1 and its spacer tail at column 2, so a left margin
  // at 2 runs between the two halves in both rows.
  t.print("a\u4e2dbc\nd\u4e2def");
  t->scrolling_region.left = 2;
  t->scrolling_region.right = 4;
  t.screen().cursorAbsolute(2, 0);
  t->insertLines(1);
  // Row 0: the wide head at column 1 straddled the left margin and became an empty cell.
  EXPECT_EQ(testing::cellAt(*t, 1, 0).wide(), Wide::narrow);
  EXPECT_EQ(testing::activeRow(*t, 0), "a");
  // Only columns 2 to 4 move down. "b" and "c" arrive at columns 3 and 4, the moved tail is now
  // blank at column 2, and this row's own head at column 1 is blanked too because its tail moved
  // on to row 2.
  EXPECT_EQ(testing::activeRow(*t, 1), "d  bc");
  EXPECT_EQ(testing::activeRow(*t, 2), "   ef");
  testing::check(*t);
}

// The head of a linked wide character cut by a margin becomes a blank cell outside the link.
TEST(TerminalLines, InsertLinesInsideMarginsUnlinksTheSplitHead) {
  struct Case {
    const char* name;
    uint16_t left, right, head, row;  // where the emptied head is after the insertion
  };
  for (const Case& c : {Case{"left margin", 2, 5, 1, 0}, Case{"right margin", 0, 1, 1, 1}}) {
    SCOPED_TRACE(c.name);
    TestTerminal t(8, 3);
    const std::string_view uri = "https://example.com/";
    ASSERT_TRUE(t.screen().startHyperlink(
        std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
    t.print("a\u4e2d");
    // The link is closed before the insertion, so the cursor carries none and a link found on the
    // emptied cell can only be left over from the printed text.
    t.screen().endHyperlink();
    t->scrolling_region.left = c.left;
    t->scrolling_region.right = c.right;
    t.screen().cursorAbsolute(c.left, 0);
    t->insertLines(1);
    page::Cell cell = testing::cellAt(*t, c.head, c.row);
    EXPECT_FALSE(cell.hasText());
    EXPECT_FALSE(cell.hyperlink());
    testing::check(*t);
  }
}

TEST(TerminalLines, InsertBlanks) {
  TestTerminal t(6, 2);
  t.print("abcdef");
  t.screen().cursorAbsolute(1, 0);
  // "b", "c" and "d" shift right by two, "e" and "f" are pushed off the end of the row, and the
  // cursor stays where the blanks begin.
  t->insertBlanks(2);
  EXPECT_EQ(testing::activeRow(*t, 0), "a  bcd");
  EXPECT_EQ(t.screen().cursor.x, 1);

  TestTerminal w(6, 2);
  w.print("a\u4e2dbc");
  w.screen().cursorAbsolute(2, 0);  // the spacer tail
  // Inserting at the tail splits the character. The head at column 1 is blanked, the new blank
  // takes column 2, the emptied tail shifts to column 3, and "b" and "c" end at columns 4 and 5.
  w->insertBlanks(1);
  EXPECT_EQ(testing::activeRow(*w, 0), "a   bc");
  testing::check(*w);

  TestTerminal g(6, 2);
  // Clustering is on before printing so that the accent joins the "e" in one cell. The shift must
  // carry the joined codepoint along with its cell.
  g->modes.set(Mode::grapheme_cluster, true);
  g.print("ae\u0301xy");
  g.screen().cursorAbsolute(0, 0);
  g->insertBlanks(1);
  EXPECT_EQ(testing::activeRow(*g, 0), " ae\u0301xy");
  testing::check(*g);
}

TEST(TerminalErase, EraseLine) {
  TestTerminal t(6, 2);
  t.print("ab\u4e2dcd");
  t.screen().cursorAbsolute(3, 0);  // spacer tail
  // Mode 0 erases from the cursor to the end of the row. Since the cursor is on the tail at column
  // 3, the head at column 2 goes as well, or half a character would remain.
  t->eraseLine(0, false);
  EXPECT_EQ(testing::activeRow(*t, 0), "ab");
  TestTerminal l(6, 2);
  l.print("ab\u4e2dcd");
  l.screen().cursorAbsolute(2, 0);  // wide head
  // Mode 1 erases from the start of the row through the cursor. The cursor is on the head at
  // column 2, so the tail at column 3 is erased too, giving four blanks before "cd".
  l->eraseLine(1, false);
  EXPECT_EQ(testing::activeRow(*l, 0), "    cd");
  testing::check(*l);

  TestTerminal w(3, 2);
  // Five letters on three columns soft-wrap, linking row 0 to row 1. Erasing leftwards keeps that
  // link because the row's end is untouched; erasing to the right removes it from both rows, the
  // wrap flag on row 0 and the continuation flag on row 1.
  w.print("abcde");
  w.screen().cursorAbsolute(1, 0);
  w->eraseLine(1, false);
  EXPECT_TRUE(testing::rowAt(*w, 0).wrap());
  w->eraseLine(0, false);
  EXPECT_FALSE(testing::rowAt(*w, 0).wrap());
  EXPECT_FALSE(testing::rowAt(*w, 1).wrap_continuation());

  lib::LogCapture logs;
  // Both modes do nothing but log. Mode 4 has a name to print, while 9 matches none and is shown
  // by its number.
  w->eraseLine(4, false);
  w->eraseLine(9, false);
  ASSERT_EQ(logs.messages().size(), 2u);
  EXPECT_EQ(logs.messages()[0], "unimplemented erase line mode: .right_unless_pending_wrap");
  EXPECT_EQ(logs.messages()[1], "unimplemented erase line mode: @fromBackingInt(9)");
}

TEST(TerminalErase, BackgroundBlank) {
  TestTerminal t(4, 2);
  t.print("abcd");
  t.screen().cursor.style.bg_color = style::Color::palette(4);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  // Mode 2 erases the whole row. The blanks take the background the cursor has now, not the
  // default one "abcd" was printed with, and they keep it in the cell without a reference to a
  // style.
  t->eraseLine(2, false);
  for (uint16_t x = 0; x < 4; x++) {
    const page::Cell c = testing::cellAt(*t, x, 0);
    EXPECT_EQ(c.content_tag(), page::ContentTag::background_palette);
    EXPECT_EQ(c.color_palette(), 4);
    EXPECT_EQ(c.style_id(), 0);
  }
  testing::check(*t);
}

struct ProtectCase {
  Screen::ProtectionMode mode;
  bool selective;
  bool kept;
};

class TerminalProtectedErase : public ::testing::TestWithParam<ProtectCase> {};

TEST_P(TerminalProtectedErase, EraseDisplay) {
  TestTerminal t(6, 3);
  t.print("ab");
  // The flag is copied to cells as they are printed, so just the two "P" cells are protected.
  // Whether that counts is decided at erase time by protection_mode, which is set afterwards.
  t.screen().cursor.protected_ = true;
  t.print("PP");
  t.screen().cursor.protected_ = false;
  t.print("cd");
  t.screen().protection_mode = GetParam().mode;
  t->eraseDisplay(2, GetParam().selective);
  EXPECT_EQ(testing::activeText(*t), GetParam().kept ? "  PP" : "");
}

// In dec mode protected cells survive only a selective erase, in iso mode a plain erase spares
// them too, and with the mode off the flag on the cells is ignored.
INSTANTIATE_TEST_SUITE_P(Table, TerminalProtectedErase,
                         ::testing::Values(ProtectCase{Screen::ProtectionMode::dec, false, false},
                                           ProtectCase{Screen::ProtectionMode::dec, true, true},
                                           ProtectCase{Screen::ProtectionMode::iso, false, true},
                                           ProtectCase{Screen::ProtectionMode::off, false, false}));

TEST(TerminalErase, EraseDisplayModes) {
  TestTerminal t(4, 4);
  fillDigits(t, 4);
  t.screen().cursorAbsolute(0, 1);
  // Mode 0 erases from the cursor to the end of the screen, so only row 0 above the cursor is
  // left.
  t->eraseDisplay(0, false);
  EXPECT_EQ(testing::activeText(*t), "0");
  TestTerminal a(4, 4);
  fillDigits(a, 4);
  a.screen().cursorAbsolute(0, 2);
  // Mode 1 includes the cursor's own cell: "2" at column 0 of row 2 disappears together with rows
  // 0 and 1, while "3" stays.
  a->eraseDisplay(1, false);
  EXPECT_EQ(testing::activeText(*a), "\n\n\n3");
  TestTerminal h(4, 2);
  fillDigits(h, 6);
  ASSERT_GT(historyRows(*h), 0u);
  // Mode 3 drops the history alone. Six numbers on two rows had put four rows there, and the
  // visible "4" and "5" are untouched.
  h->eraseDisplay(3, false);
  EXPECT_EQ(historyRows(*h), 0u);
  EXPECT_EQ(testing::activeText(*h), "4\n5");
  testing::check(*h);
}

TEST(TerminalErase, CompleteEraseOfAPromptPushesIntoScrollback) {
  TestTerminal t(6, 3);
  ASSERT_TRUE(t->semanticPrompt({SemanticPromptCommand::Mark::fresh_line_new_prompt, ""}));
  t.print("$ ls");
  // The prompt mark makes this plain mode 2 save the screen first. One row is pushed, not three,
  // because only row 0 holds content.
  t->eraseDisplay(2, false);
  EXPECT_EQ(historyRows(*t), 1u);
  EXPECT_EQ(testing::activeText(*t), "");
  EXPECT_TRUE(t->status_flags & Terminal::kStatusRedraw);

  TestTerminal s(6, 3);
  s.print("out\n$ x");
  // Mode 22 pushes the content into history without needing a prompt mark. "out" and "$ x" fill
  // two of the three rows, so history grows by two.
  s->eraseDisplay(22, false);
  EXPECT_EQ(historyRows(*s), 2u);
  EXPECT_EQ(testing::activeText(*s), "");
  testing::check(*s);
}

// row and col are one-based as in the CUP sequence, while want_x and want_y are zero-based and in
// the opposite order. The inputs are 64 bits wide so that the table can hold UINT64_MAX.
struct CupCase {
  bool origin;
  uint64_t row, col;
  uint16_t want_x, want_y;
};

class TerminalCup : public ::testing::TestWithParam<CupCase> {};

TEST_P(TerminalCup, ClampsAndHonoursOriginMode) {
  TestTerminal t(10, 8);
  t->scrolling_region = {2, 5, 3, 7};
  t->modes.set(Mode::origin, GetParam().origin);
  t.screen().cursor.pending_wrap = true;
  t->setCursorPos(GetParam().row, GetParam().col);
  EXPECT_EQ(t.screen().cursor.x, GetParam().want_x);
  EXPECT_EQ(t.screen().cursor.y, GetParam().want_y);
  EXPECT_FALSE(t.screen().cursor.pending_wrap);
  testing::check(*t);
}

// Without origin mode, 0 counts as 1 and large values stop at the last cell, (9,7) on this 10 by 8
// screen. With it, positions count from the region's corner and stop inside it: column 2 becomes 3
// + 1 = 4. UINT64_MAX plus the top offset would wrap round, so the row must still come out as the
// bottom, 5.
INSTANTIATE_TEST_SUITE_P(Table, TerminalCup,
                         ::testing::Values(CupCase{false, 0, 0, 0, 0}, CupCase{false, 3, 4, 3, 2},
                                           CupCase{false, 100, 100, 9, 7},
                                           CupCase{true, 1, 1, 3, 2}, CupCase{true, 100, 100, 7, 5},
                                           CupCase{false, UINT64_MAX, UINT64_MAX, 9, 7},
                                           CupCase{true, UINT64_MAX, 2, 4, 5}));

TEST(TerminalCursor, CursorUpStopsAtTheTopMargin) {
  TestTerminal t(5, 8);
  t->scrolling_region.top = 2;
  t.screen().cursorAbsolute(1, 5);
  // From row 5 the top margin at row 2 stops the move. A cursor already above that margin is
  // limited by the screen's top instead.
  t->cursorUp(10);
  EXPECT_EQ(t.screen().cursor.y, 2);
  t.screen().cursorAbsolute(1, 1);
  // Unlike the scroll and line operations, a count of 0 moves by one here: the cursor goes from
  // row 1 to row 0.
  t->cursorUp(0);
  EXPECT_EQ(t.screen().cursor.y, 0);
  testing::check(*t);
}

TEST(TerminalCursor, CursorLeftAndReverseWrap) {
  TestTerminal t(5, 4);
  t.screen().cursorAbsolute(3, 1);
  t.screen().cursor.pending_wrap = true;
  t->cursorLeft(10);
  EXPECT_EQ(t.screen().cursor.x, 0);
  EXPECT_FALSE(t.screen().cursor.pending_wrap);

  TestTerminal r(5, 4);
  r->modes.set(Mode::reverse_wrap, true);
  r.print("abcdefg");  // row 0 soft-wraps into row 1
  r.screen().cursorAbsolute(4, 1);
  r.screen().cursor.pending_wrap = true;
  // The pending wrap uses up the one step: it is cleared and the cursor stays at column 4.
  r->cursorLeft(1);
  EXPECT_EQ(r.screen().cursor.x, 4);
  EXPECT_FALSE(r.screen().cursor.pending_wrap);
  // Four steps reach column 0 of row 1, the fifth wraps back to column 4 of row 0, and the sixth
  // ends at column 3.
  r->cursorLeft(6);
  EXPECT_EQ(r.screen().cursor.y, 0);
  EXPECT_EQ(r.screen().cursor.x, 3);
  r->cursorLeft(10);  // top margin: stops
  EXPECT_EQ(r.screen().cursor.x, 0);
  EXPECT_EQ(r.screen().cursor.y, 0);

  TestTerminal e(5, 4);
  e->modes.set(Mode::reverse_wrap_extended, true);
  // The extended mode goes on from the top-left cell to the bottom-right one, with no text or soft
  // wrap joining the rows.
  e->cursorLeft(1);
  EXPECT_EQ(e.screen().cursor.x, 4);
  EXPECT_EQ(e.screen().cursor.y, 3);
  testing::check(*e);
}

TEST(TerminalCursor, SaveAndRestore) {
  TestTerminal t(8, 4);
  t.screen().cursor.style.flags.set_bold(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  t.screen().cursorAbsolute(6, 3);
  t.screen().charset.configure(charsets::Slots::G0, charsets::Charset::dec_special);
  t->saveCursor();
  // Style, position and character set are all changed after the save, so that each value checked
  // below must come from restoreCursor.
  t.screen().cursor.style = {};
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  t.screen().cursorAbsolute(0, 0);
  t.screen().charset = {};
  t->restoreCursor();
  EXPECT_EQ(t.screen().cursor.x, 6);
  EXPECT_EQ(t.screen().cursor.y, 3);
  EXPECT_TRUE(t.screen().cursor.style.flags.bold());
  // Restoring the style fields isn't enough: the cursor also needs a valid style_id, since it is
  // what printed cells refer to.
  EXPECT_NE(t.screen().cursor.style_id, 0);
  EXPECT_EQ(t.screen().charset.get(charsets::Slots::G0), charsets::Charset::dec_special);
  testing::check(*t);

  TestTerminal n(8, 4);
  n.screen().cursorAbsolute(3, 3);
  // Origin mode is switched on beforehand so that restoring without a saved state is seen to turn
  // it off.
  n->modes.set(Mode::origin, true);
  n->restoreCursor();  // nothing saved: home, defaults
  EXPECT_EQ(n.screen().cursor.x, 0);
  EXPECT_EQ(n.screen().cursor.y, 0);
  EXPECT_FALSE(n->modes.get(Mode::origin));
  EXPECT_EQ(n.screen().charset.gr, charsets::Slots::G2);
}

TEST(TerminalCursor, MovingAcrossPagesKeepsStyleAndHyperlink) {
  // 215 columns: 217 rows per page, so a 300-row screen spans two pages.
  TestTerminal t(215, 300);
  t.screen().cursor.style.flags.set_italic(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  const std::string_view uri = "https://example.com/";
  ASSERT_TRUE(t.screen().startHyperlink(
      std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
  // The link was started without an explicit id, so it has an implicit one. Crossing to another
  // page starts the link again there under the next id, hence first_id + 1 below.
  const uint32_t first_id = t.screen().cursor.hyperlink->implicit_id;
  PageList::Node* start = t.screen().cursor.page_pin->node;
  t.screen().cursorAbsolute(0, 299);
  // The rest proves nothing unless the cursor really changed pages, so the test stops here if it
  // didn't.
  ASSERT_NE(t.screen().cursor.page_pin->node, start);
  EXPECT_TRUE(t.screen().cursor.style.flags.italic());
  EXPECT_NE(t.screen().cursor.style_id, 0);
  ASSERT_NE(t.screen().cursor.hyperlink, nullptr);
  EXPECT_EQ(t.screen().cursor.hyperlink->implicit_id, first_id + 1);
  // Printing makes a cell use the cursor's style and link on the new page, and the check would
  // then expose ids that belong to the old one. The same is done after moving back.
  t.print("x");
  testing::check(*t);
  t.screen().cursorAbsolute(0, 0);
  t.print("y");
  testing::check(*t);
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

using kitty::graphics_storage::PlacementKey;

// Gives each test a 10 by 10 terminal that already stores image 1, so tests need only place it.
// The helpers look placements up by id and report where they are now and how tall.
class TerminalImages : public ::testing::Test {
 protected:
  TerminalImages() : t(10, 10) {
    Screen::ImageStorage& st = t.screen().image_storage;
    st.setLimit(Allocator::c(), t.screen().page_list, 1 << 20);
    kitty::graphics_image::Image img;
    img.id = 1;
    img.width = 10;
    img.height = 20;
    // 800 bytes is 10 by 20 pixels at 4 bytes each, well within the limit of 1 << 20 set above.
    img.data.bytes = *Allocator::c().alloc<uint8_t>(800);
    // A constructor can't use the ASSERT macros, which return from the function, so a failure here
    // is recorded and the test body still runs.
    EXPECT_TRUE(st.addImage(Allocator::c(), t.screen().page_list, img).has_value());
  }
  // Pins the placement to column 0 of active row y, one column wide and the given number of rows
  // tall.
  void place(uint32_t id, uint16_t y, uint32_t rows) {
    Screen& s = t.screen();
    const auto pin = *s.page_list.pin(Point{PointTag::active, {0, y}});
    auto r =
        s.image_storage.display(Allocator::c(), s.page_list, kitty::graphics_storage::metricsOf(*t),
                                kitty::graphics_command::DisplayControl{
                                    .image_id = 1, .placement_id = id, .columns = 1, .rows = rows},
                                pin, nullptr);
    // A failure returns from this helper only; the calling test carries on.
    ASSERT_EQ(r.message, "OK");
  }
  // The row is read through the placement's pin, so it follows the text. An empty result means the
  // placement was removed; one that still exists must lie in the active area, because the
  // conversion is dereferenced without a check.
  std::optional<uint32_t> rowOf(uint32_t id) {
    Screen& s = t.screen();
    auto* p = s.image_storage.placements.get(PlacementKey::external(1, id));
    if (p == nullptr) return std::nullopt;
    return s.page_list.pointFromPin(PointTag::active, *p->pin)->coord.y;
  }
  // Looks the placement up without a null check, so it must still exist.
  uint32_t rowsOf(uint32_t id) {
    return t.screen().image_storage.placements.get(PlacementKey::external(1, id))->rows;
  }
  testing::TestTerminal t;
};

TEST_F(TerminalImages, PlacementsFollowRegionScrolls) {
  // The placement covers rows 3 and 4 in a region of rows 2 to 7. One scroll puts it on rows 2 and
  // 3, a second would put it on 1 and 2 and so cuts its first row, and a third leaves nothing.
  place(1, 3, 2);
  place(2, 8, 1);
  t->scrolling_region.top = 2;
  t->scrolling_region.bottom = 7;
  ASSERT_TRUE(t->scrollUp(1));
  EXPECT_EQ(rowOf(1), 2u);
  EXPECT_EQ(rowOf(2), 8u);  // outside the region: stays
  ASSERT_TRUE(t->scrollUp(1));
  EXPECT_EQ(rowOf(1), 2u);  // clipped at the top margin
  EXPECT_EQ(rowsOf(1), 1u);
  ASSERT_TRUE(t->scrollUp(1));
  EXPECT_EQ(rowOf(1), std::nullopt);  // left the region
  t->scrollDown(3);
  EXPECT_EQ(rowOf(2), 8u);
  testing::check(*t);
}

// A scroll down of the whole screen (SD, or a reverse index on the top row) moves the rows' text
// down: placements go with it and are clipped or removed at the bottom.
TEST_F(TerminalImages, PlacementsFollowAWholeScreenScrollDown) {
  place(1, 0, 1);
  // This one covers rows 8 and 9. One row down it would need row 10, which doesn't exist, so it
  // keeps a single row at 9; the placement on row 9 alone is removed.
  place(2, 8, 2);
  place(3, 9, 1);
  t->scrollDown(1);
  EXPECT_EQ(rowOf(1), 1u);
  EXPECT_EQ(rowOf(2), 9u);
  EXPECT_EQ(rowsOf(2), 1u);
  EXPECT_EQ(rowOf(3), std::nullopt);
  testing::check(*t);
}

// On a screen without scrollback the top row is discarded: placements move up with their rows,
// and what leaves the top is clipped or removed. The parameter: a line feed at the bottom, else
// a scroll up.
class TerminalImagesWithoutScrollback : public TerminalImages,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(TerminalImagesWithoutScrollback, PlacementsScrollOffTheTop) {
  t.screen().scrollback_disabled = true;
  place(1, 0, 1);
  // Rows 0 to 2 lose the first: the placement stays at row 0 with its height cut from 3 to 2,
  // while the one-row placement beside it disappears.
  place(2, 0, 3);
  place(3, 1, 1);
  if (GetParam()) {
    // index scrolls only from the bottom row, so the cursor is put on row 9 first.
    t.screen().cursorAbsolute(0, 9);
    ASSERT_TRUE(t->index());
  } else {
    ASSERT_TRUE(t->scrollUp(1));
  }
  EXPECT_EQ(rowOf(1), std::nullopt);
  EXPECT_EQ(rowOf(2), 0u);
  EXPECT_EQ(rowsOf(2), 2u);
  EXPECT_EQ(rowOf(3), 0u);
  testing::check(*t);
}

// Bool() runs the test with false and true, and the lambda turns those into readable test names.
INSTANTIATE_TEST_SUITE_P(Scrolls, TerminalImagesWithoutScrollback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LineFeed" : "ScrollUp"; });

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

// ED 22 on a screen whose pages cannot grow: the failure is logged with its error and the
// screen is erased as by ED 2.
TEST(TerminalErase, FailedScrollClearIsLoggedAndErasesTheScreen) {
  lib::FailingAllocator fa;
  TestTerminal t(fa.allocator(), 10, 3);
  ASSERT_NE(t.term, nullptr);
  PageList& list = t.screen().page_list;
  // Printing goes on until the last page uses all the rows it has capacity for, so that pushing
  // the screen into history needs memory for another page.
  t.print("a");
  while (list.last->page.size.rows < list.last->page.capacity.rows) t.print("\nb");
  // Armed only now, because creating the terminal and filling the page allocate memory themselves.
  fa.failAt(0, true);
  lib::LogCapture logs;
  t->eraseDisplay(22, false);
  // Allocation works again before the checks, so that they and the teardown are not affected.
  fa.neverFail();
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "scroll clear failed, doing a normal clear err=error.OutOfMemory");
  EXPECT_EQ(testing::activeText(*t), "");
  testing::check(*t);
}

}  // namespace
}  // namespace brivant::terminal
