// Resize without reflow and the column reflow, checked against a logical-line model.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "lib/LogCapture_test_util.h"
#include "page/PageList.h"
#include "page/PageListReflow.h"
#include "page/PageList_test_util.h"

namespace brivant::terminal {
namespace {

using namespace testing_util;
using Req = PageList::ResizeRequest;
using Lines = std::vector<std::vector<LCell>>;

std::vector<LCell> text(std::string_view s) {
  std::vector<LCell> out;
  for (char ch : s) out.push_back(LCell{static_cast<uint8_t>(ch)});
  return out;
}

// Where two line lists first differ, for short failure messages.
std::string firstDifference(const Lines& a, const Lines& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
    if (i >= a.size() || i >= b.size()) {
      return "line counts " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    }
    if (a[i] == b[i]) continue;
    for (size_t k = 0; k < std::max(a[i].size(), b[i].size()); k++) {
      if (k >= a[i].size() || k >= b[i].size() || !(a[i][k] == b[i][k])) {
        std::ostringstream os;
        os << "line " << i << " cell " << k << ": ";
        if (k < a[i].size())
          os << a[i][k];
        else
          os << "(end)";
        os << " vs ";
        if (k < b[i].size())
          os << b[i][k];
        else
          os << "(end)";
        return os.str();
      }
    }
  }
  return "";
}

#define EXPECT_LINES(a, b)                        \
  do {                                            \
    const std::string d_ = firstDifference(a, b); \
    EXPECT_TRUE(d_.empty()) << d_;                \
  } while (0)

Req cols(uint16_t c, bool reflow = true) {
  Req r;
  r.cols = c;
  r.reflow = reflow;
  return r;
}

Req rowsReq(uint16_t n, std::optional<PageList::ResizeCursor> cursor, bool anchor = true) {
  Req r;
  r.rows = n;
  r.cursor = cursor;
  r.reflow = false;
  r.anchor_cursor = anchor;
  return r;
}

// --- Without reflow ----------------------------------------------------------------------

TEST_F(PageListTest, NarrowingCutsAWideCharacterWhoseTailWouldGo) {
  PageList l = make(10, 3);
  std::vector<LCell> line = text("abcd");
  line.push_back(LCell{0x4E00, true});  // columns 4 and 5
  line.push_back(LCell{'z'});
  layLines(l, {line});
  Pin* pin = *l.trackPin(Pin{l.first, 1, 8});
  ASSERT_TRUE(l.resize(cols(5, false)).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(rowText(Pin{l.first, 0, 0}), "abcd");
  EXPECT_EQ(l.first->page.getRow(0)->cells().ptr(l.first->page.base())[4].wide(),
            page::Wide::narrow);
  EXPECT_EQ(*pin, (Pin{l.first, 1, 4}));
  // Widening again shows blanks where the cut text was.
  ASSERT_TRUE(l.resize(cols(10, false)).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(rowText(Pin{l.first, 0, 0}), "abcd");
}

TEST_F(PageListTest, NarrowingReleasesWhatTheCutCellsHeld) {
  PageList l = make(10, 2);
  std::vector<LCell> line = text("ab");
  for (int i = 0; i < 6; i++) line.push_back(LCell{'x', false, {0x301}, 0x1234, "u"});
  layLines(l, {line});
  ASSERT_TRUE(l.resize(cols(4, false)).has_value());
  EXPECT_VALID(l);
  const page::Page& p = l.first->page;
  EXPECT_EQ(p.grapheme_map.map(p.base()).count(), 2u);
  EXPECT_EQ(p.hyperlink_map.map(p.base()).count(), 2u);
  ASSERT_TRUE(l.resize(cols(2, false)).has_value());
  EXPECT_VALID(l);
  EXPECT_FALSE(p.getRow(0)->grapheme());
  EXPECT_FALSE(p.getRow(0)->hyperlink());
  EXPECT_FALSE(p.getRow(0)->styled());
  EXPECT_EQ(p.styles.count(), 0u);
}

TEST_F(PageListTest, WideningTurnsAnEdgeSpacerHeadIntoABlank) {
  PageList l = make(5, 3);
  std::vector<LCell> line = text("abcd");
  line.push_back(LCell{0x4E00, true});
  layLines(l, {line});
  ASSERT_EQ(l.first->page.getRow(0)->cells().ptr(l.first->page.base())[4].wide(),
            page::Wide::spacer_head);
  Pin* pin = *l.trackPin(Pin{l.first, 1, 1});
  ASSERT_TRUE(l.resize(cols(8, false)).has_value());
  EXPECT_VALID(l);
  const page::Page& p = l.first->page;
  EXPECT_EQ(p.getRow(0)->cells().ptr(p.base())[4].wide(), page::Wide::narrow);
  EXPECT_TRUE(p.getRow(0)->wrap());
  EXPECT_TRUE(p.getRow(1)->wrap_continuation());
  EXPECT_EQ(readCell(Pin{l.first, 1, 0}), (LCell{0x4E00, true}));
  EXPECT_EQ(*pin, (Pin{l.first, 1, 1}));
}

TEST_F(PageListTest, WideningRebuildsNarrowPagesKeepingEverything) {
  PageList l = make(80, 24);
  Lines lines;
  std::mt19937 rng(5);
  for (int i = 0; i < 700; i++) {
    std::vector<LCell> line;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 60); k++) {
      LCell c{static_cast<uint32_t>('a' + rng() % 26)};
      if (rng() % 10 == 0) c.style = 1 + rng() % 40;
      if (rng() % 30 == 0) c.graphemes = {0x301};
      if (rng() % 40 == 0) c.uri = "l" + std::to_string(rng() % 3);
      line.push_back(c);
    }
    lines.push_back(line);
  }
  layLines(l, lines);
  Pin* pin = *l.trackPin(pinAt(l, PointTag::screen, 7, 650));
  const LCell at_pin = readCell(*pin);
  const Lines before = logicalLines(l);
  ASSERT_TRUE(l.resize(cols(200, false)).has_value());
  EXPECT_VALID(l);
  EXPECT_LINES(logicalLines(l), before);
  EXPECT_EQ(readCell(*pin), at_pin);
  EXPECT_EQ(absRow(l, *pin), 650u);
}

TEST_F(PageListTest, ShrinkingTheHeightTrimsBlankRowsUnderTheCursorFirst) {
  PageList l = make(10, 10);
  writeRow(Pin{l.first, 0, 0}, "top");
  writeRow(Pin{l.first, 3, 0}, "cursor");
  Pin* cursor = *l.trackPin(Pin{l.first, 3, 2});
  ASSERT_TRUE(l.resize(rowsReq(6, PageList::ResizeCursor{cursor, 2, 3})).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(l.total_rows, 6u);
  EXPECT_EQ(l.rows, 6);
  EXPECT_EQ(*cursor, (Pin{l.first, 3, 2}));
  // Not enough blank rows: the cursor's row stays and the top rows become history.
  ASSERT_TRUE(l.resize(rowsReq(2, PageList::ResizeCursor{cursor, 2, 3})).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(l.total_rows, 4u);
  EXPECT_EQ(rowText(l.getTopLeft(PointTag::active)), "");
  EXPECT_EQ(absRow(l, *cursor), 3u);
  EXPECT_EQ(l.pointFromPin(PointTag::active, *cursor)->coord.y, 1u);
}

TEST_F(PageListTest, GrowingTheHeightPullsHistoryOnlyForACursorOnTheLastRow) {
  for (int mode = 0; mode < 3; mode++) {
    PageList l = make(10, 5);
    for (int i = 0; i < 20; i++) ASSERT_TRUE(l.grow().has_value());
    // mode 0: cursor on the last row; 1: cursor higher up; 2: last row but not anchored.
    const uint16_t cy = mode == 1 ? 2 : 4;
    Pin* cursor = *l.trackPin(pinAt(l, PointTag::active, 0, cy));
    ASSERT_TRUE(l.resize(rowsReq(8, PageList::ResizeCursor{cursor, 0, cy}, mode != 2)).has_value());
    EXPECT_VALID(l);
    EXPECT_EQ(l.total_rows, mode == 0 ? 25u : 28u) << mode;
    EXPECT_EQ(l.pointFromPin(PointTag::active, *cursor)->coord.y, mode == 0 ? 7u : cy) << mode;
  }
}

// --- Reflow ------------------------------------------------------------------------------

TEST_F(PageListTest, ReflowJoinsAndSplitsSoftWrappedLines) {
  PageList l = make(10, 5);
  layLines(l, {text("abcdefghijklmno"), text("xy")});
  ASSERT_TRUE(l.first->page.getRow(0)->wrap());
  ASSERT_TRUE(l.resize(cols(20)).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(screenText(l)[0], "abcdefghijklmno");
  EXPECT_EQ(screenText(l)[1], "xy");
  EXPECT_FALSE(l.first->page.getRow(0)->wrap());
  EXPECT_FALSE(l.first->page.getRow(1)->wrap_continuation());

  ASSERT_TRUE(l.resize(cols(4)).has_value());
  EXPECT_VALID(l);
  const std::vector<std::string> want = {"abcd", "efgh", "ijkl", "mno", "xy"};
  const std::vector<std::string> got = screenText(l);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), want);
  for (uint16_t y = 0; y < 4; y++) {
    EXPECT_EQ(l.first->page.getRow(y)->wrap(), y < 3);
    EXPECT_EQ(l.first->page.getRow(y)->wrap_continuation(), y > 0);
  }
}

TEST_F(PageListTest, ReflowDropsTrailingBlanksAndKeepsBlankRowsBetween) {
  PageList l = make(10, 6);
  writeRow(Pin{l.first, 0, 0}, "one");
  writeRow(Pin{l.first, 2, 0}, "three");
  l.first->page.getRow(4)->set_semantic_prompt(page::RowPromptKind::prompt);
  ASSERT_TRUE(l.resize(cols(5)).has_value());
  EXPECT_VALID(l);
  std::vector<std::string> t = screenText(l);
  EXPECT_EQ(t[0], "one");
  EXPECT_EQ(t[1], "");
  EXPECT_EQ(t[2], "three");
  EXPECT_EQ(l.total_rows, 6u);
  EXPECT_EQ(pinAt(l, PointTag::screen, 0, 4).row()->semantic_prompt(), page::RowPromptKind::prompt);
}

TEST_F(PageListTest, ReflowEndsTheLineAtABlankContinuationRow) {
  PageList l = make(4, 4);
  writeRow(Pin{l.first, 0, 0}, "abcd");
  l.first->page.getRow(0)->set_wrap(true);
  l.first->page.getRow(1)->set_wrap_continuation(true);
  writeRow(Pin{l.first, 2, 0}, "ef");
  ASSERT_TRUE(l.resize(cols(8)).has_value());
  EXPECT_EQ(screenText(l)[0], "abcd");
  EXPECT_EQ(screenText(l)[1], "ef");
  EXPECT_VALID(l);
}

TEST_F(PageListTest, ReflowMovesAWideCharacterOffTheLastColumn) {
  PageList l = make(6, 3);
  std::vector<LCell> line = text("abcde");
  line.push_back(LCell{0x4E00, true});
  line.push_back(LCell{'f'});
  layLines(l, {line});  // a b c d e [head] / 一 f
  Pin* on_wide = *l.trackPin(Pin{l.first, 1, 0});
  ASSERT_TRUE(l.resize(cols(5)).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(screenText(l)[0], "abcde");
  EXPECT_EQ(readCell(Pin{l.first, 1, 0}), (LCell{0x4E00, true}));
  EXPECT_EQ(*on_wide, (Pin{l.first, 1, 0}));

  ASSERT_TRUE(l.resize(cols(3)).has_value());
  EXPECT_VALID(l);
  // a b c / d e [head] / 一 f: the pin stays on the spacer head left behind.
  EXPECT_EQ((Pin{l.first, 1, 2}).cell()->wide(), page::Wide::spacer_head);
  EXPECT_EQ(*on_wide, (Pin{l.first, 1, 2}));
  EXPECT_EQ(readCell(Pin{l.first, 2, 0}), (LCell{0x4E00, true}));
}

TEST_F(PageListTest, ReflowIntoOneColumnBlanksWideCharacters) {
  PageList l = make(4, 3);
  std::vector<LCell> line = {LCell{'a'}, LCell{0x4E00, true}, LCell{'b'}};
  layLines(l, {line});
  ASSERT_TRUE(l.resize(cols(1)).has_value());
  EXPECT_VALID(l);
  const std::vector<std::string> want = {"a", "", "b"};
  const std::vector<std::string> got = screenText(l);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), want);
}

TEST_F(PageListTest, ReflowPinsInTrailingBlanks) {
  PageList l = make(10, 4);
  writeRow(Pin{l.first, 0, 0}, "ab");
  writeRow(Pin{l.first, 1, 0}, "cd");
  Pin* other = *l.trackPin(Pin{l.first, 0, 9});
  Pin* cursor = *l.trackPin(Pin{l.first, 1, 7});
  Req r = cols(5);
  r.cursor = PageList::ResizeCursor{cursor, 7, 1};
  ASSERT_TRUE(l.resize(r).has_value());
  EXPECT_VALID(l);
  // The plain pin is pulled back to the last column of its first row; the cursor keeps its
  // column, extending (and here wrapping) its row.
  EXPECT_EQ(*other, (Pin{l.first, 0, 4}));
  EXPECT_EQ(*cursor, (Pin{l.first, 2, 2}));
  EXPECT_TRUE(l.first->page.getRow(1)->wrap());
}

TEST_F(PageListTest, ReflowKeepsAtMost64GraphemeCodepoints) {
  PageList l = make(10, 2);
  LCell c{'e'};
  // Written directly: appendGrapheme itself stops at 64.
  layLines(l, {{c}});
  {
    page::Page& p = l.first->page;
    page::Cell* cell = Pin{l.first, 0, 0}.cell();
    for (uint32_t i = 0; i < 70; i++)
      ASSERT_TRUE(p.appendGrapheme(p.getRow(0), cell, 0x300 + i).has_value());
  }
  ASSERT_TRUE(l.resize(cols(5)).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(readCell(Pin{l.first, 0, 0}).graphemes.size(), 64u);
}

TEST_F(PageListTest, NarrowingAboveBlankRowsDoesNotPullHistoryIntoView) {
  for (bool anchor : {true, false}) {
    PageList l = make(10, 5);
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(l.grow().has_value());
      writeRow(l.getTopLeft(PointTag::active), "h" + std::to_string(i));
    }
    // A cleared screen with the cursor at its top.
    for (uint32_t y = 0; y < 5; y++)
      PageList::clearRow(l.last->page, pinAt(l, PointTag::active, 0, y).row());
    Pin* cursor = *l.trackPin(pinAt(l, PointTag::active, 0, 0));
    Req r = cols(6);
    r.cursor = PageList::ResizeCursor{cursor, 0, 0};
    r.anchor_cursor = anchor;
    ASSERT_TRUE(l.resize(r).has_value());
    EXPECT_VALID(l);
    EXPECT_EQ(l.pointFromPin(PointTag::active, *cursor)->coord.y, 0u) << anchor;
    for (uint32_t y = 0; y < 5; y++) {
      EXPECT_EQ(rowText(pinAt(l, PointTag::active, 0, y)), "") << anchor << " " << y;
    }
  }
}

// The list's one page replaced by `count` pages of `cap`, every row in use.
void replacePages(PageList& l, const page::Capacity& cap, int count) {
  for (int i = 0; i < count; i++) {
    Node* n = *l.createPage(cap);
    n->page.size.rows = cap.rows;
    l.insertAfter(l.last, n);
    l.total_rows += cap.rows;
  }
  l.total_rows -= l.first->page.size.rows;
  l.erasePage(l.first);
}

TEST_F(PageListTest, ReflowMovesFullRowsToFreshPages) {
  // Source pages of 40 rows whose cells each carry their own link, close to the largest
  // hyperlink set a page can have: narrower destination pages hold more cells, fill their sets
  // and move their last row on to fresh pages.
  PageList l = make(40, 4);
  const page::Capacity cap{8192, 65536, 40, 40, 128, 65535};
  replacePages(l, cap, 4);
  Lines lines;
  for (int i = 0; i < 80; i++) {
    std::vector<LCell> line;
    // Two full rows at the new width.
    for (int k = 0; k < 66; k++) {
      line.push_back(LCell{
          static_cast<uint32_t>('a' + k % 26), false, {}, 0, "u" + std::to_string(i * 66 + k)});
    }
    lines.push_back(line);
  }
  layLines(l, lines);
  ASSERT_EQ(nodeCount(l), 4u);
  const Lines before = logicalLines(l);
  lib::LogCapture logs;
  const uint64_t moved = detail::g_reflow_rows_moved;
  ASSERT_TRUE(l.resize(cols(33)).has_value());
  EXPECT_GT(detail::g_reflow_rows_moved, moved);

  EXPECT_VALID(l);
  EXPECT_LINES(logicalLines(l), before);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.level, 99u) << line.message;
}

