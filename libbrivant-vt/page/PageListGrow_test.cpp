// Growth, scrollback limits, erasure and scroll clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "os/TaggedPageAllocator.h"
#include "page/PageList.h"
#include "page/PageList_test_util.h"

namespace brivant::terminal {
namespace {

using namespace testing_util;

void growN(PageList& l, size_t n) {
  for (size_t i = 0; i < n; i++) {
    auto r = l.grow();
    ASSERT_TRUE(r.has_value());
    // A full check scans every page; every so often is enough to catch a broken step.
    if (i % 97 == 0 || i + 1 == n) {
      const char* e = l.verify();
      ASSERT_EQ(e, nullptr) << e << " after " << i;
    }
  }
}

TEST_F(PageListTest, GrowUsesASpareRowFirst) {
  PageList l = make(80, 24);
  auto r = l.grow();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(l.total_rows, 25u);
  EXPECT_EQ(nodeCount(l), 1u);
  EXPECT_VALID(l);
}

TEST_F(PageListTest, GrowAddsAPageWhenTheLastIsFull) {
  PageList l = make(80, 24);
  growN(l, 578 - 24);
  auto r = l.grow();
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ(*r, l.last);
  EXPECT_EQ(l.last->page.size.rows, 1);
  EXPECT_EQ(l.total_rows, 579u);
  EXPECT_EQ(l.page_bytes, 2 * PageList::kStdSize);
  EXPECT_EQ(l.last->serial, 1u);
  EXPECT_VALID(l);
}

TEST_F(PageListTest, GrowRecyclesTheOldestPageAtTheByteLimit) {
  PageList l = make(80, 24, /*max_bytes=*/0);  // the floor of two pages applies
  growN(l, 2 * 578 - 24);
  ASSERT_EQ(nodeCount(l), 2u);
  Node* oldest = l.first;
  Pin* on_oldest = *l.trackPin(Pin{oldest, 5, 7});
  Pin* kept = *l.trackPin(Pin{l.last, 5, 7});
  writeRow(Pin{oldest, 0, 0}, "gone");
  const uint64_t bytes = l.page_bytes;
  const size_t mapped = pages.liveBlocks();

  auto r = l.grow();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, oldest);
  EXPECT_EQ(l.last, oldest);
  EXPECT_EQ(oldest->page.size.rows, 1);
  EXPECT_EQ(rowText(Pin{oldest, 0, 0}), "");
  EXPECT_EQ(l.page_bytes, bytes);
  EXPECT_EQ(pages.liveBlocks(), mapped);
  EXPECT_EQ(*on_oldest, (Pin{l.first, 0, 0, true}));
  EXPECT_EQ(*kept, (Pin{l.first, 5, 7, false}));
  EXPECT_EQ(l.total_rows, 578u + 1);
  EXPECT_VALID(l);
}

TEST_F(PageListTest, GrowNeverRecyclesTheOnlyPage) {
  PageList l = make(80, 24, 0);
  growN(l, 578 - 24);
  EXPECT_EQ(nodeCount(l), 1u);
  growN(l, 1);
  EXPECT_EQ(nodeCount(l), 2u);
  EXPECT_EQ(l.total_rows, 579u);
}

TEST_F(PageListTest, GrowAddsAPageWhenRecyclingWouldStarveTheActiveArea) {
  // 600 rows: the first page's 578 rows are still needed for the active area.
  PageList l = make(80, 600, 0);
  ASSERT_EQ(nodeCount(l), 2u);
  l.limits.min_bytes = 0;  // only the explicit 0 limit
  growN(l, 556);           // both pages full
  Node* oldest = l.first;
  growN(l, 1);
  EXPECT_EQ(nodeCount(l), 3u);
  EXPECT_EQ(l.first, oldest);
  EXPECT_EQ(l.total_rows, 1157u);
}

TEST_F(PageListTest, AnOversizedFirstPageAtTheByteLimitIsDestroyed) {
  PageList l = make(80, 24, 0);
  growN(l, 578 - 24);
  Node* big = *l.increaseCapacity(l.first, PageList::IncreaseCapacity::grapheme_bytes);
  big = *l.increaseCapacity(big, PageList::IncreaseCapacity::grapheme_bytes);
  ASSERT_TRUE(big->oversized);
  growN(l, 578);
  ASSERT_EQ(l.first, big);
  const uint64_t big_bytes = big->page.memory.size();
  const uint64_t before = l.page_bytes;
  auto r = l.grow();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(l.first, big);
  EXPECT_EQ(l.page_bytes, before - big_bytes + PageList::kStdSize);
  EXPECT_VALID(l);
}

// At a width where not one row fits a standard page, new pages are oversized; a first page that
// still lives in a standard buffer (an exact-capacity page) cannot hold that layout, so at the
// byte limit it is destroyed rather than rebuilt in place.
TEST_F(PageListTest, AStandardBufferTooSmallForNewPagesIsNotRecycled) {
  constexpr uint16_t kCols = 46911;  // the narrowest width Capacity.adjust refuses
  ASSERT_FALSE(page::std_capacity.adjust(kCols).has_value());
  PageList l = make(kCols, 1, 0);
  Node* small = *l.createPage(page::Capacity{0, 0, kCols, 1, 0, 0});
  ASSERT_FALSE(small->oversized);
  small->page.size.rows = 1;
  l.insertBefore(l.first, small);
  l.total_rows++;
  growN(l, l.last->page.capacity.rows - 1);
  ASSERT_EQ(l.last->page.size.rows, l.last->page.capacity.rows);
  ASSERT_EQ(l.first, small);
  const uint64_t before = l.page_bytes;
  auto r = l.grow();
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  EXPECT_TRUE((*r)->oversized);
  EXPECT_NE(l.first, small);
  EXPECT_EQ(l.page_bytes, before - PageList::kStdSize + (*r)->page.memory.size());
  EXPECT_VALID(l);
}

TEST_F(PageListTest, RowLimitPrunesWholePagesAboveTheFloor) {
  PageList l = make(80, 24, std::nullopt, /*max_rows=*/10);
  EXPECT_EQ(l.limits.min_rows, 578u);
  growN(l, 578 + 578);  // history: 1156 rows
  // Pruned as soon as history passed 578 rows: the first page went.
  EXPECT_LE(l.total_rows - l.rows, 578u + 1);
  EXPECT_GT(l.generation, 0u);
  EXPECT_VALID(l);
}

// The row limit prunes a page while the last page still has rows to fill; its buffer is zeroed
// only when the next page takes it. That page must read as one laid out over a zeroed buffer,
// and whatever comes in between (the list dropped or reset, a page compressed or erased) must
// find the buffer counted as a free one and give it back.
TEST_F(PageListTest, APrunedBufferIsZeroedWhenTheNextPageTakesIt) {
  enum class Then { next_page, drop, reset, compress, erase_history };
  const std::pair<Then, const char*> cases[] = {{Then::next_page, "next_page"},
                                                {Then::drop, "drop"},
                                                {Then::reset, "reset"},
                                                {Then::compress, "compress"},
                                                {Then::erase_history, "erase_history"}};
  for (const auto& [then, name] : cases) {
    SCOPED_TRACE(name);
    {
      PageList l = make(80, 24, std::nullopt, /*max_rows=*/10);
      // Buffers still pooled (the preheated ones) would be taken first; hold them out.
      std::vector<void*> held;
      while (l.pool.pages.freeCount() > 0) held.push_back(*l.pool.pages.create());
      // Every standard buffer the pool answers for is in the list, free, or held here.
      auto accounted = [&] {
        size_t in_list = 0;
        for (const Node* n = l.first; n != nullptr; n = n->next) in_list += n->oversized ? 0 : 1;
        EXPECT_EQ(l.pool.pages.count(), in_list + l.freeStdBuffers() + held.size());
      };
      auto grow = [&] {
        EXPECT_TRUE(l.grow().has_value());
        return l.retired;
      };
      auto fillLastRow = [&] {
        writeRow(Pin{l.last, static_cast<uint16_t>(l.last->page.size.rows - 1), 0},
                 std::string(80, 'x'));
      };
      Node* pruned = nullptr;
      for (int i = 0; pruned == nullptr && i < 5000; i++) {
        pruned = grow();
        fillLastRow();
      }
      ASSERT_NE(pruned, nullptr);
      uint8_t* const buf = pruned->page.memory.data();
      EXPECT_EQ(l.freeStdBuffers(), l.pool.pages.freeCount() + 1);
      accounted();
      EXPECT_VALID(l);
      const uint64_t bytes = l.page_bytes;
      switch (then) {
        case Then::next_page: {
          while (grow() != nullptr) fillLastRow();
          ASSERT_EQ(l.last->page.memory.data(), buf);
          EXPECT_EQ(l.page_bytes, bytes + PageList::kStdSize);
          std::vector<uint8_t> zeroed(PageList::kStdSize + 4096);
          uint8_t* aligned =
              zeroed.data() + (4096 - reinterpret_cast<uintptr_t>(zeroed.data()) % 4096);
          (void)page::Page::init({aligned, PageList::kStdSize}, l.last->page.capacity);
          EXPECT_EQ(0, std::memcmp(buf, aligned, PageList::kStdSize));
          break;
        }
        case Then::drop:
          break;
        case Then::reset:
          EXPECT_TRUE(l.reset().has_value());
          break;
        case Then::compress:
          EXPECT_TRUE(l.compressPage(l.first));
          EXPECT_EQ(rowText(Pin{l.first, 0, 0}), std::string(80, 'x'));
          break;
        case Then::erase_history:
          l.eraseHistory();
          break;
      }
      if (then != Then::drop) {
        // Erasing history within one page gives nothing back, so nothing settles.
        if (then != Then::erase_history) {
          EXPECT_EQ(l.retired, nullptr);
        }
        accounted();
        EXPECT_VALID(l);
      }
      for (void* b : held) l.pool.pages.destroy(b);
    }
    EXPECT_EQ(pages.liveBlocks(), 0u);
    EXPECT_EQ(general.liveBlocks(), 0u);
  }
}

TEST_F(PageListTest, EnforcingNeverPrunesThePageOfTheActiveTop) {
  PageList l = make(80, 24);
  growN(l, 300);
  l.limits.max_rows = 0;
  l.limits.min_rows = 0;
  l.limits.enforce(l, PageList::Limits::Mode::rows);
  EXPECT_EQ(l.total_rows, 324u);
  EXPECT_VALID(l);
}

TEST_F(PageListTest, PruningMovesPinsAndFixesTheViewport) {
  PageList l = make(80, 24);
  growN(l, 2 * 578);
  Pin* gone = *l.trackPin(Pin{l.first, 100, 3});
  l.scroll(PageList::ScrollRequest::toRow(50));  // exact offset, on the first page
  l.limits.max_rows = 0;
  l.limits.min_rows = 578;
  l.limits.enforce(l, PageList::Limits::Mode::rows);
  EXPECT_EQ(*gone, (Pin{l.first, 0, 0, true}));
  EXPECT_EQ(l.viewport, PageList::Viewport::top);
  EXPECT_VALID(l);

  // Without an offset the viewport stays a pin, at row 0 of the new first page.
  l.limits.max_rows = UINT64_MAX;
  growN(l, 578);
  l.scroll(PageList::ScrollRequest::toPin(Pin{l.first, 30, 0}));
  ASSERT_EQ(l.viewport, PageList::Viewport::pin);
  Node* second = l.first->next;
  l.limits.max_rows = 0;
  l.limits.enforce(l, PageList::Limits::Mode::rows);
  EXPECT_EQ(l.viewport, PageList::Viewport::pin);
  EXPECT_EQ(*l.viewport_pin, (Pin{second, 0, 0, false}));
  EXPECT_VALID(l);
}

TEST_F(PageListTest, EraseHistoryOnOnePage) {
  PageList l = make(80, 24);
  growN(l, 100);
  for (uint16_t y = 0; y < 124; y++) writeRow(Pin{l.first, y, 0}, "row" + std::to_string(y));
  Pin* below = *l.trackPin(Pin{l.first, 110, 2});
  Pin* erased = *l.trackPin(Pin{l.first, 50, 2});
  l.eraseHistory();
  EXPECT_VALID(l);
  EXPECT_EQ(nodeCount(l), 1u);
  EXPECT_EQ(l.total_rows, 24u);
  EXPECT_EQ(l.first->page.size.rows, 24);
  for (uint16_t y = 0; y < 24; y++) {
    EXPECT_EQ(rowText(Pin{l.first, y, 0}), "row" + std::to_string(100 + y));
    EXPECT_TRUE(l.first->page.getRow(y)->dirty());
  }
  EXPECT_EQ(*below, (Pin{l.first, 10, 2, false}));
  EXPECT_EQ(*erased, (Pin{l.first, 0, 0, true}));
  // The given-up rows are blank for later growth.
  growN(l, 1);
  EXPECT_EQ(rowText(Pin{l.first, 24, 0}), "");
}

TEST_F(PageListTest, EraseHistoryOverManyPages) {
  PageList l = make(80, 24);
  growN(l, 3 * 578);
  Pin* p = *l.trackPin(Pin{l.first->next, 7, 1});
  l.scroll(PageList::ScrollRequest::toRow(600));
  l.eraseHistory();
  EXPECT_VALID(l);
  EXPECT_EQ(l.total_rows, 24u);
  EXPECT_TRUE(p->garbage);
  EXPECT_EQ(l.viewport, PageList::Viewport::active);
  EXPECT_FALSE(l.getBottomRight(PointTag::history).has_value());
}

TEST_F(PageListTest, ScrollClearPushesContentIntoHistory) {
  PageList l = make(80, 24);
  writeRow(pinAt(l, PointTag::active, 0, 0), "top");
  writeRow(pinAt(l, PointTag::active, 0, 5), "last");
  ASSERT_TRUE(l.scrollClear().has_value());
  EXPECT_EQ(l.total_rows, 30u);
  EXPECT_EQ(rowText(pinAt(l, PointTag::screen, 0, 5)), "last");
  for (uint32_t y = 0; y < 24; y++) EXPECT_EQ(rowText(pinAt(l, PointTag::active, 0, y)), "");
  EXPECT_VALID(l);

  ASSERT_TRUE(l.scrollClear().has_value());  // blank active area: nothing
  EXPECT_EQ(l.total_rows, 30u);
}

TEST_F(PageListTest, GrowthFailuresLeaveTheListUnchanged) {
  for (bool fail_pages : {false, true}) {
    PageList l = make(80, 24);
    growN(l, 578 - 24 + 3 * 578);  // the four preheated buffers are in use
    const uint64_t rows = l.total_rows;
    const uint64_t bytes = l.page_bytes;
    (fail_pages ? pages : general).failAt(0, true);
    auto r = l.grow();
    pages.neverFail();
    general.neverFail();
    if (fail_pages) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_EQ(l.total_rows, rows);
      EXPECT_EQ(l.page_bytes, bytes);
    }
    EXPECT_VALID(l);
  }
}

