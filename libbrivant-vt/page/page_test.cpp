/*
 * Checks how a terminal page packs row headers, cells and its style, grapheme, string and
 * hyperlink storage into one buffer. The layout tests are plain arithmetic from a Capacity to
 * offsets and sizes. The others build a page over a zeroed buffer, change it through its methods
 * or by writing rows and cells directly, and then ask verify(), which returns nullptr for a
 * consistent page or a message naming the broken rule. A test that writes cells directly must
 * itself keep cell flags, row flags, reference counts and map entries in step before it calls
 * verify().
 */
#include "page/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "page/page_test_util.h"

namespace brivant::terminal::page {
namespace {

using test::TestPage;

TEST(PageLayout, StandardPage) {
  const Page::Layout l = Page::layout(std_capacity);
  EXPECT_EQ(l.total_size, std_size);
  // The 215 row headers of 8 bytes take 1720 bytes, and the cells start at the next multiple of
  // 128, 1792. The cells take 215 * 215 * 8 = 369800 bytes, so the metadata starts at 371592.
  EXPECT_EQ(l.cells_start, 1792u);
  EXPECT_EQ(l.cells_size, 369800u);
  const uint64_t meta = l.metadata_start;
  EXPECT_EQ(meta, 371592u);
  const Page::MetaLayout& m = l.meta;
  // Each region's start is relative to the metadata, so the table adds meta to compare offsets
  // within the whole page. The regions lie back to back: 371592 + 4000 = 375592, where the next
  // one starts.
  struct Region {
    uint64_t start, size;
    uint64_t want_start, want_size;
  };
  const Region regions[] = {
      {meta + m.styles_start, m.styles_layout.total_size, 371592, 4000},
      {meta + m.grapheme_alloc_start, m.grapheme_alloc_layout.total_size, 375592, 8256},
      {meta + m.grapheme_map_start, m.grapheme_map_layout.total_size, 383848, 10760},
      {meta + m.string_alloc_start, m.string_alloc_layout.total_size, 394608, 2056},
      {meta + m.hyperlink_set_start, m.hyperlink_set_layout.total_size, 396664, 152},
      {meta + m.hyperlink_map_start, m.hyperlink_map_layout.total_size, 396816, 900},
  };
  for (const Region& r : regions) {
    EXPECT_EQ(r.start, r.want_start);
    EXPECT_EQ(r.size, r.want_size);
  }
  // The last region ends at 396816 + 900 = 397716, which is 371592 + 26124. The page size is that
  // end rounded up to a multiple of 4096.
  EXPECT_EQ(m.total_size, 26124u);
  EXPECT_EQ(m.styles_layout.table_cap, 128u);
  // One item per bucket times 0.8125, rounded down: 128 buckets give 104 items, id 0 included.
  EXPECT_EQ(m.styles_layout.cap, 104u);
  // Style buckets are in the 4-byte wide form, so 128 of them fill 512 bytes. The region still has
  // the size of the narrow form, 256 + 104 * 36 = 4000.
  EXPECT_EQ(m.styles_layout.items_start, 512u);
  EXPECT_EQ(m.styles_layout.table_mask, 127u);
  EXPECT_EQ(m.grapheme_alloc_layout.bitmap_count, 8u);
  // One 8-byte bitmap word covers 64 chunks of 16 bytes, so 8192 grapheme bytes need 8 words, and
  // the chunks follow at 64.
  EXPECT_EQ(m.grapheme_alloc_layout.chunks_start, 64u);
  EXPECT_EQ(m.grapheme_map_layout.capacity, 512u);
  EXPECT_EQ(m.grapheme_map_layout.metadata_start, 4u);
  EXPECT_EQ(m.grapheme_map_layout.keys_start, 516u);
  // One metadata byte and one 4-byte key per slot: 4 + 512 = 516, then 516 + 2048 = 2564, rounded
  // up to 2568 for the alignment of the values.
  EXPECT_EQ(m.grapheme_map_layout.values_start, 2568u);
  EXPECT_EQ(m.string_alloc_layout.bitmap_count, 1u);
  EXPECT_EQ(m.string_alloc_layout.chunks_start, 8u);
  EXPECT_EQ(m.hyperlink_set_layout.table_cap, 4u);
  EXPECT_EQ(m.hyperlink_set_layout.cap, 3u);
  // The hyperlink set uses narrow 2-byte buckets, so its items follow 4 buckets at 8. The 4
  // buckets hold 3 items, as 4 * 0.8125 = 3.25 is rounded down.
  EXPECT_EQ(m.hyperlink_set_layout.items_start, 8u);
  EXPECT_EQ(m.hyperlink_map_layout.capacity, 128u);
  EXPECT_EQ(m.hyperlink_map_layout.keys_start, 132u);
  EXPECT_EQ(m.hyperlink_map_layout.values_start, 644u);
}

struct LayoutCase {
  // In brace order: grapheme bytes, string bytes, columns, rows, styles, hyperlink bytes.
  Capacity cap;
  uint64_t page_size;
  // 0 leaves the metadata size unchecked.
  uint64_t meta_size;
};

class PageLayoutSizes : public testing::TestWithParam<LayoutCase> {};

TEST_P(PageLayoutSizes, PageAndMetadataSize) {
  const Page::Layout l = Page::layout(GetParam().cap);
  EXPECT_EQ(l.total_size, GetParam().page_size);
  if (GetParam().meta_size != 0) {
    EXPECT_EQ(l.meta.total_size, GetParam().meta_size);
  }
}

// Doubling one dimension does not always enlarge the page. Doubled hyperlink bytes add 1048 bytes
// of metadata, which fit in the 3692 bytes lost to rounding the standard page, so it stays at
// 401408.
INSTANTIATE_TEST_SUITE_P(Cases, PageLayoutSizes,
                         testing::Values(LayoutCase{{0, 0, 10, 10, 0, 0}, 4096, 12},
                                         LayoutCase{{16384, 2048, 215, 215, 128, 192}, 417792, 0},
                                         LayoutCase{{8192, 2048, 215, 215, 256, 192}, 405504, 0},
                                         LayoutCase{{8192, 2048, 215, 215, 128, 384}, 401408, 0}));

// A container of capacity 0 need not take 0 bytes: each map keeps its 4-byte header, and the
// grapheme map is padded to 8 for its values. With the hyperlink map's 4 bytes this makes the 12
// bytes of metadata expected above.
TEST(PageLayout, EmptyContainers) {
  const Page::MetaLayout m = Page::MetaLayout::init({0, 0, 10, 10, 0, 0});
  EXPECT_EQ(m.styles_layout.total_size, 0u);
  EXPECT_EQ(m.styles_layout.table_cap, 0u);
  EXPECT_EQ(m.grapheme_alloc_layout.bitmap_count, 0u);
  EXPECT_EQ(m.grapheme_map_layout.capacity, 0u);
  EXPECT_EQ(m.grapheme_map_layout.keys_start, 4u);
  EXPECT_EQ(m.grapheme_map_layout.values_start, 8u);
  EXPECT_EQ(m.grapheme_map_layout.total_size, 8u);
  EXPECT_EQ(m.hyperlink_set_layout.total_size, 0u);
  EXPECT_EQ(m.hyperlink_map_layout.capacity, 0u);
  EXPECT_EQ(m.hyperlink_map_layout.total_size, 4u);
}

TEST(PageLayout, DoubledDimensions) {
  // One grapheme map slot per 16-byte chunk: 16384 / 16 = 1024.
  const Page::MetaLayout g = Page::MetaLayout::init({16384, 2048, 215, 215, 128, 192});
  EXPECT_EQ(g.grapheme_map_layout.capacity, 1024u);
  const Page::MetaLayout s = Page::MetaLayout::init({8192, 2048, 215, 215, 256, 192});
  EXPECT_EQ(s.styles_layout.cap, 208u);
  const Page::MetaLayout h = Page::MetaLayout::init({8192, 2048, 215, 215, 128, 384});
  EXPECT_EQ(h.hyperlink_set_layout.cap, 6u);
  EXPECT_EQ(h.hyperlink_map_layout.capacity, 256u);
}

struct AdjustCase {
  CellCountInt cols;
  int rows;  // -1: OutOfMemory
};

class CapacityAdjust : public testing::TestWithParam<AdjustCase> {};

// Changing the column count trades rows for columns within the standard page size, while the
// metadata keeps its size.
TEST_P(CapacityAdjust, RowsForColumns) {
  const Result<Capacity> r = std_capacity.adjust(GetParam().cols);
  if (GetParam().rows < 0) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cols, GetParam().cols);
  EXPECT_EQ(r->rows, GetParam().rows);
  EXPECT_LE(Page::layout(*r).total_size, std_size);
  EXPECT_EQ(Page::MetaLayout::init(*r).total_size, Page::MetaLayout::init(std_capacity).total_size);
}

// The metadata leaves 401408 - 26124 = 375284 bytes for rows. At 80 columns, 579 rows would need
// 4736 bytes of headers, padding included, and 370560 of cells, 12 bytes too many, hence 578. At
// 50000 columns a single row needs over 400000 bytes, so there is no answer.
INSTANTIATE_TEST_SUITE_P(
    Standard, CapacityAdjust,
    testing::Values(AdjustCase{1, 23454}, AdjustCase{80, 578}, AdjustCase{100, 464},
                    AdjustCase{120, 387}, AdjustCase{132, 352}, AdjustCase{200, 233},
                    AdjustCase{215, 217}, AdjustCase{216, 216}, AdjustCase{300, 155},
                    AdjustCase{500, 93}, AdjustCase{1000, 46}, AdjustCase{5000, 9},
                    AdjustCase{20000, 2}, AdjustCase{50000, -1}, AdjustCase{65535, -1}));

TEST(CapacityAdjust, AbsentColumnsKeepsCapacity) {
  const Result<Capacity> r = std_capacity.adjust(std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std_capacity);
}

TEST(PageInit, RowHeadersAtCapacityStride) {
  TestPage t({0, 0, 10, 4, 0, 0});
  Page& p = t.page;
  EXPECT_EQ(p.size.cols, 10);
  EXPECT_EQ(p.size.rows, 4);
  EXPECT_FALSE(p.dirty);
  // Narrowing the columns in use must not move any row: rows stay 10 cells apart, the capacity's
  // width, and only the span from getCells shrinks to 3.
  p.size.cols = 3;
  for (size_t y = 0; y < 4; y++) {
    EXPECT_EQ(p.getRow(y)->cells().offset, 128 + y * 10 * 8);
    // The upper half of the header holds the row's flags, all clear in a new page.
    EXPECT_EQ(p.getRow(y)->bits >> 32, 0u);
    EXPECT_EQ(p.getCells(p.getRow(y)).size(), 3u);
  }
  EXPECT_EQ(p.verify(), nullptr);
}

// Rows can be reordered by exchanging headers without moving cells, so verify() has to accept any
// order of cell arrays but reject two rows that would write to the same one.
TEST(PageVerify, RowHeadersMayBeExchangedButNotShared) {
  TestPage t({0, 0, 4, 4, 0, 0});
  Page& p = t.page;
  std::swap(*p.getRow(0), *p.getRow(3));
  EXPECT_EQ(p.verify(), nullptr);
  // Cell arrays 0, 0, 3, 3: the same index sum as a true permutation.
  const Offset<Cell> first = p.getRow(3)->cells(), last = p.getRow(0)->cells();
  p.getRow(0)->set_cells(first);
  p.getRow(1)->set_cells(first);
  p.getRow(2)->set_cells(last);
  p.getRow(3)->set_cells(last);
  EXPECT_STREQ(p.verify(), "two row headers point at the same cells");
}

TEST(PageVerify, RowsPastThoseInUseAreBlank) {
  TestPage t({0, 0, 4, 4, 0, 0});
  Page& p = t.page;
  p.size.rows = 2;
  EXPECT_EQ(p.verify(), nullptr);
  // Written through the row's offset to the last cell of the last row, so the check has to cover
  // the full capacity and not just the rows in use.
  p.getRow(3)->cells().ptr(p.base())[3] = Cell::init('x');
  EXPECT_STREQ(p.verify(), "row past the rows in use is not blank");
}

TEST(PageInit, StandardPageIsValidAndEmpty) {
  TestPage t(std_capacity);
  EXPECT_EQ(t.page.verify(), nullptr);
  // Id 0 means no style, so the first id to be handed out is 1.
  EXPECT_EQ(t.page.styles.next_id, 1);
  EXPECT_EQ(t.page.styles.layout.cap, 104u);
  EXPECT_EQ(t.page.hyperlink_map.map(t.page.base()).maxEntries(), 102u);
  // The grapheme map may fill up completely, one entry per slot, whereas the hyperlink map stops
  // at 102 of its 128 slots.
  EXPECT_EQ(t.page.grapheme_map.map(t.page.base()).maxEntries(), 512u);
}

// What a page wrote, whatever it held, is zeroed so that the whole buffer reads as zero again:
// cells of exchanged rows, styles whose top ids were trimmed, graphemes, a page whose rows past
// those in use stayed blank.
struct ZeroWrittenCase {
  const char* name;
  uint16_t rows_used;
  bool trim_styles;
  bool graphemes;
  bool exchange_rows;
};

class PageZeroWritten : public testing::TestWithParam<ZeroWrittenCase> {};

TEST_P(PageZeroWritten, LeavesTheWholeBufferZero) {
  const ZeroWrittenCase& c = GetParam();
  Capacity cap = std_capacity;
  cap.cols = 80;
  cap.rows = 40;
  // 512 buckets hold 416 items, enough for the 320 distinct styles of the case that fills all 40
  // rows.
  cap.styles = 512;
  TestPage t(cap);
  Page& p = t.page;
  uint8_t* b = p.base();
  uint64_t n = 1;
  for (uint16_t y = 0; y < c.rows_used; y++) {
    Row* row = p.getRow(y);
    for (uint16_t x = 0; x < 8; x++) {
      auto id = p.styles.add(b, test::styleN(n++), p.styleContext());
      ASSERT_TRUE(id.has_value());
      Cell cell = Cell::init('a' + x);
      // The reference that add() returned now belongs to this cell. Each style is used by one
      // cell, so a single release kills it.
      cell.set_style_id(*id);
      // Eight cells spread over columns 0 to 63 of 80, leaving blanks between them.
      p.getCells(row)[x * 9] = cell;
      row->set_styled(true);
      if (c.graphemes && x % 3 == 0) {
        ASSERT_TRUE(p.appendGrapheme(row, &p.getCells(row)[x * 9], 0x301));
      }
    }
  }
  if (c.trim_styles) {
    // The last row's styles die; the next add trims their ids, so the set hands out fewer ids
    // than it once did.
    Row* row = p.getRow(c.rows_used - 1);
    for (Cell& cell : p.getCells(row)) {
      // Graphemes and style references have to be given up while the cell still names them; once
      // it is overwritten, nothing leads back to them. Style id 0 is skipped because release()
      // asserts a living item.
      if (cell.hasGrapheme()) p.clearGrapheme(&cell);
      if (cell.style_id() != 0) p.styles.release(b, cell.style_id());
      cell = Cell{};
    }
    // The offset fills the low 32 bits, so storing it alone drops every flag of the row.
    row->bits = row->cells().offset;
    ASSERT_TRUE(p.styles.add(b, test::styleN(n++), p.styleContext()).has_value());
    // With 12 rows, ids 89 to 96 die and are trimmed, and the new style takes 89, so next_id is 90
    // after 97 adds. Trimmed items keep a non-zero bucket marker, so zeroing only up to next_id
    // would leave bytes behind.
    ASSERT_LT(p.styles.next_id, n - 1);
  }
  if (c.exchange_rows) std::swap(*p.getRow(0), *p.getRow(1));
  p.size.rows = c.rows_used;
  ASSERT_EQ(p.verify(), nullptr);
  p.zeroWritten();
  // The search yields the end of the buffer when every byte is zero; otherwise a failure shows the
  // offset of the first byte left over.
  const auto nonzero = std::find_if(b, b + t.len, [](uint8_t v) { return v != 0; });
  EXPECT_EQ(nonzero - b, static_cast<ptrdiff_t>(t.len));
}

INSTANTIATE_TEST_SUITE_P(Histories, PageZeroWritten,
                         testing::Values(ZeroWrittenCase{"few_rows", 3, false, false, false},
                                         ZeroWrittenCase{"all_rows", 40, false, true, false},
                                         ZeroWrittenCase{"trimmed_styles", 12, true, true, false},
                                         ZeroWrittenCase{"exchanged_rows", 20, true, false, true}),
                         [](const testing::TestParamInfo<ZeroWrittenCase>& i) {
                           // Test names may hold only letters, digits and underscores, and must
                           // differ within the suite.
                           return std::string(i.param.name);
                         });

// Pins the packed form of a cell: content tag in bits 0-1, content from bit 2, style id in bits
// 26-41, width in 42-43. A codepoint, a palette index and an RGB colour share the content bits,
// and the tag tells which is there.
TEST(CellBits, FieldsLandOnTheirBits) {
  Cell c;
  c.set_codepoint(0x10FFFF);
  EXPECT_EQ(c.bits, uint64_t{0x10FFFF} << 2);
  c = Cell{};
  c.set_content_tag(ContentTag::background_rgb);
  c.set_color_rgb({1, 2, 3});
  EXPECT_EQ(c.bits, 3u | uint64_t{1} << 2 | uint64_t{2} << 10 | uint64_t{3} << 18);
  EXPECT_EQ(c.color_rgb(), (color::RGB{1, 2, 3}));
  c = Cell{};
  c.set_style_id(0xFFFF);
  EXPECT_EQ(c.bits, uint64_t{0xFFFF} << 26);
  c = Cell{};
  c.set_wide(Wide::spacer_head);
  EXPECT_EQ(c.bits, uint64_t{3} << 42);
  c = Cell{};
  c.set_protected(true);
  c.set_hyperlink(true);
  c.set_semantic_content(SemanticContent::prompt);
  EXPECT_EQ(c.bits, uint64_t{1} << 44 | uint64_t{1} << 45 | uint64_t{2} << 46);
  c = Cell{};
  c.set_content_tag(ContentTag::background_palette);
  c.set_color_palette(0xAB);
  EXPECT_EQ(c.bits, 2u | uint64_t{0xAB} << 2);
  EXPECT_FALSE(c.hasText());
}

// The cell offset fills bits 0-31 and flags start at bit 32. An offset with its top bit set shows
// that it does not spill into them.
TEST(RowBits, FieldsLandOnTheirBits) {
  Row r;
  r.set_cells({0xDEADBEEF});
  r.set_wrap(true);
  EXPECT_EQ(r.bits, 0xDEADBEEFull | uint64_t{1} << 32);
  r = Row{};
  r.set_wrap_continuation(true);
  r.set_grapheme(true);
  r.set_styled(true);
  r.set_hyperlink(true);
  EXPECT_EQ(r.bits, uint64_t{0b1111} << 33);
  // managedMemory() reports whether the row may refer to storage outside its cells; the prompt,
  // placeholder and dirty bits below do not count.
  EXPECT_TRUE(r.managedMemory());
  r = Row{};
  r.set_semantic_prompt(RowPromptKind::prompt_continuation);
  r.set_kitty_virtual_placeholder(true);
  r.set_dirty(true);
  EXPECT_EQ(r.bits, uint64_t{2} << 37 | uint64_t{1} << 39 | uint64_t{1} << 40);
  EXPECT_FALSE(r.managedMemory());
}

}  // namespace
}  // namespace brivant::terminal::page

