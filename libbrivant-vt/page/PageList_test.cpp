// Construction, memory, pins, points and reset of page lists.
#include "page/PageList.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>

#include "lib/LogCapture_test_util.h"
#include "page/PageList_test_util.h"

namespace brivant::terminal {
namespace {

using namespace testing_util;

// Drives page lists through construction, page creation and destruction, LZ4-compressed nodes, pin
// movement, point conversion, pin tracking and reset, comparing row counts, byte totals and live
// allocations with worked numbers. The fixture hands every list two separate failing allocators,
// one for page buffers and one for general memory, so leaks and out-of-memory paths can be seen
// per kind. Several tests edit the node chain and its counters by hand, and must bring total_rows
// and page_bytes back into line before the list is verified again. Pins address a row by node and
// offset, so the pin tests build pages of unequal height and width to exercise the crossings.
TEST_F(PageListTest, NewListHasOnePageAndAnActiveViewport) {
  PageList l = make(80, 24);
  EXPECT_VALID(l);
  EXPECT_EQ(nodeCount(l), 1u);
  EXPECT_EQ(l.first->page.size.rows, 24);
  // The page is built with room for 578 rows of 80 columns, though just 24 are in use; later rows
  // can fill it before another page is needed.
  EXPECT_EQ(l.first->page.capacity.rows, 578);
  EXPECT_EQ(l.total_rows, 24u);
  EXPECT_EQ(l.activeTop(), (Pin{l.first, 0, 0, false}));
  EXPECT_EQ(l.viewport, PageList::Viewport::active);
  // With 24 rows in total and 24 in the active area there is no history row, so the corner is
  // empty rather than a pin.
  EXPECT_FALSE(l.getBottomRight(PointTag::history).has_value());
  EXPECT_EQ(l.page_bytes, PageList::kStdSize);
  EXPECT_EQ(l.serial_next, 1u);
  EXPECT_EQ(l.limits.max_bytes, UINT64_MAX);
  // The row floor is the capacity of one standard page at this width, not the 24 rows of the
  // screen.
  EXPECT_EQ(l.limits.min_rows, 578u);
}

// A list size with the row count expected in each page, first to last.
struct PagesCase {
  uint16_t cols, rows;
  std::vector<uint16_t> page_rows;
};

class InitPagesTest : public PageListTest, public ::testing::WithParamInterface<PagesCase> {};

// Pages are filled to capacity in order and the last takes the rest: 500 rows of 215 columns
// become 217 + 217 + 66. At 80 columns, 578 rows still fit one page and row 579 opens a second.
TEST_P(InitPagesTest, SplitsTheRowsOverStandardPages) {
  const PagesCase& c = GetParam();
  PageList l = make(c.cols, c.rows);
  EXPECT_VALID(l);
  std::vector<uint16_t> got;
  for (Node* n = l.first; n != nullptr; n = n->next) got.push_back(n->page.size.rows);
  EXPECT_EQ(got, c.page_rows);
  EXPECT_EQ(l.page_bytes, c.page_rows.size() * PageList::kStdSize);
  // Serials start at 0 and each page takes one, so the next serial equals the page count.
  EXPECT_EQ(l.serial_next, c.page_rows.size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, InitPagesTest,
                         ::testing::Values(PagesCase{80, 24, {24}}, PagesCase{80, 578, {578}},
                                           PagesCase{80, 579, {578, 1}},
                                           PagesCase{215, 500, {217, 217, 66}},
                                           PagesCase{1000, 100, {46, 46, 8}},
                                           PagesCase{1, 1, {1}}));

struct LimitsCase {
  uint16_t cols, rows;
  uint64_t min_pages, min_rows;
};

class LimitsResizeTest : public ::testing::TestWithParam<LimitsCase> {};

// The byte floor in these cases is the pages needed for the active area plus one. For 1000 x 100 a
// page holds 46 rows, so 100 rows need 3 pages and the floor is 4; at 80 columns, going from 578
// to 579 rows raises it from 2 to 3.
TEST_P(LimitsResizeTest, Floors) {
  const LimitsCase& c = GetParam();
  PageList::Limits l;
  // Maximums far below the floors show that resize leaves the configured values as they are
  // instead of raising them.
  l.max_bytes = 7;
  l.max_rows = 9;
  l.resize(c.cols, c.rows);
  EXPECT_EQ(l.min_bytes, c.min_pages * PageList::kStdSize);
  EXPECT_EQ(l.min_rows, c.min_rows);
  EXPECT_EQ(l.max_bytes, 7u);
  EXPECT_EQ(l.max_rows, 9u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LimitsResizeTest,
                         ::testing::Values(LimitsCase{80, 24, 2, 578}, LimitsCase{1000, 100, 4, 46},
                                           LimitsCase{80, 578, 2, 578}, LimitsCase{80, 579, 3, 578},
                                           LimitsCase{60000, 10, 2, 215}));

// Setting up the pool already takes four standard buffers from the page allocator, before any list
// asks for one. They stay counted by the pool until deinit hands them back.
TEST_F(PageListTest, MemoryPoolPreheatsAndGivesEverythingBack) {
  {
    auto pool = PageList::MemoryPool::init(general.allocator(), pages.allocator());
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(pages.liveBlocks(), 4u);
    EXPECT_EQ(pages.liveBytes(), 4 * PageList::kStdSize);
    EXPECT_EQ(pool->nodes.count(), 1u);
    EXPECT_EQ(pool->pages.count(), 4u);
    pool->deinit();
  }
  EXPECT_EQ(pages.liveBlocks(), 0u);
  EXPECT_EQ(general.liveBlocks(), 0u);
}

TEST_F(PageListTest, ConstructionFailuresReleaseEverything) {
  // Moves the failure one allocation further each round, for each allocator in turn. Rounds where
  // i lies beyond the last allocation simply succeed, which is why both outcomes are accepted.
  for (size_t i = 0; i < 12; i++) {
    for (auto* a : {&general, &pages}) {
      a->failAt(i);
      auto r = PageList::init(general.allocator(), pages.allocator(), 100, 600, {}, {});
      // Failing is switched off before anything else runs, so the setting cannot leak into the
      // next round.
      general.neverFail();
      pages.neverFail();
      if (r) {
        EXPECT_VALID(*r);
      } else {
        EXPECT_EQ(r.error(), Error::OutOfMemory);
      }
    }
    // The result has gone out of scope by now, so this covers both a list destroyed normally and
    // one abandoned halfway through construction.
    EXPECT_EQ(pages.liveBlocks(), 0u);
    EXPECT_EQ(general.liveBlocks(), 0u);
  }
}

TEST_F(PageListTest, PagesCycleThroughTheStandardPool) {
  PageList l = make(80, 24);
  // Four preheated buffers: the first page and three free ones.
  for (int i = 0; i < 3; i++) {
    Node* n = *l.createPage(PageList::newPageCapacity(80));
    n->page.size.rows = 1;
    // createPage only makes the node and adds its bytes; linking it and counting its rows is left
    // to the caller.
    l.insertAfter(l.last, n);
    l.total_rows++;
  }
  EXPECT_EQ(pages.liveBlocks(), 4u);
  // The free buffers are used up, so this page needs a new block from the allocator.
  Node* fifth = *l.createPage(PageList::newPageCapacity(80));
  EXPECT_EQ(pages.liveBlocks(), 5u);
  uint8_t* buf = fifth->page.memory.data();
  uint64_t bytes = l.page_bytes;
  // The bytes are taken off the counter passed in, not off the list's own page_bytes, so the
  // caller has to store the result back.
  l.destroyNodeExt(fifth, &bytes);
  EXPECT_EQ(bytes, l.page_bytes - PageList::kStdSize);
  l.page_bytes = bytes;
  // The buffer went to the pool's free list and not to the allocator, and the next createPage
  // picks up that same address.
  EXPECT_EQ(l.pool.pages.freeCount(), 1u);
  Node* again = *l.createPage(PageList::newPageCapacity(80));
  EXPECT_EQ(again->page.memory.data(), buf);
  // Zeroed for the new page: only its row headers are written.
  for (size_t i = 8192; i < PageList::kStdSize; i += 4096) EXPECT_EQ(buf[i], 0) << i;
  l.destroyNode(again);
  EXPECT_VALID(l);

  // Releasing forgets buffers; destroying keeps them pooled.
  const uint64_t count = l.pool.pages.count();
  // Cuts the three added pages off the chain by hand. releasePages gets the head of a detached
  // chain, so last, next and total_rows must already describe the single page that remains.
  Node* second = l.first->next;
  l.last = l.first;
  l.first->next = nullptr;
  l.total_rows = 24;
  l.releasePages(second);
  EXPECT_EQ(l.pool.pages.count(), count - 3);
  // releasePages leaves the byte total alone, hence the manual subtraction for three standard
  // pages.
  l.page_bytes -= 3 * PageList::kStdSize;
  EXPECT_VALID(l);
}

TEST_F(PageListTest, OversizedNodesCountTheirWholeBuffer) {
  PageList l = make(80, 24);
  page::Capacity cap = PageList::newPageCapacity(80);
  // Eight times the grapheme space pushes the layout past the standard buffer size, which forces
  // an oversized node.
  cap.grapheme_bytes *= 8;
  Node* n = *l.createPage(cap);
  EXPECT_TRUE(n->oversized);
  const uint64_t len = n->page.memory.size();
  EXPECT_GT(len, PageList::kStdSize);
  EXPECT_EQ(l.page_bytes, PageList::kStdSize + len);
  uint64_t bytes = l.page_bytes;
  l.destroyNodeExt(n, &bytes);
  EXPECT_EQ(bytes, PageList::kStdSize);
  l.page_bytes = bytes;
  EXPECT_VALID(l);
}

// --- Compressed nodes --------------------------------------------------------------------

// Puts a node into the compressed state the way the snapshot decoder does: the whole buffer as
// one LZ4 block (made by liblz4 here) in an exact-size allocation, the buffer's contents gone.
void compressLiterally(Node* n, Allocator a) {
  const std::span<uint8_t> buf = n->page.memory;
  // LZ4_compressBound gives the worst-case output size, so compression cannot fail for want of
  // room even if the data does not shrink.
  std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(buf.size()))));
  const int len =
      LZ4_compress_default(reinterpret_cast<const char*>(buf.data()), block.data(),
                           static_cast<int>(buf.size()), static_cast<int>(block.size()));
  ASSERT_GT(len, 0);
  auto copy = *a.alloc<uint8_t>(static_cast<size_t>(len));
  std::memcpy(copy.data(), block.data(), copy.size());
  // Overwriting the raw buffer makes sure that text read back later can only come from the decoded
  // block.
  std::memset(buf.data(), 0xEE, buf.size());
  n->memory = Node::Memory::compressed;
  // The allocator is stored with the copy because the node has to free it later, on restore or
  // destruction.
  n->compressed = {copy.data(), copy.size(), a};
}

TEST_F(PageListTest, CompressedNodesAreRestoredOnAccess) {
  PageList l = make(80, 24);
  writeRow(Pin{l.first, 3, 0, false}, "hello");
  compressLiterally(l.first, general.allocator());

  // Decodes into separate memory and leaves the node compressed; the owner value marks that memory
  // as something the caller must release.
  auto preserved = l.first->pagePreservingState(general.allocator());
  ASSERT_TRUE(preserved.has_value());
  EXPECT_TRUE(l.first->isCompressed());
  ASSERT_TRUE(preserved->owner.has_value());
  {
    // rowText needs a pin, so a temporary node borrows the decoded page. It must not be used after
    // the release below.
    Node tmp;
    tmp.page = preserved->page;
    EXPECT_EQ(rowText(Pin{&tmp, 3, 0, false}), "hello");
  }
  preserved->release();

  EXPECT_EQ(rowText(Pin{l.first, 3, 0, false}), "hello");  // goes through restore()
  EXPECT_FALSE(l.first->isCompressed());
  // A successful restore brings back the same contents, so the page is not marked dirty; the
  // failing case in the next test is.
  EXPECT_FALSE(l.first->page.dirty);
  EXPECT_VALID(l);
}

TEST_F(PageListTest, AnUndecodableCopyBecomesAnEmptyDirtyPage) {
  lib::LogCapture logs;
  PageList l = make(80, 24);
  writeRow(Pin{l.first, 3, 0, false}, "hello");
  compressLiterally(l.first, general.allocator());
  l.first->compressed.len -= 10;  // truncated

  // A decoding failure still yields a page instead of an error, and the node stays compressed. The
  // restore below therefore fails on its own account, giving two log messages in this order.
  auto preserved = l.first->pagePreservingState(general.allocator());
  ASSERT_TRUE(preserved.has_value());
  preserved->release();

  page::Page& p = l.first->restore();
  EXPECT_TRUE(p.dirty);
  // The dimensions survive the loss of the contents, so the list's row count still adds up.
  EXPECT_EQ(p.size.rows, 24);
  EXPECT_EQ(p.size.cols, 80);
  EXPECT_EQ(rowText(Pin{l.first, 3, 0, false}), "");
  EXPECT_VALID(l);
  std::vector<std::string> want = {"failed to clone compressed page err=error.TruncatedInput",
                                   "failed to restore compressed page err=error.TruncatedInput"};
  EXPECT_EQ(logs.messages(), want);
  EXPECT_EQ(logs.lines()[1].scope, "page_list");
  EXPECT_EQ(logs.lines()[1].level, 0u);
}

TEST_F(PageListTest, DestroyingACompressedNodeFreesItsCopy) {
  // 600 rows make two pages, 578 + 22, so the first can be erased and the list still has one.
  PageList l = make(80, 600);
  const size_t live = general.liveBlocks();
  compressLiterally(l.first, general.allocator());
  EXPECT_EQ(general.liveBlocks(), live + 1);
  // erasePage does not adjust the row total, so the page's rows are subtracted while the node
  // still exists.
  l.total_rows -= l.first->page.size.rows;
  l.erasePage(l.first);
  EXPECT_EQ(general.liveBlocks(), live);
}

// --- Pins --------------------------------------------------------------------------------

struct PinFixture : PageListTest {
  // Three pages of 10, 5 and 7 rows of 100 columns; the middle one 80 columns wide.
  PageList list = make(100, 10);
  Node* a;
  Node* b;
  Node* c;
  // Sizes are set directly after linking, so total_rows must be set to 10 + 5 + 7 = 22 as well.
  // The narrower middle page gives column 99 no counterpart there.
  void SetUp() override {
    a = list.first;
    b = *list.createPage(PageList::newPageCapacity(100));
    c = *list.createPage(PageList::newPageCapacity(100));
    list.insertAfter(a, b);
    list.insertAfter(b, c);
    a->page.size.rows = 10;
    b->page.size.rows = 5;
    b->page.size.cols = 80;
    c->page.size.rows = 7;
    list.total_rows = 22;
  }
};

TEST_F(PinFixture, MovesDownAndUpAcrossPages) {
  // A negative n means moving up; remaining is the part of the distance that lay beyond the end of
  // the list.
  struct Case {
    Pin from;
    int64_t n;
    Pin to;
    uint64_t remaining;
  };
  // The column is clamped to the width of the page landed on, not of pages passed over: from c row
  // 0, column 99, one row up gives b column 79, but six rows up gives a column 99. Overflow stops
  // at the edge row: from c row 2 there are 2 + 5 + 10 = 17 rows above, so moving up 100 leaves
  // 83.
  const Case cases[] = {
      {{a, 2, 50}, 3, {a, 5, 50}, 0},     {{a, 9, 99}, 1, {b, 0, 79}, 0},
      {{a, 9, 50}, 6, {c, 0, 50}, 0},     {{c, 6, 9}, 1, {c, 6, 9}, 1},
      {{c, 3, 9}, 100, {c, 6, 9}, 97},    {{a, 0, 5}, 21, {c, 6, 5}, 0},
      {{a, 2, 50}, -2, {a, 0, 50}, 0},    {{c, 0, 99}, -1, {b, 4, 79}, 0},
      {{c, 0, 99}, -6, {a, 9, 99}, 0},    {{a, 0, 0}, -3, {a, 0, 0}, 3},
      {{c, 2, 60}, -100, {a, 0, 60}, 83}, {{b, 1, 70}, -11, {a, 0, 70}, 0},
  };
  for (const Case& k : cases) {
    Pin::Moved m = k.n >= 0 ? k.from.downOverflow(static_cast<uint64_t>(k.n))
                            : k.from.upOverflow(static_cast<uint64_t>(-k.n));
    EXPECT_EQ(m.pin, k.to) << k.n;
    EXPECT_EQ(m.remaining, k.remaining) << k.n;
    // The plain down and up give no pin unless the full distance could be covered.
    EXPECT_EQ(k.n >= 0 ? k.from.down(static_cast<uint64_t>(k.n)).has_value()
                       : k.from.up(static_cast<uint64_t>(-k.n)).has_value(),
              k.remaining == 0);
  }
}

// Wrapping uses the width of the pin's own page, so in b it happens after column 79. The last cell
// of the list has no successor.
TEST_F(PinFixture, RightWrapCrossesRowsAndPages) {
  EXPECT_EQ(*(Pin{a, 3, 5}.rightWrap()), (Pin{a, 3, 6}));
  EXPECT_EQ(*(Pin{a, 3, 99}.rightWrap()), (Pin{a, 4, 0}));
  EXPECT_EQ(*(Pin{a, 9, 99}.rightWrap()), (Pin{b, 0, 0}));
  EXPECT_EQ(*(Pin{b, 4, 79}.rightWrap()), (Pin{c, 0, 0}));
  EXPECT_FALSE((Pin{c, 6, 99}.rightWrap().has_value()));
}

TEST_F(PinFixture, LeftWrapCrossesRowsAndPages) {
  EXPECT_EQ(*(Pin{a, 3, 6}.leftWrap()), (Pin{a, 3, 5}));
  EXPECT_EQ(*(Pin{a, 4, 0}.leftWrap()), (Pin{a, 3, 99}));
  // Going backwards enters the previous page at its own last column: 99 in a, but 79 in b below.
  EXPECT_EQ(*(Pin{b, 0, 0}.leftWrap()), (Pin{a, 9, 99}));
  EXPECT_EQ(*(Pin{c, 0, 0}.leftWrap()), (Pin{b, 4, 79}));
  EXPECT_FALSE((Pin{a, 0, 0}.leftWrap().has_value()));
}

TEST_F(PinFixture, PointsAndPinsConvertBothWays) {
  list.rows = 10;  // active area: c's 7 rows and b's last 3
  EXPECT_EQ(list.activeTop(), (Pin{b, 2, 0}));
  // History ends just above the active top, at the last column of the 80-wide page.
  EXPECT_EQ(*list.getBottomRight(PointTag::history), (Pin{b, 1, 79}));
  EXPECT_FALSE(list.pointFromPin(PointTag::active, Pin{a, 5, 0}).has_value());
  EXPECT_EQ(list.pointFromPin(PointTag::screen, Pin{a, 5, 3})->coord, (point::Coordinate{3, 5}));
  // Rows count from the top of the tagged area: three active rows of b come first, so c row 1 is
  // active row 4. History starts at the top of the list, so b row 1 is 10 + 1 = 11 there.
  EXPECT_EQ(list.pointFromPin(PointTag::active, Pin{c, 1, 3})->coord, (point::Coordinate{3, 4}));
  EXPECT_EQ(list.pointFromPin(PointTag::history, Pin{b, 1, 3})->coord, (point::Coordinate{3, 11}));
  EXPECT_FALSE((list.pin(Point{PointTag::screen, {100, 0}}).has_value()));
  EXPECT_FALSE((list.pin(Point{PointTag::screen, {85, 11}}).has_value()));  // b is 80 wide
  EXPECT_FALSE((list.pin(Point{PointTag::screen, {0, 22}}).has_value()));
  EXPECT_TRUE(list.pinIsActive(Pin{b, 2, 0}));
  EXPECT_FALSE(list.pinIsActive(Pin{b, 1, 0}));
  EXPECT_TRUE(list.pinIsActive(Pin{c, 0, 0}));
  EXPECT_FALSE(list.pinIsActive(Pin{a, 9, 0}));

  for (PointTag tag : {PointTag::screen, PointTag::active, PointTag::history}) {
    // y runs over the full screen height for every tag. The active area has 10 rows and history
    // 12, so larger values give no pin and are skipped; column 7 exists in all three pages.
    for (uint32_t y = 0; y < 22; y++) {
      auto p = list.pin(Point{tag, {7, y}});
      if (!p) continue;
      auto pt = list.pointFromPin(tag, *p);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(pt->coord, (point::Coordinate{7, y}));
    }
  }
}

TEST_F(PageListTest, TrackingAndUntracking) {
  PageList l = make(80, 24);
  Pin* p = *l.trackPin(Pin{l.first, 3, 4});
  // A new list already tracks one pin of its own, so the first added pin makes two.
  EXPECT_EQ(l.countTrackedPins(), 2u);
  Pin stray;
  l.untrackPin(&stray);  // not tracked: nothing happens
  EXPECT_EQ(l.countTrackedPins(), 2u);
  l.untrackPin(p);
  EXPECT_EQ(l.countTrackedPins(), 1u);
  EXPECT_VALID(l);

  // The set cannot grow: the pin goes back and nothing changes.
  std::vector<Pin*> many;
  for (int i = 0; i < 6; i++) many.push_back(*l.trackPin(Pin{l.first, 0, 0}));
  general.failAt(0, true);
  auto r = l.trackPin(Pin{l.first, 0, 0});
  // Tracking may still succeed for a while from room already set aside, so pins are added until
  // the failing allocator is really needed. The successes are kept to compare the count.
  for (int i = 0; i < 40 && r; i++) {
    many.push_back(*r);
    r = l.trackPin(Pin{l.first, 0, 0});
  }
  general.neverFail();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(l.countTrackedPins(), many.size() + 1);
  for (Pin* q : many) l.untrackPin(q);
  EXPECT_VALID(l);
}

TEST_F(PageListTest, ResetPutsEveryPinAtTheTopAsGarbage) {
  PageList l = make(80, 24);
  // 24 + 700 = 724 rows exceed the 578 of one page, so the two pins below sit on different nodes
  // and reset has several pages to replace.
  for (int i = 0; i < 700; i++) ASSERT_TRUE(l.grow().has_value());
  Pin* in_history = *l.trackPin(Pin{l.first, 10, 5});
  Pin* active = *l.trackPin(Pin{l.last, 0, 5});
  // Moves the viewport away from the active area, so that the later check shows reset bringing it
  // back.
  l.scroll(PageList::ScrollRequest::toRow(5));
  const uint64_t gen = l.generation;
  const uint64_t serial = l.serial_next;
  ASSERT_TRUE(l.reset().has_value());
  EXPECT_VALID(l);
  EXPECT_EQ(l.generation, gen);
  // The floor rises to the serial that was next before the reset, which puts the serials of the
  // old pages below it.
  EXPECT_EQ(l.serial_floor, serial);
  EXPECT_EQ(nodeCount(l), 1u);
  EXPECT_EQ(l.total_rows, 24u);
  for (Pin* p : {in_history, active}) EXPECT_EQ(*p, (Pin{l.first, 0, 0, true}));
  // The viewport's pin is moved along with the others but stays valid, since the list itself keeps
  // using it.
  EXPECT_FALSE(l.viewport_pin->garbage);
  EXPECT_EQ(l.viewport, PageList::Viewport::active);
  // Just the one page in use is left in the pool; the old buffers are not kept for reuse.
  EXPECT_EQ(l.pool.pages.count(), 1u);
  EXPECT_EQ(l.pool.nodes.count(), 1u);

  // Out of memory for the new pages: the list stays as it was.
  writeRow(Pin{l.first, 0, 0}, "kept");
  pages.failAt(0, true);
  general.failAt(0, true);
  // Reset must obtain its new memory before giving up the old pages; otherwise a failure here
  // would lose the row checked below.
  EXPECT_FALSE(l.reset().has_value());
  pages.neverFail();
  general.neverFail();
  EXPECT_EQ(rowText(Pin{l.first, 0, 0}), "kept");
  EXPECT_VALID(l);
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

using namespace testing_util;

TEST_F(PageListTest, ABuilderNotTakenOverGivesItsPagesBack) {
  {
    PageList::Builder b(*PageList::MemoryPool::init(general.allocator(), pages.allocator()));
    uint64_t serial = 0;
    // 1200 rows at 80 columns split into 578 + 578 + 44, three pages drawn from the builder's
    // pool.
    auto built = PageList::initPages(b.pool, serial, 80, 1200);
    ASSERT_TRUE(built.has_value());
    // The builder learns of the pages only through these fields, so they must be filled in before
    // deinit can give the chain back.
    b.first = built->first;
    b.last = built->last;
    b.page_bytes = built->bytes;
    EXPECT_EQ(b.page_bytes, 3 * PageList::kStdSize);
    b.deinit();
    // Deinit also clears the byte total, and a repeated call finds nothing left to free.
    EXPECT_EQ(b.page_bytes, 0u);
    b.deinit();  // nothing more
  }
  EXPECT_EQ(pages.liveBlocks(), 0u);
  EXPECT_EQ(general.liveBlocks(), 0u);
}

}  // namespace
}  // namespace brivant::terminal