TEST_F(PageListTest, IncreaseCapacityMovesPinsAndKeepsRows) {
  PageList l = make(80, 24);
  growN(l, 10);
  for (uint16_t y = 0; y < 34; y++) writeRow(Pin{l.first, y, 0}, "line" + std::to_string(y));
  Pin* p = *l.trackPin(Pin{l.first, 20, 9});
  Node* old = l.first;
  old->page.dirty = true;
  const uint64_t gen = l.generation;
  Node* n = *l.increaseCapacity(old, PageList::IncreaseCapacity::hyperlink_bytes);
  EXPECT_EQ(n->page.capacity.hyperlink_bytes, 384);
  EXPECT_EQ(l.first, n);
  EXPECT_EQ(*p, (Pin{n, 20, 9}));
  EXPECT_TRUE(n->page.dirty);
  EXPECT_EQ(l.generation, gen + 1);
  for (uint16_t y = 0; y < 34; y++) EXPECT_EQ(rowText(Pin{n, y, 0}), "line" + std::to_string(y));
  EXPECT_VALID(l);

  // Out of memory: unchanged. The standard pool's free buffers are taken out first.
  std::vector<void*> held;
  while (l.pool.pages.freeCount() > 0) held.push_back(*l.pool.pages.create());
  pages.failAt(0, true);
  general.failAt(0, true);
  for (auto dim :
       {PageList::IncreaseCapacity::styles, PageList::IncreaseCapacity::grapheme_bytes}) {
    auto r = l.increaseCapacity(n, dim);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
  }
  pages.neverFail();
  general.neverFail();
  for (void* b : held) l.pool.pages.destroy(b);
  EXPECT_EQ(l.first, n);
  EXPECT_EQ(*p, (Pin{n, 20, 9}));
  EXPECT_VALID(l);
}

