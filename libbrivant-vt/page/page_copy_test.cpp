// Copying rows between pages and moving cells inside a page: content, references and every
// page invariant are checked after each operation.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "page/page.h"
#include "page/page_test_util.h"

namespace brivant::terminal::page {
namespace {

using test::makeEntry;
using test::styleN;
using test::TestPage;

// What a cell shows, independent of the page it lives in.
struct CellView {
  uint64_t bits;  // with style id, hyperlink bit and the grapheme tag cleared
  std::vector<uint32_t> graphemes;
  // Only the flags and the foreground value stand for the style, so two styles that differ
  // elsewhere compare equal here. An unstyled cell leaves both at zero.
  uint16_t style_flags;
  uint32_t style_fg;
  std::string uri;
  std::string link_id;
  friend bool operator==(const CellView&, const CellView&) = default;
};

// The slice is an offset and a length, so it needs the base of the page that owns it. The bytes
// are copied out, which keeps a view valid after the page changes.
std::string bytesOf(const Page& p, const size::Offset<uint8_t>::Slice& s) {
  auto b = s.slice(p.base());
  return std::string(b.begin(), b.end());
}

// Style and hyperlink ids belong to one page, so they are cleared from the bits and replaced by
// what they refer to. A cell with style id 5 in one page and id 1 in another then compares equal
// if the two items match.
CellView view(const Page& p, const Cell& c) {
  CellView v{};
  Cell plain = c;
  plain.set_style_id(0);
  plain.set_hyperlink(false);
  // Only the tag changes and the codepoint bits stay. The extra codepoints are compared through
  // their own list, so the tag would add nothing.
  if (plain.hasGrapheme()) plain.set_content_tag(ContentTag::codepoint);
  v.bits = plain.bits;
  // The lookups take the address of c and not of the local copy, because map entries belong to a
  // cell's position in the buffer. The argument must therefore be a reference into the page, never
  // a temporary.
  if (auto g = p.lookupGrapheme(&c)) v.graphemes.assign(g->begin(), g->end());
  if (c.hasStyling()) {
    const style::Style& s = p.styles.get(p.base(), c.style_id());
    v.style_flags = s.flags.bits;
    v.style_fg = s.fg_color.value;
  }
  if (auto id = p.lookupHyperlink(&c)) {
    const hyperlink::PageEntry& e = p.hyperlink_set.get(p.base(), *id);
    v.uri = bytesOf(p, e.uri);
    v.link_id = e.id_kind == hyperlink::IdKind::explicit_ ? bytesOf(p, e.id.explicit_)
                                                          : std::to_string(e.id.implicit);
  }
  return v;
}

// Covers columns x0 up to but not including x1. The span is not bounds-checked, so callers clamp
// x1 to the page width first. The result owns its data and serves as a snapshot to compare with
// after a copy or move.
std::vector<CellView> rowView(const Page& p, size_t y, size_t x0, size_t x1) {
  std::vector<CellView> out;
  const auto cells = p.getCells(p.getRow(y));
  for (size_t x = x0; x < x1; x++) out.push_back(view(p, cells[x]));
  return out;
}

// The page's sets hold exactly the references its cells make (nothing leaked).
void expectExactRefs(const Page& p) {
  // Counts are rebuilt from the cells alone and then compared with the sets. Looking up an id that
  // no cell uses yields 0 through operator[], so a reference left behind by a failed or
  // overwritten copy shows up as a mismatch.
  std::map<uint16_t, uint32_t> styles, links;
  for (size_t y = 0; y < p.size.rows; y++) {
    for (const Cell& c : p.getCells(p.getRow(y))) {
      if (c.hasStyling()) styles[c.style_id()]++;
      if (auto id = p.lookupHyperlink(&c)) links[*id]++;
    }
  }
  // Starts at 1 because id 0 is the default style, which cells carry without holding a reference.
  for (uint16_t id = 1; id < p.styles.layout.cap; id++)
    EXPECT_EQ(p.styles.refCount(p.base(), id), styles[id]) << "style " << id;
  for (uint16_t id = 1; id < p.hyperlink_set.layout.cap; id++)
    EXPECT_EQ(p.hyperlink_set.refCount(p.base(), id), links[id]) << "hyperlink " << id;
}

// Writes random content into the empty cells of a page: text, wide pairs, styles, graphemes and
// hyperlinks.
void fillRandom(Page& p, std::mt19937& rng, int link_kinds = 2, int style_kinds = 20) {
  uint8_t* b = p.base();
  for (size_t y = 0; y < p.size.rows; y++) {
    Row* row = p.getRow(y);
    auto cells = p.getCells(row);
    for (size_t x = 0; x < cells.size(); x++) {
      Cell& c = cells[x];
      // Of the ten kinds, 0 leaves the cell empty, 1 makes a background cell, 2 a placeholder, 3 a
      // letter that may become wide, and the rest plain letters.
      const unsigned kind = rng() % 10;
      // Overwriting a used cell's bits would strand its references and map entries. Skipping such
      // cells also lets a test call this again to refill a page that has been partly emptied.
      if (kind == 0 || c.bits != 0) continue;  // only empty cells get new content
      if (kind == 1) {
        c.set_content_tag(ContentTag::background_palette);
        c.set_color_palette(static_cast<uint8_t>(rng()));
      } else {
        c = Cell::init(kind == 2 ? kitty_placeholder : 'a' + rng() % 26);
      }
      if (rng() % 3 == 0) {
        // A full set is tolerated and the cell just stays unstyled. On success the reference taken
        // by add belongs to this cell, and the row flag must follow, since a styled cell in an
        // unflagged row breaks the row's hint rule.
        if (auto id = p.styles.add(b, styleN(rng() % style_kinds), {})) {
          c.set_style_id(*id);
          row->set_styled(true);
        }
      }
      // Background cells are left out because they hold a colour where the codepoint would be.
      if (c.content_tag() == ContentTag::codepoint && rng() % 6 == 0) {
        const int n = 1 + rng() % 7;
        // One to seven codepoints are appended one at a time, so a run also grows after its first
        // allocation. Failures can be ignored because an append that runs out of memory changes
        // nothing.
        for (int i = 0; i < n; i++) (void)p.appendGrapheme(row, &c, 0x300 + rng() % 50);
      }
      if (rng() % 7 == 0) {
        const int k = static_cast<int>(rng() % link_kinds);
        // Odd kinds share one explicit id text but differ in URI, so both ways of identifying a
        // link occur once link_kinds is at least 2.
        auto entry = makeEntry(p, "https://host/" + std::to_string(k), k % 2 ? "id" : "", k);
        if (!entry) continue;
        // A link is built in the order strings, set item, map entry, cell bit, row flag. Each
        // failure undoes just the steps before it, so the page stays consistent at every exit.
        auto id = p.hyperlink_set.add(b, *entry, p.hyperlinkContext());
        if (!id) {
          // The set did not take the entry, so its strings still belong to this function and must
          // be freed here.
          entry->free(p);
          continue;
        }
        auto gop = p.hyperlink_map.map(b).getOrPut(p.cellOffset(&c).offset);
        if (!gop) {
          // From here on the set holds the entry, so the reference is released instead of freeing
          // the strings directly.
          p.hyperlink_set.release(b, *id);
          continue;
        }
        *gop->value_ptr = *id;
        c.set_hyperlink(true);
        row->set_hyperlink(true);
      }
      // A wide cell needs an empty right neighbour for its tail, so a letter in the last column
      // stays narrow. The extra step of x keeps the tail free of content: a wide cell at 4 puts
      // its tail at 5 and the loop goes on at 6.
      if (kind == 3 && x + 1 < cells.size() && cells[x + 1].bits == 0) {
        c.set_wide(Wide::wide);
        x++;
        cells[x].set_wide(Wide::spacer_tail);
      }
    }
    if (rng() % 4 == 0) row->set_wrap(true);
    if (rng() % 4 == 0) row->set_semantic_prompt(RowPromptKind::prompt);
  }
}

Capacity small(CellCountInt cols, CellCountInt rows) {
  // In order: grapheme bytes, string bytes, columns, rows, styles, hyperlink bytes.
  return Capacity{2048, 1024, cols, rows, 64, 480};
}

TEST(ClonePartialRow, DifferentialAcrossPagesAndWidths) {
  std::mt19937 rng(42);
  for (int iter = 0; iter < 40; iter++) {
    const CellCountInt src_cols = static_cast<CellCountInt>(5 + rng() % 30);
    const CellCountInt dst_cols = static_cast<CellCountInt>(5 + rng() % 30);
    TestPage src(small(src_cols, 6));
    TestPage dst(small(dst_cols, 6));
    fillRandom(src.page, rng);
    fillRandom(dst.page, rng);  // rows overwritten by the clone are cleared first
    ASSERT_EQ(src.page.verify(), nullptr);
    for (size_t y = 0; y < 6; y++) {
      const size_t x0 = rng() % 4;
      // The range may be empty, or run well past both pages, since the length goes up to 39 while
      // widths are 5 to 34. This exercises the clamping inside the copy.
      const size_t x1 = x0 + rng() % 40;
      // Taken over the full source width, so a change outside the copied range is noticed too.
      const auto before_src = rowView(src.page, y, 0, src_cols);
      auto r =
          dst.page.clonePartialRowFrom(src.page, dst.page.getRow(y), src.page.getRow(y), x0, x1);
      ASSERT_TRUE(r.has_value()) << errorName(r.error());
      ASSERT_EQ(dst.page.verify(), nullptr);
      ASSERT_EQ(src.page.verify(), nullptr);
      const size_t end = std::min<size_t>({x1, src_cols, dst_cols});
      // x0 is at most 3 and both pages have at least 5 columns, so this skips only ranges of
      // length zero. The invariants were still checked for them.
      if (x0 >= end) continue;
      auto want = rowView(src.page, y, x0, end);
      auto got = rowView(dst.page, y, x0, end);
      // A spacer head from the source's last column ends no row in a wider page.
      if (dst_cols > src_cols && end == src_cols && want.back().bits >> 42 == 3)
        want.back().bits &= ~(uint64_t{3} << 42);
      ASSERT_EQ(got, want);
      ASSERT_EQ(rowView(src.page, y, 0, src_cols), before_src);
    }
    // Checked once all six rows are done, so it also proves that the content the copies overwrote
    // gave its references back.
    expectExactRefs(dst.page);
  }
}

TEST(ClonePartialRow, WithinOnePage) {
  std::mt19937 rng(8);
  TestPage t(small(20, 8));
  fillRandom(t.page, rng);
  for (int iter = 0; iter < 200; iter++) {
    // The two rows may be the same, in which case the copy has to leave the content as it was.
    const size_t from = rng() % 8, to = rng() % 8;
    const size_t x0 = rng() % 20, x1 = x0 + rng() % 25;
    // The snapshot must come before the copy, which may write over the row it reads from.
    const auto want = rowView(t.page, from, x0, std::min<size_t>(x1, 20));
    ASSERT_TRUE(t.page.clonePartialRowFrom(t.page, t.page.getRow(to), t.page.getRow(from), x0, x1));
    ASSERT_EQ(t.page.verify(), nullptr);
    ASSERT_EQ(rowView(t.page, to, x0, std::min<size_t>(x1, 20)), want);
  }
  expectExactRefs(t.page);
}

TEST(ClonePartialRow, RowFlags) {
  TestPage src(small(10, 2)), dst(small(10, 2));
  Row* s = src->getRow(0);
  s->set_wrap(true);
  s->set_dirty(true);
  s->set_semantic_prompt(RowPromptKind::prompt_continuation);
  s->set_kitty_virtual_placeholder(true);
  Row* d = dst->getRow(0);
  // The source does not have this flag, so the whole-row copy has to clear it and not merely add
  // flags.
  d->set_wrap_continuation(true);
  // Whole row: every flag from the source.
  ASSERT_TRUE(dst->clonePartialRowFrom(src.page, d, s, 0, 10));
  // The shift drops the low 32 bits, the offset of the row's cells, which is layout and not a flag
  // to be copied.
  EXPECT_EQ(d->bits >> 32, s->bits >> 32);
  // Part of a row: wrap bits stay, prompt and placeholder come, dirty is either's.
  Row* d2 = dst->getRow(1);
  // Source and destination now hold opposite wrap bits, so the checks below can tell kept bits
  // from copied ones.
  d2->set_wrap_continuation(true);
  ASSERT_TRUE(dst->clonePartialRowFrom(src.page, d2, s, 2, 5));
  EXPECT_FALSE(d2->wrap());
  EXPECT_TRUE(d2->wrap_continuation());
  EXPECT_EQ(d2->semantic_prompt(), RowPromptKind::prompt_continuation);
  EXPECT_TRUE(d2->kitty_virtual_placeholder());
  EXPECT_TRUE(d2->dirty());
}

TEST(ClonePartialRow, StartPastTheNarrowerRowCopiesNothing) {
  TestPage src(small(4, 1)), dst(small(10, 1));
  src->getCells(src->getRow(0))[3] = Cell::init('s');
  dst->getCells(dst->getRow(0))[6] = Cell::init('d');
  // The source has 4 columns, so the range 6 to 10 clamps to nothing. Column 6 of the destination
  // must then be neither copied over nor cleared, although it lies inside the range that was asked
  // for.
  ASSERT_TRUE(dst->clonePartialRowFrom(src.page, dst->getRow(0), src->getRow(0), 6, 10));
  EXPECT_EQ(dst->getCells(dst->getRow(0))[6].codepoint(), uint32_t{'d'});
  EXPECT_EQ(dst->verify(), nullptr);
}

TEST(ClonePartialRow, SpacerHeadBecomesNarrowOnlyInAWiderPage) {
  TestPage src(small(6, 1)), same(small(6, 1)), wider(small(9, 1));
  Cell* last = &src->getCells(src->getRow(0))[5];
  last->set_wide(Wide::spacer_head);
  ASSERT_TRUE(same->clonePartialRowFrom(src.page, same->getRow(0), src->getRow(0), 0, 6));
  EXPECT_EQ(same->getCells(same->getRow(0))[5].wide(), Wide::spacer_head);
  // The end of 9 is clamped to the 6 source columns. Column 5 is the last one in the source but
  // not here, so the spacer head loses its meaning.
  ASSERT_TRUE(wider->clonePartialRowFrom(src.page, wider->getRow(0), src->getRow(0), 0, 9));
  EXPECT_EQ(wider->getCells(wider->getRow(0))[5].wide(), Wide::narrow);
}

TEST(ClonePartialRow, StyleIdsKeptWhenPossibleAndFreshInAnEmptyPage) {
  TestPage src(small(4, 1)), dst(small(4, 1));
  uint8_t* sb = src->base();
  for (uint64_t i = 1; i <= 5; i++) ASSERT_TRUE(src->styles.add(sb, styleN(i), {}).has_value());
  Row* row = src->getRow(0);
  row->set_styled(true);
  src->getCells(row)[0].set_style_id(5);
  // Writing an id into a cell takes no reference by itself, so the cell's own one is added here,
  // on top of the one from add.
  src->styles.use(sb, 5);
  ASSERT_TRUE(dst->clonePartialRowFrom(src.page, dst->getRow(0), row, 0, 4));
  EXPECT_EQ(dst->getCells(dst->getRow(0))[0].style_id(), 1);  // next_id was 1
  // Below next_id with an equal item: kept.
  TestPage dst2(small(4, 1));
  for (uint64_t i = 1; i <= 5; i++)
    ASSERT_TRUE(dst2->styles.add(dst2->base(), styleN(i), {}).has_value());
  ASSERT_TRUE(dst2->clonePartialRowFrom(src.page, dst2->getRow(0), row, 0, 4));
  EXPECT_EQ(dst2->getCells(dst2->getRow(0))[0].style_id(), 5);
  // One reference comes from add above and one from the copied cell.
  EXPECT_EQ(dst2->styles.refCount(dst2->base(), 5), 2);
}

// Builds a source page whose row 0 links cells 0..2 to three distinct hyperlinks.
struct LinkedSource {
  LinkedSource() : t(small(4, 1)) {
    for (int i = 0; i < 3; i++) {
      Cell* c = &t->getCells(t->getRow(0))[i];
      *c = Cell::init('x');
      // The middle link has an explicit id, which needs string room of its own besides the URI.
      // The string case of the next test depends on this.
      auto e = makeEntry(t.page, "https://l/" + std::to_string(i), i == 1 ? "named" : "", i);
      const auto id = *t->hyperlink_set.add(t->base(), *e, t->hyperlinkContext());
      *(*t->hyperlink_map.map(t->base()).getOrPut(t->cellOffset(c).offset)).value_ptr = id;
      c->set_hyperlink(true);
    }
    t->getRow(0)->set_hyperlink(true);
  }
  TestPage t;
};

TEST(ClonePartialRow, FailedCopiesLeakNothing) {
  LinkedSource src;
  ASSERT_EQ(src.t->verify(), nullptr);
  struct Case {
    Capacity cap;
    Error want;
    // Chunks of 32 bytes taken before the copy. With 2048 string bytes there are 64 chunks, so 62
    // leaves two. Each 11-byte URI takes one; the second link then finds no chunk for its id, and
    // the chunk of its URI has to be given back.
    size_t prefill_string_chunks = 0;
  };
  const Case cases[] = {
      // Hyperlink set of 3 items: two links fit, the third does not.
      {Capacity{0, 1024, 4, 1, 0, 192}, Error::HyperlinkSetOutOfMemory},
      // Two free string chunks: the first two URIs fit, the explicit id does not.
      {Capacity{0, 2048, 4, 1, 0, 480}, Error::StringAllocOutOfMemory, 62},
      // No hyperlink map at all.
      {Capacity{0, 1024, 4, 1, 0, 0}, Error::HyperlinkMapOutOfMemory},
  };
  for (const Case& c : cases) {
    TestPage dst(c.cap);
    std::span<uint8_t> filler;
    if (c.prefill_string_chunks != 0)
      filler = *dst->string_alloc.alloc<uint8_t>(dst->base(), 32 * c.prefill_string_chunks);
    auto r = dst->clonePartialRowFrom(src.t.page, dst->getRow(0), src.t->getRow(0), 0, 4);
    ASSERT_FALSE(r.has_value()) << errorName(c.want);
    EXPECT_EQ(r.error(), c.want);
    // The filler belongs to no hyperlink entry, so it must go before verify runs.
    if (!filler.empty()) dst->string_alloc.free(dst->base(), filler);
    EXPECT_EQ(dst->verify(), nullptr);  // string chunks match the stored entries
    // Cells copied before the failure keep their references, and the failing cell holds none.
    expectExactRefs(dst.page);
  }
}

TEST(ClonePartialRow, FullHyperlinkMapFailsBeforeTheSetIsTouched) {
  LinkedSource src;
  TestPage dst(Capacity{0, 1024, 4, 1, 0, 144});  // two usable ids, a map of 51 entries
  auto map = dst->hyperlink_map.map(dst->base());
  const auto id = *dst->hyperlink_set.add(dst->base(), *makeEntry(dst.page, "https://other/"),
                                          dst->hyperlinkContext());
  // The keys lie far above any cell offset of this tiny page, so they cannot match a cell that the
  // copy links. Reference counts follow the entries: with 51 entries, one comes from add and 50
  // from use.
  for (uint32_t k = 0; map.count() < map.maxEntries(); k++) {
    *(*map.getOrPut(1'000'000 + k)).value_ptr = id;
    if (k > 0) dst->hyperlink_set.use(dst->base(), id);
  }
  const uint64_t living = dst->hyperlink_set.count();
  const size_t strings = dst->string_alloc.usedChunks(dst->base());
  auto r = dst->clonePartialRowFrom(src.t.page, dst->getRow(0), src.t->getRow(0), 0, 4);
  // One of the two usable ids is still free, so the set alone would have accepted the first link.
  // The unchanged item and chunk counts below show that nothing was taken on its behalf.
  EXPECT_EQ(r.error(), Error::HyperlinkMapOutOfMemory);
  EXPECT_EQ(dst->hyperlink_set.count(), living);
  EXPECT_EQ(dst->string_alloc.usedChunks(dst->base()), strings);
}

TEST(MoveCells, RandomMovesCarryContent) {
  std::mt19937 rng(77);
  TestPage t(small(16, 6));
  fillRandom(t.page, rng);
  for (int iter = 0; iter < 300; iter++) {
    const size_t from = rng() % 6;
    size_t to = rng() % 6;
    // moveCells works between two different rows, so an equal pick moves on to the next row,
    // wrapping from 5 to 0.
    if (to == from) to = (to + 1) % 6;
    const size_t count = 1 + rng() % 16;
    // The modulus keeps both ranges inside the 16 columns: a count of 10 allows starts 0 to 6, and
    // a count of 16 only start 0.
    const size_t sx = rng() % (17 - count), dx = rng() % (17 - count);
    const auto want = rowView(t.page, from, sx, sx + count);
    t->moveCells(t->getRow(from), sx, t->getRow(to), dx, count);
    ASSERT_EQ(t->verify(), nullptr) << iter << " " << (t->verify() ? t->verify() : "");
    ASSERT_EQ(rowView(t.page, to, dx, dx + count), want);
    // Moved cells leave blanks behind, with no style, link or cluster still attached to their old
    // position.
    for (const CellView& v : rowView(t.page, from, sx, sx + count)) ASSERT_EQ(v, CellView{});
    // Moves blank their source and overwrite their target, so the page drains over time. Refilling
    // the empty cells keeps later moves meaningful.
    if (iter % 50 == 0) fillRandom(t.page, rng);
  }
  expectExactRefs(t.page);
}

TEST(MoveCells, WholeRowClearsSourceFlagsButNotWrap) {
  std::mt19937 rng(3);
  TestPage t(small(8, 2));
  fillRandom(t.page, rng);
  Row* src = t->getRow(0);
  src->set_wrap(true);
  src->set_wrap_continuation(true);
  // Flags may be set without any cell needing them, so forcing them on is valid and makes sure
  // that there is something to clear.
  src->set_grapheme(true);
  src->set_styled(true);
  src->set_hyperlink(true);
  src->set_kitty_virtual_placeholder(true);
  t->moveCells(src, 0, t->getRow(1), 0, 8);
  EXPECT_FALSE(src->managedMemory());
  EXPECT_FALSE(src->kitty_virtual_placeholder());
  EXPECT_TRUE(src->wrap());
  EXPECT_TRUE(src->wrap_continuation());
  EXPECT_EQ(t->verify(), nullptr);
}

TEST(ExactRowCapacity, Examples) {
  TestPage t(std_capacity);
  // No managed memory: zeros and the page's columns.
  const Capacity plain = t->exactRowCapacity(0, 10);
  EXPECT_EQ(plain, (Capacity{0, 0, 215, 10, 0, 0}));
  // 103 distinct styles: 128.
  Row* row = t->getRow(3);
  row->set_styled(true);
  for (uint64_t i = 0; i < 103; i++) {
    const auto id = *t->styles.add(t->base(), styleN(i + 1), {});
    t->getCells(row)[i].set_style_id(id);
  }
  EXPECT_EQ(t->exactRowCapacity(0, 10).styles, 128);
  // Row 3 lies outside this range. The result counts what the requested rows use, not the 103
  // styles the page's set still holds.
  EXPECT_EQ(t->exactRowCapacity(4, 10).styles, 0);
}

// Rows copied into a page laid out with their exact capacity always fit.
TEST(ExactRowCapacity, ExactPageHoldsTheRows) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 30; iter++) {
    TestPage src(Capacity{4096, 2048, 24, 10, 128, 960});
    // More link and style kinds than the defaults, so the computed counts vary more from one range
    // to the next.
    fillRandom(src.page, rng, 8, 60);
    const size_t y0 = rng() % 10;
    // At least one row is always chosen: y0 of 9 gives y1 of 10, and y0 of 0 gives 1 to 10.
    const size_t y1 = y0 + 1 + rng() % (10 - y0);
    const Capacity cap = src->exactRowCapacity(y0, y1);
    TestPage dst(cap);
    for (size_t y = y0; y < y1; y++) {
      // The new page has only y1 - y0 rows, so source row y lands at y - y0.
      auto r = dst->clonePartialRowFrom(src.page, dst->getRow(y - y0), src->getRow(y), 0, 24);
      ASSERT_TRUE(r.has_value()) << errorName(r.error());
      ASSERT_EQ(rowView(dst.page, y - y0, 0, 24), rowView(src.page, y, 0, 24));
    }
    ASSERT_EQ(dst->verify(), nullptr);
  }
}

