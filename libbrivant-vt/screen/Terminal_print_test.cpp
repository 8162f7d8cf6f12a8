// Printing: single codepoints, wide characters, clusters, character sets, insert mode, and the
// bulk printer against the one-codepoint printer.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal {
namespace {

using modes::Mode;
using page::Wide;
using testing::TestTerminal;

using testing::expectSameStoredRows;

TEST(TerminalPrint, PlainTextAdvancesTheCursor) {
  TestTerminal t(10, 3);
  t.printSlice("hello");
  EXPECT_EQ(testing::activeText(*t), "hello");
  EXPECT_EQ(t.screen().cursor.x, 5);
  EXPECT_EQ(t->previous_char, uint32_t{'o'});
  testing::check(*t);
}

TEST(TerminalPrint, PendingWrapAndSoftWrap) {
  TestTerminal t(5, 3);
  t.print("abcde");
  EXPECT_TRUE(t.screen().cursor.pending_wrap);
  EXPECT_EQ(t.screen().cursor.x, 4);
  t.print("f");
  EXPECT_EQ(testing::activeText(*t), "abcde\nf");
  EXPECT_TRUE(testing::rowAt(*t, 0).wrap());
  EXPECT_TRUE(testing::rowAt(*t, 1).wrap_continuation());
  testing::check(*t);

  TestTerminal n(5, 3);
  n->modes.set(Mode::wraparound, false);
  n.print("abcdefg");
  EXPECT_EQ(testing::activeText(*n), "abcdg");
}

TEST(TerminalPrint, WideCharacterAtTheLastColumn) {
  TestTerminal t(5, 3);
  t.print("abcd");
  t.print("\u4e2d");
  EXPECT_EQ(testing::cellAt(*t, 4, 0).wide(), Wide::spacer_head);
  EXPECT_TRUE(testing::rowAt(*t, 0).wrap());
  EXPECT_EQ(testing::cellAt(*t, 0, 1).codepoint(), 0x4e2du);
  EXPECT_EQ(testing::cellAt(*t, 0, 1).wide(), Wide::wide);
  EXPECT_EQ(testing::cellAt(*t, 1, 1).wide(), Wide::spacer_tail);
  EXPECT_EQ(t.screen().cursor.x, 2);
  testing::check(*t);

  // With a right margin the skipped column becomes an empty narrow cell, no soft wrap.
  TestTerminal m(6, 3);
  m->scrolling_region.right = 4;
  m.print("abcd");
  m.print("\u4e2d");
  EXPECT_EQ(testing::cellAt(*m, 4, 0).wide(), Wide::narrow);
  EXPECT_FALSE(testing::rowAt(*m, 0).wrap());
  EXPECT_FALSE(testing::rowAt(*m, 1).wrap_continuation());
  EXPECT_EQ(testing::cellAt(*m, 0, 1).wide(), Wide::wide);
  testing::check(*m);

  // In a one-column region a wide character becomes an empty narrow cell.
  TestTerminal one(3, 2);
  one->scrolling_region.left = 1;
  one->scrolling_region.right = 1;
  one.screen().cursorHorizontalAbsolute(1);
  one.print("\u4e2d");
  EXPECT_EQ(testing::cellAt(*one, 1, 0).wide(), Wide::narrow);
  EXPECT_FALSE(testing::cellAt(*one, 1, 0).hasText());
}

TEST(TerminalPrint, OverwritingHalfAWideCharacterLeavesNoOrphan) {
  TestTerminal t(6, 2);
  t.print("\u4e2d");
  t.screen().cursorHorizontalAbsolute(1);
  t.print("x");
  EXPECT_EQ(testing::cellAt(*t, 0, 0).wide(), Wide::narrow);
  EXPECT_FALSE(testing::cellAt(*t, 0, 0).hasText());
  EXPECT_EQ(testing::activeText(*t), " x");
  t.screen().cursorHorizontalAbsolute(2);
  t.print("\u4e2dy");
  t.screen().cursorHorizontalAbsolute(2);
  t.print("z");
  EXPECT_EQ(testing::cellAt(*t, 3, 0).wide(), Wide::narrow);
  EXPECT_EQ(testing::activeText(*t), " xz y");
  testing::check(*t);
}

struct ClusterCase {
  const char* name;
  std::u32string input;
  uint16_t cols;
  std::string row0;
  std::string row1;
  uint16_t cursor_x;
  uint16_t cursor_y;
  uint16_t cell_x;  // the cluster's cell
  uint16_t cell_y;
  Wide cell_wide;
};
void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

class TerminalCluster : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(TerminalCluster, Joins) {
  const auto& c = GetParam();
  TestTerminal t(c.cols, 3);
  t->modes.set(Mode::grapheme_cluster, true);
  for (char32_t cp : c.input) ASSERT_TRUE(t->print(cp));
  EXPECT_EQ(testing::activeRow(*t, 0), c.row0);
  EXPECT_EQ(testing::activeRow(*t, 1), c.row1);
  EXPECT_EQ(t.screen().cursor.x, c.cursor_x);
  EXPECT_EQ(t.screen().cursor.y, c.cursor_y);
  EXPECT_EQ(testing::cellAt(*t, c.cell_x, c.cell_y).wide(), c.cell_wide);
  testing::check(*t);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalCluster,
    ::testing::Values(
        ClusterCase{"combining", U"a\u0301", 10, "a\u0301", "", 1, 0, 0, 0, Wide::narrow},
        ClusterCase{"emoji_presentation", U"\u2764\ufe0f", 10, "\u2764\ufe0f", "", 2, 0, 0, 0,
                    Wide::wide},
        ClusterCase{"emoji_at_last_column", U"xxxx\u2764\ufe0f", 5, "xxxx", "\u2764\ufe0f", 2, 1, 0,
                    1, Wide::wide},
        ClusterCase{"text_presentation", U"\u231a\ufe0e", 10, "\u231a\ufe0e", "", 1, 0, 0, 0,
                    Wide::narrow},
        ClusterCase{"selector_without_variation_base", U"\U0001F600\ufe0e", 10, "\U0001F600", "", 2,
                    0, 0, 0, Wide::wide},
        ClusterCase{"selector_without_base", U"a\ufe0f", 10, "a", "", 1, 0, 0, 0, Wide::narrow},
        ClusterCase{"zwj_family", U"\U0001F469\u200d\U0001F467", 10, "\U0001F469\u200d\U0001F467",
                    "", 2, 0, 0, 0, Wide::wide}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalPrint, EmojiAtLastColumnMovesTheClusterAndSoftWraps) {
  TestTerminal t(5, 3);
  t->modes.set(Mode::grapheme_cluster, true);
  t.print("xxxx\u2764\ufe0f");
  EXPECT_EQ(testing::cellAt(*t, 4, 0).wide(), Wide::spacer_head);
  EXPECT_TRUE(testing::rowAt(*t, 0).wrap());
  EXPECT_EQ(testing::cellAt(*t, 0, 1).codepoint(), 0x2764u);
}

// A cluster that widens at the end of a one-column region stays narrow on the next row.
TEST(TerminalPrint, WideningClusterInAOneColumnRegion) {
  TestTerminal t(4, 3);
  t->modes.set(Mode::grapheme_cluster, true);
  t->scrolling_region.left = 3;
  t->scrolling_region.right = 3;
  t.screen().cursorHorizontalAbsolute(3);
  t.print("\u2764\ufe0f");
  EXPECT_EQ(testing::activeRow(*t, 1), "   \u2764\ufe0f");
  EXPECT_EQ(testing::cellAt(*t, 3, 1).wide(), Wide::narrow);
  testing::check(*t);
}

// With wraparound off the pending wrap survives a print at the last column; a cluster that then
// widens elsewhere must take its spacer tail, not the cell after it.
TEST(TerminalPrint, WideningWithAStalePendingWrap) {
  TestTerminal t(7, 2);
  t->modes.set(Mode::wraparound, false);
  t->scrolling_region.right = 2;
  t.print("z\u2764a");
  ASSERT_TRUE(t.screen().cursor.pending_wrap);
  t->scrolling_region.right = 0;
  t->modes.set(Mode::grapheme_cluster, true);
  t.print("\ufe0f");
  EXPECT_EQ(testing::cellAt(*t, 1, 0).wide(), Wide::wide);
  EXPECT_EQ(testing::cellAt(*t, 2, 0).wide(), Wide::spacer_tail);
  EXPECT_FALSE(testing::cellAt(*t, 2, 0).hasGrapheme());
  testing::check(*t);
}

TEST(TerminalPrint, ZeroWidthWithoutAPriorCharacterWarns) {
  lib::LogCapture logs;
  TestTerminal t(10, 3);
  t.print("\u0301");
  EXPECT_EQ(testing::activeText(*t), "");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "zero-width character with no prior character, ignoring");
  EXPECT_EQ(logs.lines()[0].scope, "terminal");
  t.print("e\u0301");
  EXPECT_EQ(testing::activeText(*t), "e\u0301");
}

// With wraparound off the cursor stays on a character printed at the last column; a mark
// printed next belongs to that character, with or without clustering.
TEST(TerminalPrint, ZeroWidthAfterTheLastColumnWithoutWraparound) {
  for (const bool cluster : {false, true}) {
    TestTerminal t(3, 2);
    t->modes.set(Mode::wraparound, false);
    t->modes.set(Mode::grapheme_cluster, cluster);
    t.print("abc\u0301");
    EXPECT_EQ(testing::activeText(*t), "abc\u0301") << "cluster " << cluster;
    EXPECT_FALSE(testing::cellAt(*t, 1, 0).hasGrapheme()) << "cluster " << cluster;
    testing::check(*t);
  }
}

TEST(TerminalPrint, AHyperlinkThatCannotBeStoredIsDroppedWithAWarning) {
  lib::FailingAllocator fa;
  TestTerminal t(fa.allocator(), 200, 5);
  ASSERT_NE(t.term, nullptr);
  const std::string uri = "https://example.com/a";
  ASSERT_TRUE(t.screen().startHyperlink(
      std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
  lib::LogCapture logs;
  fa.failAt(0, true);
  // Each linked cell takes a map entry; once the map is full its growth fails.
  for (int i = 0; i < 200 && logs.lines().empty(); i++) ASSERT_TRUE(t->print('a'));
  fa.neverFail();
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines()[0].scope, "terminal");
  EXPECT_EQ(
      logs.lines()[0].message,
      "error reallocating for more hyperlink space, ignoring hyperlink err=error.OutOfMemory");
  // The character is still printed, without a link.
  const page::Cell last = testing::cellAt(*t, t.screen().cursor.x - 1, 0);
  EXPECT_EQ(last.codepoint(), uint32_t{'a'});
  EXPECT_FALSE(last.hyperlink());
  t.screen().endHyperlink();
  testing::check(*t);
}

TEST(TerminalPrint, CharacterSets) {
  TestTerminal t(10, 3);
  t.screen().charset.configure(charsets::Slots::G0, charsets::Charset::dec_special);
  t.print("qx");
  EXPECT_EQ(testing::activeText(*t), "\u2500\u2502");
  t.screen().charset.configure(charsets::Slots::G0, charsets::Charset::ascii);
  t.screen().charset.configure(charsets::Slots::G2, charsets::Charset::british);
  t.screen().charset.invoke(charsets::ActiveSlot::GL, charsets::Slots::G2, true);
  t.print("##");
  EXPECT_EQ(testing::activeText(*t), "\u2500\u2502\u00a3#");
  // The bulk printer translates through GL's table as well.
  t.screen().charset.configure(charsets::Slots::G0, charsets::Charset::dec_special);
  t.printSlice("qq\u4e2d");
  EXPECT_EQ(testing::activeText(*t), "\u2500\u2502\u00a3#\u2500\u2500\u4e2d");
}

TEST(TerminalPrint, InsertModeShiftsTheRow) {
  TestTerminal t(6, 2);
  t.print("abcd");
  t.screen().cursorHorizontalAbsolute(1);
  t->modes.set(Mode::insert, true);
  t.printSlice("XY");
  EXPECT_EQ(testing::activeText(*t), "aXYbcd");
  testing::check(*t);
}

TEST(TerminalPrint, StatusLineDropsText) {
  TestTerminal t(6, 2);
  t->status_display = 1;
  t.printSlice("abc");
  EXPECT_EQ(testing::activeText(*t), "");
}

TEST(TerminalPrint, KittyPlaceholderFlagsTheRow) {
  TestTerminal t(6, 2);
  t.printSlice("a\U0010EEEEb");
  EXPECT_TRUE(testing::rowAt(*t, 0).kitty_virtual_placeholder());
}

// Every cell of the active areas, compared cell for cell (style ids resolved to styles).
void expectSameScreens(Terminal& a, Terminal& b) {
  ASSERT_EQ(a.screen().cursor.x, b.screen().cursor.x);
  ASSERT_EQ(a.screen().cursor.y, b.screen().cursor.y);
  ASSERT_EQ(a.screen().cursor.pending_wrap, b.screen().cursor.pending_wrap);
  ASSERT_EQ(a.previous_char, b.previous_char);
  ASSERT_EQ(a.screen().page_list.total_rows, b.screen().page_list.total_rows);
  for (uint16_t y = 0; y < a.rows; y++) {
    ASSERT_EQ(testing::activeRow(a, y), testing::activeRow(b, y)) << "row " << y;
    for (uint16_t x = 0; x < a.cols; x++) {
      page::Cell ca = testing::cellAt(a, x, y), cb = testing::cellAt(b, x, y);
      ASSERT_EQ(ca.wide(), cb.wide()) << x << "," << y;
      ASSERT_EQ(ca.content_tag(), cb.content_tag()) << x << "," << y;
      ASSERT_EQ(ca.codepoint(), cb.codepoint()) << x << "," << y;
      ASSERT_EQ(ca.hasStyling(), cb.hasStyling()) << x << "," << y;
    }
    ASSERT_EQ(testing::rowAt(a, y).wrap(), testing::rowAt(b, y).wrap());
    ASSERT_EQ(testing::rowAt(a, y).wrap_continuation(), testing::rowAt(b, y).wrap_continuation());
  }
}

// Codepoint pools for the printSlice/print differential: a mix of every kind, and pools where
// one kind dominates so that long narrow and wide runs (and their bulk paths) come up often.
struct SlicePool {
  const char* name;
  std::vector<uint32_t> common;  // drawn 7 times in 8
  std::vector<uint32_t> rare;
};
void PrintTo(const SlicePool& c, std::ostream* os) { *os << c.name; }

class TerminalPrintSliceRandom : public ::testing::TestWithParam<SlicePool> {};

TEST_P(TerminalPrintSliceRandom, MatchesPrintOnRandomInput) {
  const SlicePool& pool = GetParam();
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; round++) {
    const bool cluster = round % 2 == 1;
    const uint16_t cols = static_cast<uint16_t>(3 + rng() % (round % 3 == 0 ? 90 : 12));
    TestTerminal a(cols, 4), b(cols, 4);
    for (Terminal* t : {a.term, b.term}) {
      t->modes.set(Mode::grapheme_cluster, cluster);
      if (round % 5 == 0) {
        t->screen().cursor.style.bg_color = style::Color::palette(3);
        ASSERT_TRUE(t->screen().manualStyleUpdate());
      }
    }
    for (int chunk = 0; chunk < 16; chunk++) {
      if (chunk == 8 && round % 7 == 0) {
        // A style change halfway, so that later runs overwrite styled cells.
        for (Terminal* t : {a.term, b.term}) {
          t->screen().cursor.style.flags.set_bold(!t->screen().cursor.style.flags.bold());
          ASSERT_TRUE(t->screen().manualStyleUpdate());
        }
      }
      if (rng() % 2 == 0) {
        // Back over what is already written, to overwrite wide, joined and styled cells.
        const uint64_t row = 1 + rng() % 4, col = 1 + rng() % cols;
        a->setCursorPos(row, col);
        b->setCursorPos(row, col);
      }
      std::vector<uint32_t> cps(1 + rng() % (chunk % 2 == 0 ? 20 : 120));
      for (uint32_t& c : cps) {
        const std::vector<uint32_t>& from =
            pool.rare.empty() || rng() % 8 != 0 ? pool.common : pool.rare;
        c = from[rng() % from.size()];
      }
      ASSERT_TRUE(a->printSlice(cps));
      for (uint32_t c : cps) ASSERT_TRUE(b->print(c));
      ASSERT_NO_FATAL_FAILURE(expectSameScreens(*a, *b)) << "round " << round;
      ASSERT_NO_FATAL_FAILURE(expectSameStoredRows(*a, *b)) << "round " << round;
    }
    testing::check(*a);
    testing::check(*b);
  }
}

const std::vector<uint32_t> kEveryKind = {
    'a',    'b',     ' ',     'Z',    0xe9,   0x7f,     0x301,   0x200d,  0xfe0f, 0xfe0e,
    0x4e2d, 0x4e8c,  0x1F600, 0x1F469, 0x2764, 0x3042,  0x10EEEE, 0x1F1FA, 0x1F1F8, 0x0915,
    0x094d, 0xac00,
    // Prepend (joins what follows), Hangul jamo L, V, T and LVT, an emoji modifier, Thai.
    0x0600, 0x1100, 0x1161, 0x11A8, 0xAC01, 0x1F3FB, 0x0E01,
};

// Wide text between left and right margins, from every column (left and right of the margins
// included): the bulk printer and the one-codepoint printer leave the same cells, including in a
// region too narrow for a wide character, which takes empty cells however the text reaches it.
TEST(TerminalPrintSlice, WideTextWithinMarginsMatchesPrint) {
  static constexpr uint16_t kRegions[][2] = {{3, 3}, {0, 0}, {2, 3}, {2, 4}, {1, 6}, {0, 7}};
  const std::vector<uint32_t> wide = {0x4e2d, 0x6587, 0x1F600, 0xac00, 0x4e2d, 0x3042, 0x4e8c};
  // With clustering, narrow characters that a selector widens and joined emoji too.
  const std::vector<uint32_t> joined = {0x2764, 0xfe0f, 0x4e2d, 0x1F469, 0x200d, 0x1F469,
                                        'a',    0x2764, 0xfe0f, 0x6587, 0x2764, 0xfe0f};
  for (const auto& [left, right] : kRegions) {
    for (int k = 0; k < 16; k++) {
      const uint16_t col = static_cast<uint16_t>(k % 8);
      const bool cluster = k >= 8;
      const std::vector<uint32_t>& cps = cluster ? joined : wide;
      TestTerminal a(8, 3), b(8, 3);
      for (Terminal* t : {a.term, b.term}) {
        t->modes.set(Mode::grapheme_cluster, cluster);
        t->scrolling_region.left = left;
        t->scrolling_region.right = right;
        t->screen().cursorHorizontalAbsolute(col);
      }
      ASSERT_TRUE(a->printSlice(cps));
      for (uint32_t c : cps) ASSERT_TRUE(b->print(c));
      ASSERT_NO_FATAL_FAILURE(expectSameScreens(*a, *b))
          << left << "-" << right << " at " << col << (cluster ? " clustered" : "");
      ASSERT_NO_FATAL_FAILURE(expectSameStoredRows(*a, *b))
          << left << "-" << right << " at " << col << (cluster ? " clustered" : "");
      testing::check(*a);
      if (!cluster && left == right && col > right) {
        // Once wrapped into the region the text stays in its one column, as empty cells.
        EXPECT_EQ(b->screen().cursor.x, left);
        for (uint16_t y = 1; y < 3; y++) {
          for (uint16_t x = 0; x < 8; x++) {
            EXPECT_EQ(testing::cellAt(*b, x, y).wide(), Wide::narrow) << x << "," << y;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, TerminalPrintSliceRandom,
    ::testing::Values(SlicePool{"every_kind", kEveryKind, {}},
                      SlicePool{"mostly_latin1", {'a', 'q', ' ', '~', 0xe9, 0xff, 0x10, 0x7f},
                                kEveryKind},
                      SlicePool{"mostly_wide", {0x4e2d, 0xac00, 0x1F600, 0x1F680, 0x3042},
                                kEveryKind}),
    [](const auto& info) { return std::string(info.param.name); });

// Short ASCII runs between cursor moves, as programs redrawing parts of a screen write them,
// over cells left by styled, wide and erased writes, near margins and in a translating set:
// printSlice and print one codepoint at a time leave the same cells, rows (flags included),
// cursor and reference counts.
TEST(TerminalPrintSlice, ShortAsciiRunsMatchPrint) {
  static constexpr uint32_t kAscii[] = {'a', 'q', ' ', '~', 0x7f, 'x', 'Z'};
  std::mt19937 rng(77);
  for (int round = 0; round < 40; round++) {
    const uint16_t cols = static_cast<uint16_t>(4 + rng() % 20);
    const uint16_t rows = static_cast<uint16_t>(2 + rng() % 4);
    TestTerminal a(cols, rows), b(cols, rows);
    for (int step = 0; step < 120; step++) {
      const unsigned op = rng() % 12;
      const uint64_t row = 1 + rng() % rows, col = 1 + rng() % (cols + 2);
      const unsigned pick = static_cast<unsigned>(rng());
      std::vector<uint32_t> cps(1 + rng() % 18);
      for (uint32_t& c : cps) c = kAscii[rng() % std::size(kAscii)];
      for (Terminal* t : {a.term, b.term}) {
        Screen& s = t->screen();
        switch (op) {
          case 0:
            s.cursor.style.bg_color = pick % 2 ? style::Color::palette(pick % 8)
                                               : style::Color{};
            s.cursor.style.flags.set_bold(pick % 3 == 0);
            ASSERT_TRUE(s.manualStyleUpdate());
            break;
          case 1:
            s.cursor.protected_ = pick % 2 == 0;
            break;
          case 2:
            s.charset.configure(charsets::Slots::G0,
                                pick % 3 ? charsets::Charset::utf8 : charsets::Charset::dec_special);
            break;
          case 3:
            t->eraseLine(static_cast<uint8_t>(pick % 3), false);
            break;
          case 4:
            ASSERT_TRUE(t->print(0x4e2d));
            break;
          case 5:
            t->scrolling_region.right = static_cast<uint16_t>(pick % 2 ? cols - 1 : pick % cols);
            break;
          case 6:
          case 7:
          case 8:
            t->setCursorPos(row, col);
            break;
          default:
            if (t == a.term) {
              ASSERT_TRUE(t->printSlice(cps));
            } else {
              for (uint32_t c : cps) ASSERT_TRUE(t->print(c));
            }
            break;
        }
      }
      ASSERT_NO_FATAL_FAILURE(expectSameScreens(*a, *b)) << "round " << round;
      for (uint16_t y = 0; y < rows; y++) {
        ASSERT_EQ(testing::rowAt(*a, y).bits >> 32, testing::rowAt(*b, y).bits >> 32) << y;
        for (uint16_t x = 0; x < cols; x++) {
          ASSERT_EQ(testing::cellAt(*a, x, y).bits, testing::cellAt(*b, x, y).bits)
              << x << "," << y << " round " << round << " step " << step;
        }
      }
    }
    testing::check(*a);
    testing::check(*b);
  }
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

// Lines of every kind of text scrolled through a scrollback small enough that its pages are
// recycled many times over: the bulk printer and the one-codepoint printer store the same
// rows, and every invariant holds.
struct ScrollCase {
  const char* name;
  uint16_t cols;
  bool cluster;
};
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class TerminalPrintScrollback : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(TerminalPrintScrollback, SliceMatchesPrintOverRecycledPages) {
  static constexpr uint32_t kRare[] = {0xe9,   0x301,  0x200d,  0xfe0f,  0x1F600,  0x1F3FB,
                                       0xac00, 0x11A8, 0x0600,  0x1F1FA, 0x10EEEE, 0x7f,
                                       0x3042, 0x2764, 0x1F469, 0x0915,  0x094d,   0xff};
  const ScrollCase& c = GetParam();
  TerminalOptions opts;
  opts.max_scrollback_bytes = 3 * page::std_size;
  TestTerminal a(c.cols, 6, opts), b(c.cols, 6, opts);
  for (Terminal* t : {a.term, b.term}) t->modes.set(Mode::grapheme_cluster, c.cluster);
  std::mt19937 rng(99);
  for (int line = 0; line < 4000; line++) {
    std::vector<uint32_t> cps;
    const unsigned kind = rng() % 4;
    const size_t len = rng() % (2 * c.cols + 10);
    for (size_t i = 0; i < len; i++) {
      if (rng() % 24 == 0) {
        cps.push_back(kRare[rng() % std::size(kRare)]);
      } else if (kind == 0 || (kind == 2 && rng() % 2)) {
        cps.push_back(rng() % 6 == 0 ? ' ' : 'a' + rng() % 26);
      } else {
        cps.push_back(0x4E00 + rng() % 500);
      }
    }
    if (line % 97 == 0) {
      for (Terminal* t : {a.term, b.term}) {
        Screen& s = t->screen();
        s.cursor.style.flags.set_bold(line % 2 == 0);
        s.cursor.style.bg_color =
            line % 3 == 0 ? style::Color::palette(static_cast<uint8_t>(line)) : style::Color{};
        ASSERT_TRUE(s.manualStyleUpdate());
      }
    }
    if (line % 31 == 0) {
      // Back up over written rows, so that later lines overwrite wide, styled and joined cells.
      const uint64_t row = 1 + rng() % 6, col = 1 + rng() % c.cols;
      a->setCursorPos(row, col);
      b->setCursorPos(row, col);
    }
    ASSERT_TRUE(a->printSlice(cps));
    for (uint32_t cp : cps) ASSERT_TRUE(b->print(cp));
    for (Terminal* t : {a.term, b.term}) {
      t->screen().cursorHorizontalAbsolute(0);
      ASSERT_TRUE(t->index());
    }
    if (line % 500 == 0) {
      ASSERT_NO_FATAL_FAILURE(expectSameStoredRows(*a, *b)) << "line " << line;
      testing::check(*a);
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectSameStoredRows(*a, *b));
  testing::check(*a);
  testing::check(*b);
  // The scrollback was pruned and its pages reused.
  EXPECT_LT(a->screen().page_list.total_rows, 4000u);
}

INSTANTIATE_TEST_SUITE_P(Widths, TerminalPrintScrollback,
                         ::testing::Values(ScrollCase{"cols80", 80, false},
                                           ScrollCase{"cols80_cluster", 80, true},
                                           ScrollCase{"cols37_cluster", 37, true},
                                           ScrollCase{"cols215", 215, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivant::terminal