struct CapacityCase {
  PageList::IncreaseCapacity dim;
  page::Capacity from;
  std::optional<page::Capacity> to;  // none: OutOfSpace
};

class IncreaseCapacityTable : public PageListTest,
                              public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(IncreaseCapacityTable, Doubles) {
  const CapacityCase& c = GetParam();
  PageList l = make(c.from.cols, 1);
  Node* n = *l.createPage(c.from);
  n->page.size.rows = 1;
  l.insertAfter(l.first, n);
  l.total_rows++;
  auto r = l.increaseCapacity(n, c.dim);
  if (!c.to) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfSpace);
  } else {
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ((*r)->page.capacity, *c.to);
  }
  EXPECT_VALID(l);
}

constexpr page::Capacity withField(page::Capacity c, int which, uint32_t v) {
  switch (which) {
    case 0:
      c.styles = static_cast<uint16_t>(v);
      break;
    case 1:
      c.grapheme_bytes = v;
      break;
    case 2:
      c.hyperlink_bytes = static_cast<uint16_t>(v);
      break;
    default:
      c.string_bytes = v;
      break;
  }
  return c;
}

constexpr page::Capacity kSmall{1024, 1024, 10, 10, 16, 96};

INSTANTIATE_TEST_SUITE_P(
    Dimensions, IncreaseCapacityTable,
    ::testing::Values(
        CapacityCase{PageList::IncreaseCapacity::styles, kSmall, withField(kSmall, 0, 32)},
        CapacityCase{PageList::IncreaseCapacity::styles, withField(kSmall, 0, 0),
                     withField(kSmall, 0, 16)},
        CapacityCase{PageList::IncreaseCapacity::styles, withField(kSmall, 0, 40000),
                     withField(kSmall, 0, 65535)},
        CapacityCase{PageList::IncreaseCapacity::styles, withField(kSmall, 0, 65535), std::nullopt},
        CapacityCase{PageList::IncreaseCapacity::grapheme_bytes, withField(kSmall, 1, 0),
                     withField(kSmall, 1, 1024)},
        CapacityCase{PageList::IncreaseCapacity::grapheme_bytes, kSmall,
                     withField(kSmall, 1, 2048)},
        CapacityCase{PageList::IncreaseCapacity::hyperlink_bytes, withField(kSmall, 2, 0),
                     withField(kSmall, 2, 192)},
        CapacityCase{PageList::IncreaseCapacity::hyperlink_bytes, withField(kSmall, 2, 40000),
                     withField(kSmall, 2, 65535)},
        CapacityCase{PageList::IncreaseCapacity::hyperlink_bytes, withField(kSmall, 2, 65535),
                     std::nullopt},
        CapacityCase{PageList::IncreaseCapacity::string_bytes, withField(kSmall, 3, 0),
                     withField(kSmall, 3, 2048)},
        CapacityCase{PageList::IncreaseCapacity::string_bytes, kSmall,
                     withField(kSmall, 3, 2048)}));