TEST_F(PageListTest, ReflowGrowsAHyperlinkMapThatReachesItsMaximum) {
  // Two standard source pages with 100 linked cells each flow into one destination page: its
  // map (128 slots, at most 102 entries) must grow when it is full, not when it passes 80%.
  PageList l = make(215, 2);
  std::vector<LCell> linked;
  for (int k = 0; k < 100; k++) linked.push_back(LCell{'l', false, {}, 0, "https://same"});
  Lines lines{linked};
  for (int i = 0; i < 216; i++) lines.push_back(text("x"));
  lines.push_back(linked);
  layLines(l, lines);
  ASSERT_EQ(nodeCount(l), 2u);
  ASSERT_EQ(l.first->page.capacity.hyperlink_bytes, page::std_capacity.hyperlink_bytes);
  const Lines before = logicalLines(l);
  ASSERT_TRUE(l.resize(cols(80)).has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(nodeCount(l), 1u);
  EXPECT_LINES(logicalLines(l), before);
  const page::Page& p = l.first->page;
  EXPECT_EQ(p.hyperlink_map.map(p.base()).count(), 200u);
}

TEST_F(PageListTest, ReflowMovesRowsOnWhenTheLinkMapCannotGrow) {
  // From 39,360 link bytes on, a page's link map has its largest size: 32768 slots, at most
  // 26214 linked cells, though the bytes can still grow to 65535. Source pages of 26000 linked
  // cells flow into wider destination pages of about 4000 rows, 28000 cells: when the map is
  // full and growing the bytes leaves it as it is, rows move on to fresh pages.
  PageList l = make(5, 2);
  const page::Capacity cap{8192, 2048, 5, 5200, 128, 49152};
  replacePages(l, cap, 2);
  const Lines lines{std::vector<LCell>(2 * 5200 * 5, LCell{'l', false, {}, 0, "https://same"})};
  layLines(l, lines);
  ASSERT_EQ(nodeCount(l), 2u);
  const Lines before = logicalLines(l);
  const uint64_t moved = detail::g_reflow_rows_moved;
  ASSERT_TRUE(l.resize(cols(7)).has_value());
  EXPECT_GT(detail::g_reflow_rows_moved, moved);
  EXPECT_VALID(l);
  EXPECT_LINES(logicalLines(l), before);
}

// Runs of one link over source pages whose link sets number different links alike (each page
// of 12 rows gives its own first link the same id): every cell keeps its own link through each
// width.
TEST_F(PageListTest, ReflowKeepsRunsOfLinksAcrossPages) {
  PageList l = make(40, 4);
  replacePages(l, page::Capacity{8192, 4096, 40, 12, 128, 4096}, 5);
  Lines lines;
  for (int i = 0; i < 60; i++) {
    std::vector<LCell> line;
    for (int k = 0; k < 40; k++) {
      const std::string uri = k < 30   ? "https://e/page" + std::to_string(i / 12)
                              : k < 34 ? ""
                                       : "https://e/" + std::to_string(i % 3);
      line.push_back(LCell{static_cast<uint32_t>('a' + k % 26), false, {}, 0, uri});
    }
    lines.push_back(line);
  }
  layLines(l, lines);
  ASSERT_GE(nodeCount(l), 5u);
  const Lines before = logicalLines(l);
  for (const uint16_t w : {17, 33, 7, 60, 120, 40}) {
    ASSERT_TRUE(l.resize(cols(w)).has_value()) << w;
    EXPECT_VALID(l);
    EXPECT_LINES(logicalLines(l), before);
  }
}

TEST_F(PageListTest, AMovedRowGetsRoomForWhatItHolds) {
  // A row holding more graphemes than the adjusted capacity allows (joined from a page with
  // more grapheme room) still fits the page it moves to.
  PageList l = make(40, 2);
  std::vector<LCell> line;
  for (int k = 0; k < 40; k++) line.push_back(LCell{'g', false, std::vector<uint32_t>(64, 0x301)});
  layLines(l, {line});
  const page::Page& p = l.first->page;
  ASSERT_GT(p.capacity.grapheme_bytes, page::std_capacity.grapheme_bytes);
  const page::Capacity moved = detail::moveRowCapacity(page::std_capacity, p, 0, 40);
  EXPECT_GE(moved.grapheme_bytes, 40u * 256);
  EXPECT_EQ(moved.cols, 40);
  EXPECT_EQ(moved.string_bytes, page::std_capacity.string_bytes);
  // And the row really fits a page of that capacity.
  Node* n = *l.createPage(moved);
  EXPECT_TRUE(n->page.clonePartialRowFrom(p, n->page.getRow(0), p.getRow(0), 0, 40).has_value());
  l.destroyNode(n);
}

// --- Model-based random reflow -----------------------------------------------------------

Lines randomLines(std::mt19937& rng, size_t n, bool rich, bool wide = true, uint32_t styles = 30) {
  Lines lines;
  for (size_t i = 0; i < n; i++) {
    std::vector<LCell> line;
    const size_t len = rng() % 5 == 0 ? 0 : 1 + rng() % 90;
    for (size_t k = 0; k < len; k++) {
      LCell c;
      const uint32_t kind = rng() % 20;
      c.cp = kind == 0 ? 0 : static_cast<uint32_t>('!' + rng() % 90);
      if (kind == 1 && wide) {
        c.cp = 0x4E00 + rng() % 100;
        c.wide = true;
      }
      if (rich) {
        if (rng() % 6 == 0) c.style = 1 + rng() % styles;
        if (c.cp != 0 && rng() % 15 == 0) c.graphemes.assign(1 + rng() % 3, 0x300 + rng() % 16);
        if (rng() % 12 == 0) c.uri = "https://e/" + std::to_string(rng() % 4);
      }
      line.push_back(c);
    }
    // A line ends in a visible cell, so that no blank continuation row merges two lines.
    if (!line.empty()) line.back() = LCell{'.'};
    lines.push_back(line);
  }
  return lines;
}

struct PinnedCell {
  Pin* pin;
  LCell cell;
};

void reflowAgainstModel(PageListTest& t, uint32_t seed, bool rich) {
  std::mt19937 rng(seed);
  PageList l = t.make(static_cast<uint16_t>(20 + rng() % 100), 8);
  const Lines lines = randomLines(rng, 40 + rng() % 150, rich);
  layLines(l, lines);
  const Lines model = logicalLines(l);
  std::vector<PinnedCell> pins;
  for (int i = 0; i < 12; i++) {
    auto it = l.cellIterator(PageList::Direction::down);
    const uint64_t skip = rng() % (l.total_rows * l.cols);
    std::optional<Pin> p;
    for (uint64_t k = 0; k <= skip; k++) p = it.next();
    if (!p || !p->cell()->hasText() || p->cell()->wide() == page::Wide::spacer_tail) continue;
    pins.push_back({*l.trackPin(*p), readCell(*p)});
  }
  for (int step = 0; step < 4; step++) {
    const uint16_t w = static_cast<uint16_t>(2 + rng() % 150);
    if (w == l.cols) continue;
    Req r = cols(w);
    auto res = l.resize(r);
    ASSERT_TRUE(res.has_value()) << errorName(res.error());
    const char* e = l.verify();
    ASSERT_EQ(e, nullptr) << e << " seed " << seed << " width " << w;
    const std::string d = firstDifference(logicalLines(l), model);
    ASSERT_TRUE(d.empty()) << d << " seed " << seed << " width " << w;
    for (const PinnedCell& pc : pins) {
      EXPECT_FALSE(pc.pin->garbage);
      EXPECT_EQ(readCell(*pc.pin), pc.cell) << "seed " << seed << " width " << w;
    }
  }
}

TEST_F(PageListTest, ReflowMatchesTheLogicalLineModelOnPlainText) {
  for (uint32_t seed = 1; seed <= 12; seed++) reflowAgainstModel(*this, seed, false);
}

TEST_F(PageListTest, ReflowMatchesTheLogicalLineModelOnRichContent) {
  for (uint32_t seed = 100; seed <= 110; seed++) reflowAgainstModel(*this, seed, true);
}

// The run copy against the per-cell rules: the same pages, cell for cell.
TEST_F(PageListTest, ReflowRunCopyEqualsThePerCellRules) {
  for (uint32_t seed = 200; seed < 206; seed++) {
    std::vector<std::vector<uint64_t>> results[2];
    for (int plain = 0; plain < 2; plain++) {
      detail::g_reflow_block_copy = plain == 0;
      std::mt19937 rng(seed);
      PageList l = make(static_cast<uint16_t>(30 + rng() % 50), 6);
      layLines(l, randomLines(rng, 60, true));
      ASSERT_TRUE(l.resize(cols(static_cast<uint16_t>(17 + rng() % 70))).has_value());
      EXPECT_VALID(l);
      auto it = l.rowIterator(PageList::Direction::down);
      while (auto p = it.next()) {
        page::Page& pg = p->node->page;
        const page::Row* row = pg.getRow(p->y);
        std::vector<uint64_t> bits{row->bits >> 32};
        for (uint16_t x = 0; x < pg.size.cols; x++) {
          const page::Cell cell = row->cells().ptr(pg.base())[x];
          bits.push_back(cell.bits);
        }
        results[plain].push_back(bits);
      }
    }
    detail::g_reflow_block_copy = true;
    EXPECT_EQ(results[0], results[1]) << seed;
  }
}

// --- Running out of memory -----------------------------------------------------------------

// Every row as stored: its cells (trailing empty ones dropped) and a final pseudo-cell holding
// the wrap flags and whether the last cell is a spacer head.
Lines physicalRows(const PageList& l) {
  Lines out;
  auto it = l.rowIterator(PageList::Direction::down);
  while (auto r = it.next()) {
    std::vector<LCell> row;
    for (uint16_t x = 0; x < l.cols; x++) row.push_back(readCell(Pin{r->node, r->y, x}));
    while (!row.empty() && row.back().empty()) row.pop_back();
    const page::Row* h = r->row();
    const bool head = Pin{r->node, r->y, static_cast<uint16_t>(l.cols - 1)}.cell()->wide() ==
                      page::Wide::spacer_head;
    row.push_back(LCell{0,
                        false,
                        {},
                        static_cast<uint32_t>(h->wrap() * 2 + h->wrap_continuation() + head * 4),
                        "flags"});
    out.push_back(row);
  }
  return out;
}

// Fails the i-th allocation of either allocator from the start of a resize: the resize either
// succeeds or reports OutOfMemory with the list valid and every row and pin as it was.
void resizeUnderFailures(PageListTest& t, Req req, size_t lines, bool rich, bool wide = true,
                         uint32_t styles = 30) {
  for (int which = 0; which < 2; which++) {
    for (size_t i = 0;; i++) {
      std::mt19937 rng(77);
      PageList l = t.make(60, 6);
      layLines(l, randomLines(rng, lines, rich, wide, styles));
      Pin* pin = *l.trackPin(pinAt(l, PointTag::screen, 3, 20));
      const Pin pin_before = *pin;
      const Lines before = logicalLines(l);
      const Lines rows_before = physicalRows(l);
      const uint16_t cols_before = l.cols;
      // Nothing pooled: every page and node the resize needs is a fresh allocation.
      std::vector<void*> held_pages, held_nodes;
      while (l.pool.pages.freeCount() > 0) held_pages.push_back(*l.pool.pages.create());
      while (l.pool.nodes.freeCount() > 0) held_nodes.push_back(*l.pool.nodes.create());
      lib::FailingAllocator& a = which == 0 ? t.general : t.pages;
      const size_t failures = a.failures();
      a.failAt(i);
      auto r = l.resize(req);
      for (void* p : held_pages) l.pool.pages.destroy(p);
      for (void* n : held_nodes) l.pool.nodes.destroy(n);
      const bool failed_any = a.failures() > failures;
      t.general.neverFail();
      t.pages.neverFail();
      const char* e = l.verify();
      ASSERT_EQ(e, nullptr) << e << " failing allocation " << i;
      if (!r) {
        EXPECT_EQ(r.error(), Error::OutOfMemory);
        EXPECT_EQ(l.cols, cols_before);
        EXPECT_LINES(physicalRows(l), rows_before);
        EXPECT_EQ(*pin, pin_before);
      } else if (req.reflow) {
        EXPECT_LINES(logicalLines(l), before);
      } else if (!wide) {
        // (A widened row's spacer head at the old edge becomes a blank cell.)
        EXPECT_LINES(physicalRows(l), rows_before);
      }
      if (!failed_any) break;  // the resize ran through without reaching allocation i
      ASSERT_LT(i, 2000u);
    }
  }
}

TEST_F(PageListTest, ReflowUnderAllocationFailures) {
  // Enough rows for several pages (past the pooled buffers) and enough styles that the
  // destination pages grow.
  resizeUnderFailures(*this, cols(23), 500, true, true, 400);
  resizeUnderFailures(*this, cols(140), 600, true, true, 400);
}

TEST_F(PageListTest, WideningUnderAllocationFailures) {
  // Without wide characters: a spacer head at the old edge becomes a blank cell when widened.
  resizeUnderFailures(*this, cols(140, false), 400, true, false, 400);
}

// A widening that fails on a later page gives the rows it had rebuilt their spacer heads back.
TEST_F(PageListTest, FailedWideningKeepsSpacerHeads) {
  const auto spacerHeadRow = [](Node* n) {
    writeRow(Pin{n, 0, 0}, "abcdefghi");
    page::Cell* head = Pin{n, 0, 9}.cell();
    *head = page::Cell{};
    head->set_wide(page::Wide::spacer_head);
    Pin{n, 0, 0}.row()->set_wrap(true);
    *Pin{n, 1, 0}.cell() = page::Cell::init(0x4E00);
    Pin{n, 1, 0}.cell()->set_wide(page::Wide::wide);
    Pin{n, 1, 1}.cell()->set_wide(page::Wide::spacer_tail);
    Pin{n, 1, 0}.row()->set_wrap_continuation(true);
  };
  bool failed_late = false;
  for (size_t i = 0;; i++) {
    PageList l = make(10, 5);
    while (nodeCount(l) < 2 || l.last->page.size.rows < 3000) ASSERT_TRUE(l.grow().has_value());
    spacerHeadRow(l.first);
    spacerHeadRow(l.last);
    const Lines before = physicalRows(l);
    std::vector<void*> held;
    while (l.pool.pages.freeCount() > 0) held.push_back(*l.pool.pages.create());
    pages.failAt(i, true);
    auto r = l.resize(cols(20, false));
    pages.neverFail();
    for (void* p : held) l.pool.pages.destroy(p);
    EXPECT_VALID(l);
    if (r) break;
    EXPECT_LINES(physicalRows(l), before);
    failed_late = failed_late || i > 0;
    ASSERT_LT(i, 100u);
  }
  EXPECT_TRUE(failed_late);
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

using namespace testing_util;

// Random sequences of every structural operation, with the full invariant check after each.
TEST_F(PageListTest, RandomOperationsKeepEveryInvariant) {
  for (uint32_t seed = 1; seed <= 6; seed++) {
    std::mt19937 rng(seed);
    PageList l = make(static_cast<uint16_t>(10 + rng() % 90), static_cast<uint16_t>(3 + rng() % 20),
                      rng() % 2 ? std::optional<uint64_t>(rng() % 3000000) : std::nullopt,
                      rng() % 2 ? std::optional<uint64_t>(rng() % 2000) : std::nullopt);
    std::vector<Pin*> pins;
    for (int step = 0; step < 250; step++) {
      const uint32_t op = rng() % 14;
      std::string what;
      switch (op) {
        case 0:
        case 1:
        case 2: {
          what = "grow";
          const int n = 1 + static_cast<int>(rng() % 200);
          for (int i = 0; i < n; i++) {
            ASSERT_TRUE(l.grow().has_value());
            Pin p = l.getTopLeft(PointTag::active);
            p = *p.down(l.rows - 1);
            writeRow(p, std::string(1 + rng() % l.cols, static_cast<char>('a' + rng() % 26)));
            if (rng() % 3 == 0) p.row()->set_wrap(true);
          }
          break;
        }
        case 3: {
          what = "track";
          auto it = l.cellIterator(PageList::Direction::down);
          std::optional<Pin> p = it.next();
          for (uint64_t k = rng() % 5000; k > 0 && p; k--) p = it.next();
          if (p) pins.push_back(*l.trackPin(*p));
          break;
        }
        case 4:
          what = "untrack";
          if (!pins.empty()) {
            const size_t i = rng() % pins.size();
            l.untrackPin(pins[i]);
            pins.erase(pins.begin() + static_cast<ptrdiff_t>(i));
          }
          break;
        case 5:
          what = "scroll";
          switch (rng() % 5) {
            case 0:
              l.scroll(PageList::ScrollRequest::toRow(rng() % (l.total_rows + 5)));
              break;
            case 1:
              l.scroll(PageList::ScrollRequest::deltaRow(static_cast<int64_t>(rng() % 400) - 200));
              break;
            case 2:
              l.scroll(PageList::ScrollRequest::toTop());
              break;
            case 3:
              l.scroll(PageList::ScrollRequest::deltaPrompt(static_cast<int64_t>(rng() % 5) - 2));
              break;
            default:
              l.scroll(PageList::ScrollRequest::toActive());
              break;
          }
          break;
        case 6:
        case 7:
        case 8: {
          what = "resize";
          PageList::ResizeRequest r;
          if (rng() % 3 != 0) r.cols = static_cast<uint16_t>(2 + rng() % 150);
          if (rng() % 2 == 0) r.rows = static_cast<uint16_t>(1 + rng() % 40);
          r.reflow = rng() % 4 != 0;
          r.anchor_cursor = rng() % 2 == 0;
          if (!pins.empty() && rng() % 2 == 0) {
            Pin* c = pins[rng() % pins.size()];
            if (auto pt = l.pointFromPin(PointTag::active, *c)) {
              r.cursor = PageList::ResizeCursor{c, pt->coord.x, static_cast<uint16_t>(pt->coord.y)};
            }
          }
          ASSERT_TRUE(l.resize(r).has_value());
          break;
        }
        case 9:
          what = "eraseHistory";
          l.eraseHistory();
          break;
        case 10:
          what = "scrollClear";
          ASSERT_TRUE(l.scrollClear().has_value());
          break;
        case 11: {
          what = "increaseCapacity";
          Node* n = nthNode(l, rng() % nodeCount(l));
          auto dim = static_cast<PageList::IncreaseCapacity>(rng() % 4);
          (void)l.increaseCapacity(n, rng() % 5 == 0 ? std::nullopt : std::optional(dim));
          break;
        }
        case 12:
          what = "limit";
          l.limits.max_rows = rng() % 3000;
          l.limits.enforce(l, PageList::Limits::Mode::rows);
          break;
        default:
          what = "reset";
          if (rng() % 4 == 0) {
            ASSERT_TRUE(l.reset().has_value());
          }
          break;
      }
      const char* e = l.verify();
      ASSERT_EQ(e, nullptr) << e << " after " << what << " step " << step << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace brivant::terminal