// Runs that leave part of every bitmap word unused (13 chunks fit four to a word, a URI of 33
// chunks one to a word) still fit a page of the rows' exact capacity.
TEST(ExactRowCapacity, HoldsRunsThatCannotPackTheirWords) {
  struct Case {
    const char* name;
    int cells;
    // A grapheme chunk is 16 bytes, or four codepoints. 49 codepoints are 196 bytes and take 13
    // chunks, so four runs use 52 of a word's 64. Forty such cells need 10 words, or 10240 bytes,
    // although their chunks add up to only 8320.
    int extra_codepoints;
    // URI lengths in bytes, one for each of the first cells. With 32-byte chunks, 1056 bytes take
    // 33 chunks, 1100 take 35, and 2100 take 66, which is more than one word.
    std::vector<size_t> uris;
  };
  const Case cases[] = {
      {"40 cells of 49 extra codepoints", 40, 49, {}},
      {"60 cells of 50 extra codepoints", 60, 50, {}},
      {"3 links of 1056 bytes", 3, 0, {1056, 1056, 1056}},
      {"links of 2100, 2100 and 1100 bytes", 3, 0, {2100, 2100, 1100}},
      {"graphemes and links mixed", 30, 52, {1056, 40, 2100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPage src(Capacity{65536, 16384, 80, 2, 16, 960});
    uint8_t* b = src->base();
    Row* row = src->getRow(0);
    auto cells = src->getCells(row);
    for (int x = 0; x < c.cells; x++) {
      Cell& cell = cells[static_cast<size_t>(x)];
      cell = Cell::init('g');
      for (int i = 0; i < c.extra_codepoints; i++) {
        ASSERT_TRUE(src->appendGrapheme(row, &cell, 0x300 + static_cast<uint32_t>(i)));
      }
      if (static_cast<size_t>(x) >= c.uris.size()) continue;
      // Each cell repeats a different letter, so URIs of equal length stay distinct and each needs
      // its own string run.
      const std::string uri(c.uris[static_cast<size_t>(x)], static_cast<char>('a' + x));
      auto entry = makeEntry(src.page, uri, "", static_cast<uint32_t>(x + 1));
      ASSERT_TRUE(entry.has_value());
      auto id = src->hyperlink_set.add(b, *entry, src->hyperlinkContext());
      ASSERT_TRUE(id.has_value());
      auto gop = src->hyperlink_map.map(b).getOrPut(src->cellOffset(&cell).offset);
      ASSERT_TRUE(gop.has_value());
      *gop->value_ptr = *id;
      cell.set_hyperlink(true);
      row->set_hyperlink(true);
    }
    ASSERT_EQ(src->verify(), nullptr);
    // The destination gets exactly the computed room, so an estimate that merely summed chunks
    // would make the copy below fail.
    TestPage dst(src->exactRowCapacity(0, 1));
    auto r = dst->clonePartialRowFrom(src.page, dst->getRow(0), row, 0, 80);
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(rowView(dst.page, 0, 0, 80), rowView(src.page, 0, 0, 80));
    EXPECT_EQ(dst->verify(), nullptr);
  }
}

}  // namespace
}  // namespace brivant::terminal::page
