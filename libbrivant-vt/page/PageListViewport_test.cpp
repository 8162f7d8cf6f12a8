// Viewport modes and scroll requests; page, row, cell and prompt iterators.
#include <gtest/gtest.h>

#include <ostream>

#include "page/PageList.h"
#include "page/PageList_test_util.h"

namespace brivant::terminal {
namespace {

using namespace testing_util;
using Req = PageList::ScrollRequest;
using VP = PageList::Viewport;
using Direction = PageList::Direction;
using Chunk = PageList::Chunk;

// On a list that starts with only its active rows, n calls leave n rows of history, so the active
// area begins at absolute row n. A failed ASSERT leaves only this helper, not the calling test.
void growN(PageList& l, size_t n) {
  for (size_t i = 0; i < n; i++) ASSERT_TRUE(l.grow().has_value());
}

// Counted from the first row of the list, so the result can be compared across pages and viewport
// modes.
uint32_t viewportTop(const PageList& l) { return absRow(l, l.getTopLeft(PointTag::viewport)); }

struct ScrollCase {
  const char* name;
  size_t history;  // rows grown above a 10-row active area
  // Requests applied first, to put the viewport into the mode the case starts from.
  std::vector<Req> before;
  Req req;
  VP mode;
  uint32_t top;  // absolute row of the viewport's top
};
// Makes gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class ScrollTable : public PageListTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(ScrollTable, Scrolls) {
  const ScrollCase& c = GetParam();
  PageList l = make(20, 10);
  growN(l, c.history);
  for (const Req& r : c.before) l.scroll(r);
  // Sampled after the preparing requests, so the increase checked below comes from the tested
  // request alone. It is required even where the viewport does not move.
  const uint64_t gen = l.generation;
  l.scroll(c.req);
  EXPECT_EQ(l.viewport, c.mode);
  EXPECT_EQ(viewportTop(l), c.top);
  EXPECT_GT(l.generation, gen);
  EXPECT_VALID(l);
}

// With 50 rows of history the list has 60 rows and active starts at 50. Row 17 is found from the
// front and row 40 from the back, as the halfway point is 30. Going from 45 down by 5 reaches 50
// and so turns active. In the last case, row 1 moved up by one is still a pin, at row 0, and only
// the next step up gives top. Without history, top moved down by one lands on an active row, hence
// active.
INSTANTIATE_TEST_SUITE_P(
    Requests, ScrollTable,
    ::testing::Values(
        ScrollCase{"row_0_is_top", 50, {}, Req::toRow(0), VP::top, 0},
        ScrollCase{"row_history_is_active", 50, {}, Req::toRow(50), VP::active, 50},
        ScrollCase{"row_inside", 50, {}, Req::toRow(17), VP::pin, 17},
        ScrollCase{"row_inside_from_the_bottom", 50, {}, Req::toRow(40), VP::pin, 40},
        ScrollCase{
            "row_relative_to_exact_offset", 50, {Req::toRow(30)}, Req::toRow(12), VP::pin, 12},
        ScrollCase{"delta_up_past_the_top_is_top", 3, {}, Req::deltaRow(-5), VP::top, 0},
        ScrollCase{"delta_up", 50, {}, Req::deltaRow(-5), VP::pin, 45},
        ScrollCase{"delta_down_from_active_stays", 50, {}, Req::deltaRow(5), VP::active, 50},
        ScrollCase{"delta_down_from_top_without_history",
                   0,
                   {Req::toTop()},
                   Req::deltaRow(1),
                   VP::active,
                   0},
        ScrollCase{"delta_down_from_top", 50, {Req::toTop()}, Req::deltaRow(7), VP::pin, 7},
        ScrollCase{
            "delta_down_into_active", 50, {Req::toRow(45)}, Req::deltaRow(5), VP::active, 50},
        ScrollCase{"delta_up_from_pin_at_top_is_top",
                   50,
                   {Req::toRow(1), Req::deltaRow(-1)},
                   Req::deltaRow(-1),
                   VP::top,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// The pin's column plays no part in choosing the mode: row 0 gives top even at column 3. Row 55 is
// past 50, where the active area starts, so it gives active.
TEST_F(PageListTest, ScrollToAPin) {
  PageList l = make(20, 10);
  growN(l, 50);
  l.scroll(Req::toPin(Pin{l.first, 20, 3}));
  EXPECT_EQ(l.viewport, VP::pin);
  EXPECT_EQ(viewportTop(l), 20u);
  l.scroll(Req::toPin(Pin{l.first, 0, 3}));
  EXPECT_EQ(l.viewport, VP::top);
  l.scroll(Req::toPin(Pin{l.first, 55, 3}));
  EXPECT_EQ(l.viewport, VP::active);
}

TEST_F(PageListTest, WithoutScrollbackEveryRequestStaysActive) {
  PageList l = make(20, 10, 0);
  growN(l, 50);
  // Written straight into the limits so that scroll meets the exact condition of its early exit,
  // whatever the list was built with.
  l.limits.max_bytes = 0;
  for (Req r : {Req::toTop(), Req::toRow(3), Req::deltaRow(-4), Req::deltaPrompt(-1)}) {
    l.scroll(r);
    EXPECT_EQ(l.viewport, VP::active);
  }
}

TEST_F(PageListTest, RowRequestsKeepTheOffsetExact) {
  PageList l = make(20, 10);
  growN(l, 1500);  // three pages of 20 columns... several anyway
  // The list has 1510 rows, so 700 is below the half of 755 and is found by walking from the first
  // page. Each later request starts from a known offset and becomes a relative move, such as -690
  // to reach 10 and +1 from 1200 to 1201. All targets lie below 1500, so the mode stays pin.
  for (uint64_t n : {700u, 10u, 1200u, 1201u, 3u, 1489u}) {
    l.scroll(Req::toRow(n));
    ASSERT_EQ(l.viewport, VP::pin);
    EXPECT_EQ(viewportTop(l), n);
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(l.viewport_offset.has_value());
    EXPECT_EQ(*l.viewport_offset, n);
    EXPECT_VALID(l);
  }
}

// The pin is a copy, but the mark goes through it into the row of the list itself.
void markPrompt(Pin p, page::RowPromptKind k) { p.row()->set_semantic_prompt(k); }

TEST_F(PageListTest, DeltaPromptMovesBetweenPrompts) {
  PageList l = make(20, 10);
  growN(l, 50);
  // Prompts at rows 10 and 30 (30 has a continuation row), the active top is row 50.
  markPrompt(pinAt(l, PointTag::screen, 0, 10), page::RowPromptKind::prompt);
  markPrompt(pinAt(l, PointTag::screen, 0, 30), page::RowPromptKind::prompt);
  markPrompt(pinAt(l, PointTag::screen, 0, 31), page::RowPromptKind::prompt_continuation);
  // Lies below the active top at row 50, so it is out of reach for upward searches and serves as
  // the target of the last downward one.
  markPrompt(pinAt(l, PointTag::screen, 0, 55), page::RowPromptKind::prompt);

  // The search starts at row 49 and climbs to the continuation at 31, which resolves to its prompt
  // at row 30.
  l.scroll(Req::deltaPrompt(-1));
  EXPECT_EQ(l.viewport, VP::pin);
  EXPECT_EQ(viewportTop(l), 30u);
  // A prompt jump does not count the rows it passes, so no exact offset is kept.
  EXPECT_FALSE(l.viewport_offset.has_value());
  l.scroll(Req::deltaPrompt(-1));
  EXPECT_EQ(viewportTop(l), 10u);
  // The search starts at row 9 and finds nothing, so the viewport keeps its place.
  l.scroll(Req::deltaPrompt(-5));  // fewer prompts above: nothing there
  EXPECT_EQ(viewportTop(l), 10u);
  l.scroll(Req::deltaPrompt(1));
  EXPECT_EQ(viewportTop(l), 30u);
  // The viewport's top is the prompt at 30, so its continuation at 31 is skipped and row 55 is the
  // next result.
  l.scroll(Req::deltaPrompt(1));  // row 55 is in the active area
  EXPECT_EQ(l.viewport, VP::active);
  // Only 30 and 10 are found above row 50, and the last of them is used although nine were asked
  // for.
  l.scroll(Req::deltaPrompt(-9));  // the last one found
  EXPECT_EQ(viewportTop(l), 10u);
}

// --- Iterators ---------------------------------------------------------------------------

struct IterFixture : PageListTest {
  // Two pages: 10 and 6 rows, 4 columns.
  PageList list = make(4, 10);
  Node* a;
  Node* b;
  // Links the second page by hand, so total_rows must be set to match: 10 + 6 = 16. Page a then
  // holds absolute rows 0 to 9 and page b rows 10 to 15.
  void SetUp() override {
    a = list.first;
    b = *list.createPage(PageList::newPageCapacity(4));
    b->page.size.rows = 6;
    list.insertAfter(a, b);
    list.total_rows = 16;
  }
  // Drains a copy of the iterator, giving the chunks in the order they were produced.
  std::vector<Chunk> chunks(PageList::PageIterator it) {
    std::vector<Chunk> out;
    while (auto c = it.next()) out.push_back(*c);
    return out;
  }
};

// A chunk is a page with a half-open row range, while the end pin of a request is inclusive: rows
// 2 to 7 come out as {2, 8}.
TEST_F(IterFixture, PageIteratorChunks) {
  using Limit = PageList::PageIterator::Limit;
  auto down = [&](Pin from, Pin to) { return chunks(PageList::pageIteratorBetween(from, to)); };
  EXPECT_EQ(down(Pin{a, 2}, Pin{a, 7}), (std::vector<Chunk>{{a, 2, 8}}));
  EXPECT_EQ(down(Pin{a, 5}, Pin{b, 2}), (std::vector<Chunk>{{a, 5, 10}, {b, 0, 3}}));
  // An end above the start on the same page gives no chunk at all.
  EXPECT_EQ(down(Pin{a, 5}, Pin{a, 3}), (std::vector<Chunk>{}));

  // Three rows upward from b's row 1 are b's rows 1 and 0 and a's row 9. Pages come in reverse
  // order, but the range inside a chunk still runs from low to high.
  PageList::PageIterator up_count{Pin{b, 1}, Limit{Limit::Kind::count, 3, {}}, Direction::up};
  EXPECT_EQ(chunks(up_count), (std::vector<Chunk>{{b, 0, 2}, {a, 9, 10}}));
  // Five rows downward: 8 and 9 of page a, then 0 to 2 of page b.
  PageList::PageIterator down_count{Pin{a, 8}, Limit{Limit::Kind::count, 5, {}}, Direction::down};
  EXPECT_EQ(chunks(down_count), (std::vector<Chunk>{{a, 8, 10}, {b, 0, 3}}));
  PageList::PageIterator up_row{Pin{b, 3}, Limit{Limit::Kind::row, 0, Pin{a, 4}}, Direction::up};
  EXPECT_EQ(chunks(up_row), (std::vector<Chunk>{{b, 0, 4}, {a, 4, 10}}));
  // A default limit lets the iterator run to the end of the list, here a's first row.
  PageList::PageIterator up_all{Pin{b, 3}, Limit{}, Direction::up};
  EXPECT_EQ(chunks(up_all), (std::vector<Chunk>{{b, 0, 4}, {a, 0, 10}}));

  // With as many active rows as rows in total, the history region is empty and the iterator must
  // yield nothing.
  list.rows = 16;  // no history
  EXPECT_TRUE(
      chunks(list.pageIterator(Direction::down, Point{PointTag::history, {0, 0}}, std::nullopt))
          .empty());
}

TEST_F(IterFixture, RowAndCellIteratorsCoverTheListBothWays) {
  std::vector<Pin> down, up;
  auto it = list.rowIterator(Direction::down);
  while (auto p = it.next()) down.push_back(*p);
  auto back = list.rowIterator(Direction::up);
  while (auto p = back.next()) up.push_back(*p);
  ASSERT_EQ(down.size(), 16u);
  ASSERT_EQ(up.size(), 16u);
  for (size_t i = 0; i < 16; i++) {
    // The upward walk must be the exact mirror of the downward one, across the page boundary as
    // well.
    EXPECT_EQ(down[i], up[15 - i]);
    EXPECT_EQ(absRow(list, down[i]), i);
  }

  std::vector<std::pair<uint16_t, uint32_t>> cells;
  auto ci = list.cellIterator(Direction::down);
  while (auto p = ci.next()) cells.emplace_back(p->x, absRow(list, *p));
  // 16 rows of 4 columns. Cells run along a row before moving down, so index 4 is the first cell
  // of row 1.
  ASSERT_EQ(cells.size(), 64u);
  EXPECT_EQ(cells[0], (std::pair<uint16_t, uint32_t>{0, 0}));
  EXPECT_EQ(cells[1], (std::pair<uint16_t, uint32_t>{1, 0}));
  EXPECT_EQ(cells[4], (std::pair<uint16_t, uint32_t>{0, 1}));
  auto cu = list.cellIterator(Direction::up);
  // Upward iteration starts at the bottom right cell, column 3 of b's last row, and moves left.
  EXPECT_EQ(*cu.next(), (Pin{b, 5, 3}));
  EXPECT_EQ(*cu.next(), (Pin{b, 5, 2}));
}

// The smallest list that shows both the step along a row and the wrap to the next one.
TEST_F(PageListTest, CellIteratorOnATwoByTwoList) {
  PageList l = make(2, 2);
  std::vector<std::pair<uint16_t, uint16_t>> got;
  auto it = l.cellIterator(Direction::down);
  while (auto p = it.next()) got.emplace_back(p->x, p->y);
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
}

struct PromptCase {
  const char* name;
  std::vector<int> kinds;  // per row: 0 none, 1 prompt, 2 continuation
  Direction dir;
  // Rows in the order the iterator yields them, so upward cases list the lower row first.
  std::vector<uint16_t> results;
};
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptTable : public PageListTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTable, Yields) {
  const PromptCase& c = GetParam();
  PageList l = make(4, static_cast<uint16_t>(c.kinds.size()));
  for (size_t y = 0; y < c.kinds.size(); y++) {
    // The numbers in the table are cast directly, so they have to agree with the values of the
    // enum.
    markPrompt(Pin{l.first, static_cast<uint16_t>(y)},
               static_cast<page::RowPromptKind>(c.kinds[y]));
  }
  // Begins at the end the direction leads away from, so the whole page is covered.
  const uint16_t start = c.dir == Direction::down ? 0 : static_cast<uint16_t>(c.kinds.size() - 1);
  // Starts in column 2 on purpose: the check in the loop shows that results are moved to column 0.
  PageList::PromptIterator it{Pin{l.first, start, 2}, std::nullopt, c.dir};
  std::vector<uint16_t> got;
  while (auto p = it.next()) {
    EXPECT_EQ(p->x, 0);
    got.push_back(p->y);
  }
  EXPECT_EQ(got, c.results);
}

// Going down, a block is reported at the first of its rows that is met, even a continuation, so
// {2, 2, 0, 1, 2} gives 0 and 3. Going up, continuations lead to their prompt: {0, 1, 2, 2} gives
// 1. If a plain row ends the block first, its topmost continuation is reported, so {0, 2, 2} gives
// 1. If the list ends first, the result is the row the step started from, so {2, 2, 2} gives 2.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PromptTable,
    ::testing::Values(PromptCase{"down", {0, 1, 2, 2, 0, 1}, Direction::down, {1, 5}},
                      PromptCase{"up_skips_continuations", {0, 1, 2, 2}, Direction::up, {1}},
                      PromptCase{"up_block_without_prompt", {0, 2, 2}, Direction::up, {1}},
                      PromptCase{"up_two_blocks", {1, 2, 0, 1, 0}, Direction::up, {3, 0}},
                      PromptCase{
                          "down_continuation_start", {2, 2, 0, 1, 2}, Direction::down, {0, 3}},
                      PromptCase{"none", {0, 0, 0}, Direction::down, {}},
                      PromptCase{"up_block_cut_off_by_the_top", {2, 2, 2}, Direction::up, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageListTest, PromptIteratorStopsAtItsLimit) {
  PageList l = make(4, 8);
  for (uint16_t y : {1, 4, 6}) markPrompt(Pin{l.first, y}, page::RowPromptKind::prompt);
  // The limit row is included: 4 is still yielded, while the prompt at 6 is not.
  PageList::PromptIterator it{Pin{l.first, 0}, Pin{l.first, 4}, Direction::down};
  EXPECT_EQ(it.next()->y, 1);
  EXPECT_EQ(it.next()->y, 4);
  EXPECT_FALSE(it.next().has_value());
  // Row 6 lies within the limit of 5, but the prompt at 4 is beyond it.
  PageList::PromptIterator up{Pin{l.first, 7}, Pin{l.first, 5}, Direction::up};
  EXPECT_EQ(up.next()->y, 6);
  EXPECT_FALSE(up.next().has_value());
  // A continuation block cut off by the limit: the row the step started from.
  PageList cut = make(4, 4);
  for (uint16_t y : {1, 2, 3})
    markPrompt(Pin{cut.first, y}, page::RowPromptKind::prompt_continuation);
  // The block reaches the limit at row 1 without meeting a prompt or a plain row, so row 3 is
  // reported, and the iterator is then finished.
  PageList::PromptIterator block{Pin{cut.first, 3}, Pin{cut.first, 1}, Direction::up};
  EXPECT_EQ(block.next()->y, 3);
  EXPECT_FALSE(block.next().has_value());
}

}  // namespace
}  // namespace brivant::terminal