namespace brivant::terminal::page {
namespace {

class PageGraphemeTest : public testing::Test {
 protected:
  PageGraphemeTest() : t_(std_capacity) {}
  Page& page() { return t_.page; }
  size_t chunks() { return page().grapheme_alloc.usedChunks(page().base()); }
  test::TestPage t_;
};

// A 16-byte chunk holds 4 codepoints, so the fifth takes a second chunk and 64 take 16. Appends
// beyond 64 succeed but are dropped, so the last 6 of the 70 leave no trace.
TEST_F(PageGraphemeTest, RunGrowsByChunksAndStopsAt64) {
  auto rc = page().getRowAndCell(3, 2);
  *rc.cell = Cell::init('e');
  for (uint32_t i = 0; i < 4; i++) ASSERT_TRUE(page().appendGrapheme(rc.row, rc.cell, 0x300 + i));
  EXPECT_EQ(chunks(), 1u);
  EXPECT_TRUE(rc.row->grapheme());
  EXPECT_TRUE(rc.cell->hasGrapheme());
  ASSERT_TRUE(page().appendGrapheme(rc.row, rc.cell, 0x304));
  EXPECT_EQ(chunks(), 2u);
  for (uint32_t i = 5; i < 70; i++) ASSERT_TRUE(page().appendGrapheme(rc.row, rc.cell, 0x300 + i));
  const auto cps = *page().lookupGrapheme(rc.cell);
  ASSERT_EQ(cps.size(), 64u);
  for (uint32_t i = 0; i < 64; i++) EXPECT_EQ(cps[i], 0x300 + i);
  EXPECT_EQ(chunks(), 16u);
  EXPECT_EQ(page().verify(), nullptr);
  page().clearGrapheme(rc.cell);
  EXPECT_FALSE(rc.cell->hasGrapheme());
  // Clearing drops only the appended codepoints; the base character stays in the cell.
  EXPECT_EQ(rc.cell->codepoint(), uint32_t{'e'});
  EXPECT_EQ(chunks(), 0u);
  EXPECT_EQ(page().lookupGrapheme(rc.cell), std::nullopt);
  EXPECT_EQ(page().verify(), nullptr);
}

TEST(PageGrapheme, OutOfMemoryChangesNothing) {
  // 16 grapheme bytes: one chunk word, but a map of one slot.
  test::TestPage t({16, 0, 4, 2, 0, 0});
  Page& p = t.page;
  auto a = p.getRowAndCell(0, 0);
  auto b = p.getRowAndCell(1, 0);
  *a.cell = Cell::init('a');
  *b.cell = Cell::init('b');
  ASSERT_TRUE(p.appendGrapheme(a.row, a.cell, 0x301));
  // Both cells are in row 0, so the header already carries the grapheme flag from a's append. The
  // copy is taken after that, to show that the refused append changes nothing more.
  const Row row_before = *b.row;
  EXPECT_EQ(p.appendGrapheme(b.row, b.cell, 0x301).error(), Error::OutOfMemory);
  EXPECT_FALSE(b.cell->hasGrapheme());
  EXPECT_EQ(*b.row, row_before);
  // The map refused b's entry although chunks were free; a count of 1 shows that no chunk stays
  // taken for it.
  EXPECT_EQ(p.grapheme_alloc.usedChunks(p.base()), 1u);
  EXPECT_EQ(p.verify(), nullptr);

  // Allocator full: growing a's run from 4 to 5 codepoints fails and keeps the 4.
  for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(p.appendGrapheme(a.row, a.cell, 0x302 + i));
  // 63 * 4 codepoints take 63 chunks, which with a's one use up all 64 of the bitmap word.
  auto rest = p.grapheme_alloc.alloc<uint32_t>(p.base(), 63 * 4);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(p.appendGrapheme(a.row, a.cell, 0x3FF).error(), Error::OutOfMemory);
  EXPECT_EQ(p.lookupGrapheme(a.cell)->size(), 4u);
  // No cell owns these chunks, so they are returned before the page is checked.
  p.grapheme_alloc.free(p.base(), *rest);
  EXPECT_EQ(p.verify(), nullptr);
}

TEST(PageHyperlink, ClearHyperlinkReleasesAndUnlinks) {
  test::TestPage t(std_capacity);
  Page& p = t.page;
  auto rc = p.getRowAndCell(5, 1);
  // No link: nothing changes.
  const Cell before = *rc.cell;
  p.clearHyperlink(rc.cell);
  EXPECT_EQ(*rc.cell, before);

  // The link is built by hand: an entry in the set, a map entry from the cell's offset to its id,
  // then the cell and row flags. The reference that add() returned passes to the map entry, so
  // clearing this one cell brings the set's living count to 0.
  const hyperlink::Id id =
      *p.hyperlink_set.add(p.base(), *test::makeEntry(p, "https://x/"), p.hyperlinkContext());
  auto gop = *p.hyperlink_map.map(p.base()).getOrPut(p.cellOffset(rc.cell).offset);
  *gop.value_ptr = id;
  rc.cell->set_hyperlink(true);
  rc.row->set_hyperlink(true);
  EXPECT_EQ(p.verify(), nullptr);
  EXPECT_EQ(p.lookupHyperlink(rc.cell), std::optional<hyperlink::Id>(id));
  p.clearHyperlink(rc.cell);
  EXPECT_FALSE(rc.cell->hyperlink());
  EXPECT_TRUE(rc.row->hyperlink());  // left for the caller
  EXPECT_EQ(p.hyperlink_set.count(), 0u);
  EXPECT_EQ(p.hyperlink_map.map(p.base()).count(), 0u);
  EXPECT_EQ(p.verify(), nullptr);
}

}  // namespace
}  // namespace brivant::terminal::page