TEST_F(PageListTest, StyleCapacityJumpsToTheDensityTarget) {
  // 128 styles, 578 rows, 100 rows in use, 100 styles living: 578 × 100 / 100 × 1.25 = 722.
  PageList l = make(80, 100);
  page::Page& p = l.first->page;
  for (uint32_t i = 1; i <= 100; i++) {
    style::Style s;
    s.fg_color = style::Color::rgb({static_cast<uint8_t>(i), 0, 0});
    ASSERT_TRUE(p.styles.add(p.base(), s, p.styleContext()).has_value());
  }
  Node* n = *l.increaseCapacity(l.first, PageList::IncreaseCapacity::styles);
  EXPECT_EQ(n->page.capacity.styles, 722);
  EXPECT_VALID(l);
}

// A page grown below a full page whose styles outgrew the standard set starts with the set that
// page's density asks for; below a page that never outgrew it, or one whose styles went, it is
// standard again.
TEST_F(PageListTest, AGrownPageStartsWithTheStylesThePageAboveNeeded) {
  PageList l = make(80, 24);
  const uint16_t std_styles = l.first->page.capacity.styles;
  auto addStyles = [](Node* n, uint32_t count) {
    page::Page& p = n->page;
    for (uint32_t i = 1; i <= count; i++) {
      style::Style s;
      s.fg_color = style::Color::rgb({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1});
      ASSERT_TRUE(p.styles.add(p.base(), s, p.styleContext()).has_value());
    }
  };
  auto fillLastPage = [&] {
    growN(l, l.last->page.capacity.rows - l.last->page.size.rows);
    ASSERT_EQ(l.last->page.size.rows, l.last->page.capacity.rows);
  };

  // Never outgrew the standard set: standard.
  addStyles(l.first, 100);
  fillLastPage();
  Node* grown = *l.grow();
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->page.capacity.styles, std_styles);
  EXPECT_FALSE(grown->oversized);

  // Outgrew it, 300 styles living over a full page (the first 100 twice): 300 × 1.2.
  addStyles(grown, 100);
  grown = *l.increaseCapacity(grown, PageList::IncreaseCapacity::styles);
  addStyles(grown, 300);
  fillLastPage();
  Node* dense = *l.grow();
  ASSERT_NE(dense, nullptr);
  EXPECT_EQ(dense->page.capacity.styles, 360);
  EXPECT_EQ(dense->page.capacity.rows, grown->page.capacity.rows);
  EXPECT_EQ(dense->page.size.rows, 1);
  EXPECT_VALID(l);

  // Its rows take no style: the next page is standard again.
  fillLastPage();
  Node* plain = *l.grow();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->page.capacity.styles, std_styles);
  EXPECT_VALID(l);
}

// A page grown for dense styles in a fresh mapping has its style table touched for a write: the
// lookups that read every page of it before a style is written there would each map the zero
// page, and the write after it fault again and flush other threads' TLBs.
TEST_F(PageListTest, ADensePageInAFreshMappingHasItsStyleTableTouched) {
  auto mapped = PageList::init(general.allocator(), os::TaggedPageAllocator::allocator(), 80, 24,
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(mapped.has_value());
  PageList& l = *mapped;
  Node* n = l.first;
  // The copy a capacity increase makes keeps only the styles cells use: add until the page
  // holds 6,000 at once.
  for (uint32_t i = 1; n->page.styles.count() < 6000; i++) {
    style::Style s;
    s.fg_color = style::Color::rgb({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1});
    page::Page* p = &n->page;
    if (!p->styles.add(p->base(), s, p->styleContext())) {
      n = *l.increaseCapacity(n, PageList::IncreaseCapacity::styles);
      p = &n->page;
      ASSERT_TRUE(p->styles.add(p->base(), s, p->styleContext()).has_value());
    }
  }
  growN(l, l.last->page.capacity.rows - l.last->page.size.rows);
  Node* dense = *l.grow();
  ASSERT_NE(dense, nullptr);
  ASSERT_GT(dense->page.capacity.styles, 6000);
  ASSERT_NE(dense->untouched_from, Node::kTouched);

  const page::Page::Layout layout = page::Page::layout(dense->page.capacity);
  const auto& sl = layout.meta.styles_layout;
  const uint8_t* table =
      dense->page.base() + layout.metadata_start + layout.meta.styles_start + sl.table_start;
  const size_t len = sl.items_start - sl.table_start;
  ASSERT_GT(len, 3 * 4096u);
  // Each system page of the table is present and this process's own (a page that was only read
  // maps the shared zero page), as the kernel's page map tells.
  const int fd = ::open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) GTEST_SKIP() << "no page map";
  const uintptr_t first = reinterpret_cast<uintptr_t>(table) / 4096;
  const uintptr_t past = (reinterpret_cast<uintptr_t>(table) + len + 4095) / 4096;
  size_t absent = 0, shared = 0;
  for (uintptr_t page = first; page < past; page++) {
    uint64_t entry = 0;
    ASSERT_EQ(::pread(fd, &entry, sizeof entry, static_cast<off_t>(page * sizeof entry)),
              static_cast<ssize_t>(sizeof entry));
    absent += (entry >> 63 & 1) == 0;
    shared += (entry >> 56 & 1) == 0;
  }
  ::close(fd);
  EXPECT_EQ(absent, 0u) << "of " << past - first << " pages";
  EXPECT_EQ(shared, 0u) << "of " << past - first << " pages";
  EXPECT_VALID(l);
}

// An oversized buffer from the page allocator is a fresh mapping and is not zeroed again: the
// grown page must be byte for byte the one grown over a heap buffer that is zeroed.
TEST_F(PageListTest, GrownPageOverAFreshMappingEqualsOneOverAZeroedBuffer) {
  auto grow = [](PageList& l) -> Node* {
    page::Page& p = l.first->page;
    for (uint32_t i = 1; i <= 100; i++) {
      style::Style s;
      s.fg_color = style::Color::rgb({static_cast<uint8_t>(i), 0, 0});
      EXPECT_TRUE(p.styles.add(p.base(), s, p.styleContext()).has_value());
    }
    p.getRow(3)->cells().ptr(p.base())[7] = page::Cell::init('x');
    Node* n = *l.increaseCapacity(l.first, PageList::IncreaseCapacity::styles);
    return *l.increaseCapacity(n, PageList::IncreaseCapacity::styles);
  };
  PageList heap = make(80, 100);
  auto mapped = PageList::init(general.allocator(), os::TaggedPageAllocator::allocator(), 80, 100,
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(mapped.has_value());
  const Node* a = grow(heap);
  const Node* b = grow(*mapped);
  ASSERT_TRUE(a->oversized && b->oversized);
  ASSERT_EQ(a->page.memory.size(), b->page.memory.size());
  EXPECT_EQ(0, std::memcmp(a->page.memory.data(), b->page.memory.data(), a->page.memory.size()));
  EXPECT_VALID(*mapped);
}

// Rows taken into use in fresh mappings are touched for a write first; nothing they hold may
// differ from the same rows over zeroed heap buffers. Each new row is read and then written as
// printing does, with a style of its own per cell, so that pages grow their style sets (and are
// copied to fresh oversized buffers) and new standard pages are taken.
TEST_F(PageListTest, RowsTakenIntoUseInFreshMappingsEqualThoseOverZeroedBuffers) {
  auto use = [](PageList& l) {
    for (uint32_t n = 0; n < 640; n++) {
      ASSERT_TRUE(l.grow().has_value());
      for (uint16_t x = 0; x < 80; x++) {
        style::Style s;
        s.fg_color = style::Color::rgb(
            {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(x)});
        page::Page* p = &l.last->page;
        auto id = p->styles.add(p->base(), s, p->styleContext());
        if (!id) {
          ASSERT_TRUE(l.increaseCapacity(l.last, PageList::IncreaseCapacity::styles).has_value());
          p = &l.last->page;
          id = p->styles.add(p->base(), s, p->styleContext());
          ASSERT_TRUE(id.has_value());
        }
        page::Row* row = p->getRow(p->size.rows - 1);
        page::Cell& cell = row->cells().ptr(p->base())[x];
        ASSERT_EQ(cell.bits, 0u);
        page::Cell c = page::Cell::init(static_cast<uint32_t>('a' + (n + x) % 26));
        c.set_style_id(*id);
        cell = c;
        row->set_styled(true);
      }
    }
  };
  PageList heap = make(80, 24);
  auto mapped = PageList::init(general.allocator(), os::TaggedPageAllocator::allocator(), 80, 24,
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(mapped.has_value());
  ASSERT_NE(mapped->last->untouched_from, Node::kTouched);
  use(heap);
  use(*mapped);
  ASSERT_EQ(nodeCount(heap), nodeCount(*mapped));
  ASSERT_GT(nodeCount(heap), 1u);
  for (const Node *a = heap.first, *b = mapped->first; a != nullptr; a = a->next, b = b->next) {
    EXPECT_EQ(a->untouched_from, Node::kTouched);
    ASSERT_EQ(a->page.memory.size(), b->page.memory.size());
    EXPECT_EQ(0, std::memcmp(a->page.memory.data(), b->page.memory.data(), a->page.memory.size()));
  }
  const page::Page& last = mapped->last->page;
  const page::Row* row = last.getRow(last.size.rows - 1);
  EXPECT_EQ(mapped->last->untouched_from, row->cells().offset + 80 * sizeof(page::Cell));
  EXPECT_VALID(heap);
  EXPECT_VALID(*mapped);
}

// A page over an oversized buffer that a destroyed page left behind, dirty, is byte for byte a
// page laid out over a zeroed buffer, and the buffer comes back without a new allocation.
TEST_F(PageListTest, AGivenBackOversizedBufferIsReusedAsIfFresh) {
  PageList l = make(80, 24);
  page::Capacity big = l.first->page.capacity;
  big.styles = 4096;
  const size_t len = (page::Page::layout(big).total_size + 4095) & ~size_t{4095};
  ASSERT_GT(len, PageList::kStdSize);
  Node* x = *l.createPage(big);
  uint8_t* const buf = x->page.memory.data();
  std::memset(buf, 0xA5, x->page.memory.size());
  const uint64_t bytes = l.page_bytes;
  l.destroyNode(x);
  EXPECT_EQ(l.page_bytes, bytes - len);
  EXPECT_EQ(l.pool.oversized.count(), 1u);

  const size_t allocations = pages.allocations();
  Node* y = *l.createPage(big);
  EXPECT_EQ(pages.allocations(), allocations);
  EXPECT_EQ(y->page.memory.data(), buf);
  EXPECT_EQ(l.page_bytes, bytes);
  EXPECT_EQ(l.pool.oversized.count(), 0u);
  std::vector<uint8_t> zeroed(len + 4096);
  uint8_t* aligned = zeroed.data() + (4096 - reinterpret_cast<uintptr_t>(zeroed.data()) % 4096);
  const page::Page fresh = page::Page::init({aligned, len}, big);
  ASSERT_EQ(y->page.memory.size(), len);
  EXPECT_EQ(0, std::memcmp(buf, aligned, len));
  EXPECT_EQ(y->page.capacity, fresh.capacity);
  EXPECT_EQ(y->page.verify(), nullptr);
  l.destroyNode(y);
}

// The reserve keeps the most recent buffers within its count and byte limits, hands out only
// exact sizes, and gives everything else back to its allocator.
TEST(OversizedReserve, KeepsRecentBuffersWithinItsLimits) {
  lib::FailingAllocator a;
  constexpr uint8_t kAlign = lib::allocator::alignLog2(4096);
  auto buffer = [&](size_t len) {
    return static_cast<uint8_t*>(a.allocator().rawAlloc(len, kAlign));
  };
  {
    PageList::OversizedReserve r(a.allocator());
    uint8_t* b1 = buffer(8192);
    uint8_t* b2 = buffer(12288);
    uint8_t* b3 = buffer(8192);
    r.put(b1, 8192);
    r.put(b2, 12288);
    r.put(b3, 8192);  // b1, the oldest, goes back
    EXPECT_EQ(r.count(), 2u);
    EXPECT_EQ(a.liveBlocks(), 2u);
    EXPECT_EQ(r.take(4096), nullptr);
    EXPECT_EQ(r.take(8192), b3);
    EXPECT_EQ(r.take(8192), nullptr);
    r.put(b3, 8192);
    uint8_t* huge = buffer(PageList::OversizedReserve::kMaxBytes + 4096);
    r.put(huge, PageList::OversizedReserve::kMaxBytes + 4096);  // never kept
    EXPECT_EQ(a.liveBlocks(), 2u);
    uint8_t* most = buffer(PageList::OversizedReserve::kMaxBytes - 4096);
    r.put(most, PageList::OversizedReserve::kMaxBytes - 4096);  // b2 and b3 make room
    EXPECT_EQ(r.count(), 1u);
    EXPECT_EQ(a.liveBlocks(), 1u);
    PageList::OversizedReserve moved(std::move(r));
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(moved.take(PageList::OversizedReserve::kMaxBytes - 4096), most);
    moved.put(most, PageList::OversizedReserve::kMaxBytes - 4096);
  }
  EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST_F(PageListTest, CloneRowGrowCapacityGrowsTheNodeUntilTheRowFits) {
  PageList src = make(80, 2);
  std::vector<LCell> wide_styles;
  for (int k = 0; k < 80; k++)
    wide_styles.push_back(LCell{'s', false, {0x301}, 1000u + k, "x" + std::to_string(k % 5)});
  layLines(src, {wide_styles});
  PageList l = make(80, 24);
  std::vector<LCell> others;
  for (int k = 0; k < 60; k++) others.push_back(LCell{'o', false, {}, 5000u + k});
  layLines(l, {others});
  Pin* kept = *l.trackPin(Pin{l.first, 0, 10});
  auto r = l.cloneRowGrowCapacity(l.first, 5, src.first->page, src.first->page.getRow(0));
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_GT((*r)->page.capacity.styles, page::std_capacity.styles);
  EXPECT_VALID(l);
  for (uint16_t x = 0; x < 80; x++) EXPECT_EQ(readCell(Pin{*r, 5, x}), wide_styles[x]);
  for (uint16_t x = 0; x < 60; x++) EXPECT_EQ(readCell(Pin{*r, 0, x}), others[x]);
  EXPECT_EQ(*kept, (Pin{*r, 0, 10}));
}

TEST_F(PageListTest, CloneRowGrowCapacityReportsAFailedGrowth) {
  PageList src = make(80, 2);
  std::vector<LCell> styled;
  for (int k = 0; k < 80; k++) styled.push_back(LCell{'s', false, {}, 1000u + k});
  layLines(src, {styled});
  PageList l = make(80, 24);
  std::vector<LCell> others;
  for (int k = 0; k < 60; k++) others.push_back(LCell{'o', false, {}, 5000u + k});
  layLines(l, {others});
  // The grown page is larger than a standard buffer, so it comes from the page allocator.
  pages.failAt(0, true);
  auto r = l.cloneRowGrowCapacity(l.first, 5, src.first->page, src.first->page.getRow(0));
  pages.neverFail();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_VALID(l);
  EXPECT_EQ(rowText(Pin{l.first, 5, 0}), "");
  for (uint16_t x = 0; x < 60; x++) EXPECT_EQ(readCell(Pin{l.first, 0, x}), others[x]);
}

}  // namespace
}  // namespace brivant::terminal
