/*
 * Lays a terminal page out in one buffer, rows then cells then the pools for styles, graphemes,
 * strings and hyperlinks, and edits, copies, checks and measures its content. Positions in the
 * buffer are kept as offsets from its base. A cell holds flags and a style id, while its extra
 * codepoints and its link sit in maps keyed by the cell's own offset, so a cell that moves needs
 * new map entries. Row flags tell the clearing and copying code which of that work it may skip, so
 * they must be set wherever a cell needs them.
 */
#include "page/page.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>

#include "lib/panic.h"
#include "os/mem.h"

namespace brivant::terminal::page {

namespace {

// Rounds up by division, so a may be any nonzero number, not just a power of two. For x 130 and a
// 128 this is 257 / 128 * 128 = 256.
constexpr uint64_t alignForward(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

using CodepointSlice = Offset<uint32_t>::Slice;

}  // namespace

// Starts are relative to the metadata area, and Page::layout says where that area begins. The
// result depends on the capacity alone, and not on its rows or columns, so other methods can
// compute it again at any time, and Capacity::adjust can change the columns without moving
// anything in here.
Page::MetaLayout Page::MetaLayout::init(const Capacity& cap) {
  MetaLayout m;
  m.styles_start = 0;
  m.styles_layout = style::Set::layoutFor(cap.styles);

  m.grapheme_alloc_start = alignForward(m.styles_start + m.styles_layout.total_size, 8);
  m.grapheme_alloc_layout = GraphemeAlloc::layout(cap.grapheme_bytes);

  // One map slot per grapheme chunk; the map may fill completely.
  m.grapheme_map_start = m.grapheme_alloc_start + m.grapheme_alloc_layout.total_size;
  // Bytes round up to whole 16-byte chunks: 100 bytes are 7 chunks and so 8 slots. Zero is kept
  // apart so that a page without graphemes asks for no slots.
  const uint64_t grapheme_chunks = (uint64_t{cap.grapheme_bytes} + 15) / 16;
  const uint64_t grapheme_slots =
      grapheme_chunks == 0 ? 0 : ref_counted_set::ceilPow2(grapheme_chunks);
  m.grapheme_map_layout = GraphemeMap::layout(static_cast<uint32_t>(grapheme_slots));

  m.string_alloc_start = alignForward(m.grapheme_map_start + m.grapheme_map_layout.total_size, 8);
  m.string_alloc_layout = StringAlloc::layout(cap.string_bytes);

  m.hyperlink_set_start = m.string_alloc_start + m.string_alloc_layout.total_size;
  // An entry is counted as 48 bytes and a remainder is dropped, so 100 bytes give 2 entries, and
  // fewer than 48 give neither a set nor map slots.
  const uint64_t entries = cap.hyperlink_bytes / 48;
  m.hyperlink_set_layout = hyperlink::Set::layoutFor(entries);

  // Sixteen linked cells per set entry at the map's 80% load.
  m.hyperlink_map_start =
      alignForward(m.hyperlink_set_start + m.hyperlink_set_layout.total_size, 4);
  // Both steps round up. Two entries stand for 32 cells, which need 40 slots at 80% load, and the
  // next power of two is 64.
  const uint64_t link_slots =
      entries == 0 ? 0 : ref_counted_set::ceilPow2((entries * 16 * 100 + 79) / 80);
  m.hyperlink_map_layout = HyperlinkMap::layout(static_cast<uint32_t>(link_slots));

  m.total_size = m.hyperlink_map_start + m.hyperlink_map_layout.total_size;
  return m;
}

// Places the row headers at offset 0, the cells at the next multiple of 128 and the metadata right
// behind the cells. With 192 bytes of row headers the cells start at 256. The total is rounded up
// to 4096, so up to 4095 bytes at the end may belong to nothing.
Page::Layout Page::layout(const Capacity& cap) {
  Layout l;
  l.rows_start = 0;
  l.rows_size = uint64_t{cap.rows} * sizeof(Row);
  l.cells_start = alignForward(l.rows_size, 128);
  l.cells_size = uint64_t{cap.cols} * cap.rows * sizeof(Cell);
  l.metadata_start = l.cells_start + l.cells_size;
  l.meta = MetaLayout::init(cap);
  l.total_size = alignForward(l.metadata_start + l.meta.total_size, 4096);
  return l;
}

// Builds a page over memory that the caller supplies. The memory must be zeroed already: just the
// row headers are written out here, and the sets, maps and allocators are set up on the assumption
// that their parts are zero. It must also start at a multiple of 4096 and hold the whole layout.
Page Page::init(std::span<uint8_t> memory, const Capacity& cap) {
  const Layout l = layout(cap);
  BRIVANT_ASSERT(l.fits());
  BRIVANT_ASSERT(memory.size() >= l.total_size);
  BRIVANT_ASSERT(reinterpret_cast<uintptr_t>(memory.data()) % 4096 == 0);

  Page p;
  p.memory = memory;
  p.rows = {static_cast<uint32_t>(l.rows_start)};
  p.cells = {static_cast<uint32_t>(l.cells_start)};
  Row* rows = p.rows.ptr(p.base());
  for (size_t y = 0; y < cap.rows; y++) {
    Row r;
    // Row y starts out with the y-th run of capacity.cols cells. Rows are later exchanged by
    // swapping headers, so code must go through the header and not compute a row's cells from y.
    r.set_cells({static_cast<uint32_t>(l.cells_start + y * cap.cols * sizeof(Cell))});
    rows[y] = r;
  }

  // Metadata starts become offsets from the page's base here, the form in which the members keep
  // them.
  const auto at = [&](uint64_t start) {
    return static_cast<size::OffsetInt>(l.metadata_start + start);
  };
  const MetaLayout& m = l.meta;
  p.styles = style::Set::initAssumeZeroed(at(m.styles_start), m.styles_layout);
  p.grapheme_alloc =
      GraphemeAlloc::initAssumeZeroed(at(m.grapheme_alloc_start), m.grapheme_alloc_layout);
  p.grapheme_map = GraphemeMap::initAssumeZeroed(at(m.grapheme_map_start), m.grapheme_map_layout);
  p.string_alloc = StringAlloc::initAssumeZeroed(at(m.string_alloc_start), m.string_alloc_layout);
  p.hyperlink_set =
      hyperlink::Set::initAssumeZeroed(at(m.hyperlink_set_start), m.hyperlink_set_layout);
  p.hyperlink_map =
      HyperlinkMap::initAssumeZeroed(at(m.hyperlink_map_start), m.hyperlink_map_layout);

  p.size = {cap.cols, cap.rows};
  p.capacity = cap;
  p.dirty = false;
  return p;
}

void Page::zeroWritten() {
  const Layout l = layout(capacity);
  uint8_t* b = base();
  // The cells first: the row headers say where they are. The headers of a page are a
  // permutation of its cell arrays, so with every row in use the arrays are all of them; else
  // rows not exchanged since the page was laid out hold their cells in order, as one range.
  const size_t stride = size_t{capacity.cols} * sizeof(Cell);
  // Counts the leading rows that one memset can cover. With 10 of 24 rows in use and rows 3 and 7
  // exchanged, it stops at 3, and rows 3 to 9 are then cleared one by one through their headers.
  size_t in_order = 0;
  if (size.rows == capacity.rows) {
    in_order = size.rows;
  } else {
    while (in_order < size.rows &&
           getRow(in_order)->cells().offset == l.cells_start + in_order * stride)
      in_order++;
  }
  std::memset(b + l.cells_start, 0, in_order * stride);
  for (size_t y = in_order; y < size.rows; y++)
    std::memset(b + getRow(y)->cells().offset, 0, stride);
  std::memset(b, 0, l.cells_start);
  const uint64_t set_start = l.metadata_start + l.meta.styles_start;
  // The style set is cleared just as far as it reports having written. The metadata behind it is
  // cleared in full below.
  std::memset(b + set_start, 0, styles.writtenBytes(b));
  const uint64_t items_end = set_start + l.meta.styles_layout.total_size;
  std::memset(b + items_end, 0, l.metadata_start + l.meta.total_size - items_end);
}

// Trades rows for columns within the same total size, leaving the style, grapheme, string and
// hyperlink capacities as they are. Without a new column count the capacity comes back unchanged.
// It fails when not even one row of the new width fits.
Result<Capacity> Capacity::adjust(std::optional<CellCountInt> new_cols) const {
  if (!new_cols) return *this;
  const uint64_t old_size = Page::layout(*this).total_size;
  const uint64_t meta = Page::MetaLayout::init(*this).total_size;
  // This still includes the padding around rows and cells, so the guess made from it can be too
  // high but not too low, and searching downwards finds the largest fit. With 81920 bytes
  // available and 808 per row the search starts at 101.
  const uint64_t available = old_size - meta;
  const uint64_t per_row = uint64_t{*new_cols} * sizeof(Cell) + sizeof(Row);
  if (per_row > available) return fail(Error::OutOfMemory);
  // The first guess ignores the padding after the row headers; step down until it fits.
  uint64_t n = std::min<uint64_t>(available / per_row, UINT16_MAX);
  for (; n > 0; n--) {
    Capacity c = *this;
    c.cols = *new_cols;
    c.rows = static_cast<CellCountInt>(n);
    if (Page::layout(c).total_size <= old_size) return c;
  }
  return fail(Error::OutOfMemory);
}

// Graphemes

std::optional<std::span<uint32_t>> Page::lookupGrapheme(const Cell* cell) {
  // The result holds the codepoints added after the cell's own, which stays in the cell. The span
  // points into the page, so it goes stale once the run is cleared or an append moves it.
  if (!cell->hasGrapheme()) return std::nullopt;
  const CodepointSlice* s = grapheme_map.map(base()).get(cellOffset(cell).offset);
  if (s == nullptr) return std::nullopt;
  return s->slice(base());
}

std::optional<std::span<const uint32_t>> Page::lookupGrapheme(const Cell* cell) const {
  if (!cell->hasGrapheme()) return std::nullopt;
  const CodepointSlice* s = grapheme_map.map(base()).get(cellOffset(cell).offset);
  if (s == nullptr) return std::nullopt;
  return s->slice(base());
}

// Adds cp to the run of extra codepoints of a cell, creating the run on first use. When memory
// runs out, the cell, its flags and its map entry are left as they were, so the caller can make
// room and try again.
Result<void> Page::appendGrapheme(Row* row, Cell* cell, uint32_t cp) {
  uint8_t* b = base();
  auto map = grapheme_map.map(b);
  const uint32_t key = cellOffset(cell).offset;

  if (cell->hasGrapheme()) {
    CodepointSlice* s = map.get(key);
    BRIVANT_ASSERT(s != nullptr);
    // A full run drops cp and still reports success, so no caller sees an error for an overlong
    // cluster.
    if (s->len >= kMaxGraphemeCodepoints) return {};
    // A chunk holds four codepoints. A run of 5 owns two chunks and takes the next one at index 5
    // in place, while a run of 4 is full and must move to a larger allocation.
    if (s->len % 4 != 0) {
      // The run's last chunk still has room.
      s->offset.ptr(b)[s->len] = cp;
      s->len++;
      return {};
    }
    const std::span<uint32_t> old = s->slice(b);
    // The new run is taken while the old one is still held. A failure then loses nothing, but
    // there must be room for both at once.
    std::span<uint32_t> run = BRIVANT_TRY(grapheme_alloc.alloc<uint32_t>(b, old.size() + 1));
    std::memcpy(run.data(), old.data(), old.size_bytes());
    run[old.size()] = cp;
    s->offset = size::getOffset(b, run.data());
    s->len = run.size();
    grapheme_alloc.free(b, old);
    return {};
  }

  std::span<uint32_t> run = BRIVANT_TRY(grapheme_alloc.alloc<uint32_t>(b, 1));
  run[0] = cp;
  const Result<void> put =
      map.putNoClobber(key, CodepointSlice{.len = 1, .offset = size::getOffset(b, run.data())});
  if (!put) {
    // Nothing refers to the new run yet, so it would leak if it were not given back here.
    grapheme_alloc.free(b, run);
    return fail(Error::OutOfMemory);
  }
  // The marks come last, after the map entry exists, because a cell marked as a grapheme without
  // an entry trips the asserts in the other methods.
  cell->set_content_tag(ContentTag::codepoint_with_grapheme);
  row->set_grapheme(true);
  return {};
}

// Frees the run and removes the map entry, in that order, since the entry says where the run is.
// The row's grapheme flag stays set because other cells may need it; clearManagedRange settles
// that flag.
void Page::clearGrapheme(Cell* cell) {
  BRIVANT_ASSERT(cell->hasGrapheme());
  uint8_t* b = base();
  auto map = grapheme_map.map(b);
  const auto entry = map.getEntry(cellOffset(cell).offset);
  BRIVANT_ASSERT(entry.has_value());
  grapheme_alloc.free(b, entry->value_ptr->slice(b));
  map.removeByPtr(entry->key_ptr);
  cell->set_content_tag(ContentTag::codepoint);
}

// Hyperlinks

std::optional<hyperlink::Id> Page::lookupHyperlink(const Cell* cell) const {
  if (!cell->hyperlink()) return std::nullopt;
  const hyperlink::Id* id = hyperlink_map.map(base()).get(cellOffset(cell).offset);
  if (id == nullptr) return std::nullopt;
  return *id;
}

// Gives up the cell's reference to its link before the map entry that names the link goes. As with
// clearGrapheme the row flag is left to the caller, but a cell without an entry is accepted and
// left as it is.
void Page::clearHyperlink(Cell* cell) {
  uint8_t* b = base();
  auto map = hyperlink_map.map(b);
  if (map.count() == 0) return;
  const auto entry = map.getEntry(cellOffset(cell).offset);
  if (!entry) return;
  hyperlink_set.release(b, *entry->value_ptr);
  map.removeByPtr(entry->key_ptr);
  cell->set_hyperlink(false);
}

}  // namespace brivant::terminal::page

// Consistency checks

namespace brivant::terminal::page {

namespace {

// Zeroed counters from the C heap (checks only).
class RefCounts {
 public:
  // A failed allocation is remembered rather than reported, so ok() has to be asked before the
  // first index.
  explicit RefCounts(uint64_t n) {
    auto r = Allocator::c().alloc<uint32_t>(static_cast<size_t>(n));
    if (r) {
      counts_ = *r;
      std::fill(counts_.begin(), counts_.end(), 0u);
    } else {
      failed_ = true;
    }
  }
  ~RefCounts() { Allocator::c().free(counts_); }
  // The destructor frees counts_, so a copy would free the same memory a second time.
  RefCounts(const RefCounts&) = delete;
  RefCounts& operator=(const RefCounts&) = delete;
  bool ok() const { return !failed_; }
  size_t size() const { return counts_.size(); }
  uint32_t& operator[](size_t i) { return counts_[i]; }

 private:
  std::span<uint32_t> counts_;
  bool failed_ = false;
};

// Checks a set from both sides, first from buckets to items and then from items to buckets, and
// compares the tallies. Returns a text for the first mismatch, or null when there is none. The
// context is needed for its hash, which gives each item's home bucket.
template <class SetT, class Ctx>
const char* verifySet(const SetT& set, const uint8_t* b, const Ctx& ctx) {
  const ref_counted_set::Layout& l = set.layout;
  // Id 0 marks an empty bucket, so ids start at 1. A set without capacity must still have next_id
  // at 1.
  if (set.next_id == 0 || (l.cap != 0 && set.next_id > l.cap) || (l.cap == 0 && set.next_id != 1))
    return "set next_id out of range";
  uint16_t stats[ref_counted_set::kPslCounters] = {};
  uint64_t in_table = 0;
  for (uint64_t bkt = 0; bkt < l.table_cap; bkt++) {
    const ref_counted_set::Id id = set.bucketAt(b, bkt);
    if (id == 0) continue;
    if (id >= set.next_id) return "set bucket holds an id not handed out";
    const auto& it = set.itemAt(b, id);
    if (it.in_table != 1 || it.bucket != bkt) return "set item does not point back at its bucket";
    if (it.psl >= ref_counted_set::kPslCounters || it.psl > set.max_psl)
      return "set item probe length out of range";
    const uint64_t home = ctx.hash(it.value) & l.table_mask;
    // The mask makes the distance wrap at the table's end: with a mask of 15, an item whose home
    // is 15 and which sits in bucket 1 has a probe length of 2.
    if (((bkt - home) & l.table_mask) != it.psl) return "set item probe length is not its distance";
    stats[it.psl]++;
    in_table++;
  }
  // Robin Hood order: along the table, a probe length grows by at most one from bucket to
  // bucket, and an item after an empty bucket sits at its home.
  for (uint64_t bkt = 0; bkt < l.table_cap; bkt++) {
    const ref_counted_set::Id id = set.bucketAt(b, bkt);
    if (id == 0) continue;
    const uint16_t psl = set.itemAt(b, id).psl;
    if (psl == 0) continue;
    const ref_counted_set::Id prev = set.bucketAt(b, (bkt - 1) & l.table_mask);
    if (prev == 0) return "set item displaced past an empty bucket";
    // After a probe length of 1 a 2 is allowed and a 3 is not, because 1 + 1 < 3.
    if (set.itemAt(b, prev).psl + 1 < psl) return "set probe lengths break the Robin Hood order";
  }
  for (size_t d = 0; d < ref_counted_set::kPslCounters; d++)
    if (stats[d] != set.psl_stats[d]) return "set probe-length counters do not match the table";
  // Longer probes were refused above, so this makes max_psl exactly the longest probe length in
  // the table.
  if (set.max_psl > 0 && set.psl_stats[set.max_psl] == 0) return "set max_psl is not tight";
  uint64_t living = 0;
  uint64_t items_in_table = 0;
  for (uint64_t id = 1; id < l.cap; id++) {
    const auto& it = set.itemAt(b, static_cast<ref_counted_set::Id>(id));
    // An item without references may stay in the table. It counts towards the table but not as
    // living, whereas an item outside the table must have no references at all.
    if (it.in_table == 1) {
      items_in_table++;
      if (set.bucketAt(b, it.bucket) != id) return "set item claims a bucket that is not its own";
    } else if (it.ref != 0) {
      return "set item with references is not in the table";
    }
    if (it.ref > 0) living++;
  }
  if (items_in_table != in_table) return "set items and table disagree";
  if (living != set.living) return "set living count is wrong";
  return nullptr;
}

}  // namespace

// Returns null for a consistent page, else a text naming the first problem found. The order
// matters: sizes and offsets are checked before anything is read through them, then the two sets,
// then each cell against the maps. The totals gathered from the cells come last and expose
// entries, chunks and references that no cell accounts for.
const char* Page::verify() const {
  const uint8_t* b = base();
  if (size.cols > capacity.cols || size.rows > capacity.rows) return "size exceeds capacity";
  const Layout l = layout(capacity);
  if (memory.size() < l.total_size) return "buffer shorter than the layout";
  if (rows.offset != 0 || cells.offset != l.cells_start) return "row or cell array misplaced";

  if (const char* e = verifySet(styles, b, styleContext())) return e;
  hyperlink::SetContext hctx{const_cast<Page*>(this), nullptr};
  if (const char* e = verifySet(hyperlink_set, b, hctx)) return e;

  const auto gmap = grapheme_map.map(b);
  const auto hmap = hyperlink_map.map(b);
  if (gmap.count() > gmap.maxEntries()) return "grapheme map over its maximum";
  if (hmap.count() > hmap.maxEntries()) return "hyperlink map over its maximum";

  // References the page's own cells hold, per id.
  RefCounts style_refs(styles.layout.cap);
  RefCounts link_refs(hyperlink_set.layout.cap);
  if (!style_refs.ok() || !link_refs.ok()) return "verify could not allocate its counters";
  uint64_t grapheme_cells = 0;
  uint64_t linked_cells = 0;
  uint64_t grapheme_chunks = 0;

  // Rows are exchanged by swapping headers, so the headers point at the rows' cell arrays in
  // some order, each array exactly once.
  const uint64_t stride = uint64_t{capacity.cols} * sizeof(Cell);
  RefCounts row_uses(capacity.rows);
  if (!row_uses.ok()) return "verify could not allocate its counters";
  // Runs over the capacity, not just the rows in use, because the headers of spare rows must be
  // valid for the page to grow into them.
  for (size_t y = 0; y < capacity.rows; y++) {
    const Row* row = getRow(y);
    // This wraps when the offset lies before the cells, but the condition below tests that case
    // first, before it looks at rel.
    const uint64_t rel = uint64_t{row->cells().offset} - l.cells_start;
    if (row->cells().offset < l.cells_start || (stride != 0 && rel % stride != 0) ||
        (stride != 0 && rel / stride >= capacity.rows))
      return "row header points at the wrong cells";
    if (stride != 0 && row_uses[rel / stride]++ != 0)
      return "two row headers point at the same cells";
    if ((row->bits >> 41) != 0) return "row unused bits set";
    if (row->semantic_prompt() == static_cast<RowPromptKind>(3)) return "row prompt kind invalid";
    if (y >= size.rows) {
      // Taken into use as it is when the page grows by a row.
      const Cell* cells = row->cells().ptr(b);
      if (std::any_of(cells, cells + capacity.cols, [](const Cell& c) { return c.bits != 0; }))
        return "row past the rows in use is not blank";
      continue;
    }
    for (const Cell& c : getCells(row)) {
      if ((c.bits >> 48) != 0) return "cell unused bits set";
      if (c.semantic_content() == static_cast<SemanticContent>(3))
        return "cell semantic content invalid";
      const ContentTag tag = c.content_tag();
      if ((tag == ContentTag::codepoint || tag == ContentTag::codepoint_with_grapheme) &&
          ((c.bits >> 23) & 7) != 0)
        return "cell codepoint wider than 21 bits";
      if (tag == ContentTag::background_palette && ((c.bits >> 10) & 0xFFFF) != 0)
        return "palette cell with stray content bits";
      const uint32_t key = cellOffset(&c).offset;
      // Looked up for unmarked cells too, so that an entry without a mark is found as well as a
      // mark without an entry.
      const auto* run = gmap.get(key);
      if (c.hasGrapheme()) {
        if (!row->grapheme()) return "grapheme cell in a row without the grapheme flag";
        if (c.codepoint() == 0) return "grapheme cell without a base codepoint";
        if (run == nullptr) return "grapheme cell without a map entry";
        if (run->len == 0 || run->len > kMaxGraphemeCodepoints)
          return "grapheme run length invalid";
        grapheme_cells++;
        // Chunks are added up run by run, so the total differs from the allocator's own count if a
        // run has leaked or two cells share one.
        grapheme_chunks += GraphemeAlloc::chunksFor(run->len, sizeof(uint32_t));
      } else if (run != nullptr) {
        return "grapheme map entry for a cell without grapheme";
      }
      const hyperlink::Id* link = hmap.get(key);
      if (c.hyperlink()) {
        if (!row->hyperlink()) return "linked cell in a row without the hyperlink flag";
        if (link == nullptr) return "linked cell without a map entry";
        if (*link == 0 || *link >= hyperlink_set.layout.cap ||
            hyperlink_set.refCount(b, *link) == 0)
          return "linked cell names a dead hyperlink";
        link_refs[*link]++;
        linked_cells++;
      } else if (link != nullptr) {
        return "hyperlink map entry for an unlinked cell";
      }
      if (c.style_id() != 0) {
        if (!row->styled()) return "styled cell in a row without the styled flag";
        if (c.style_id() >= styles.layout.cap || styles.refCount(b, c.style_id()) == 0)
          return "cell names a dead style";
        style_refs[c.style_id()]++;
      }
    }
  }
  // Every marked cell was found to have its entry, so a larger count means a stale one: 3 marked
  // cells and 4 entries leave one that belongs to no cell in use.
  if (gmap.count() != grapheme_cells) return "grapheme map has entries for no cell in use";
  if (hmap.count() != linked_cells) return "hyperlink map has entries for no cell in use";
  if (grapheme_alloc.usedChunks(b) != grapheme_chunks) return "grapheme chunks leaked or shared";

  for (size_t id = 1; id < style_refs.size(); id++) {
    const uint16_t r = styles.refCount(b, static_cast<style::Id>(id));
    // A count above the uses is accepted, since a reference can be held by something other than a
    // cell. A count below them would let the style go while cells still name it. Pinned counts are
    // not compared.
    if (r != ref_counted_set::kRefPinned && r < style_refs[id]) return "style count below its uses";
  }
  uint64_t string_chunks = 0;
  for (size_t id = 1; id < link_refs.size(); id++) {
    const auto& it = hyperlink_set.itemAt(b, static_cast<hyperlink::Id>(id));
    const uint16_t r = it.ref;
    if (r != ref_counted_set::kRefPinned && r < link_refs[id])
      return "hyperlink count below its uses";
    // Items in the table own their strings even when their count is zero, so their chunks are
    // added whether or not a cell links to them.
    if (it.in_table != 1) continue;
    string_chunks += StringAlloc::chunksFor(it.value.uri.len, 1);
    if (it.value.uri.len == 0) return "hyperlink without a URI";
    if (it.value.id_kind == hyperlink::IdKind::explicit_)
      string_chunks += StringAlloc::chunksFor(it.value.id.explicit_.len, 1);
  }
  if (string_alloc.usedChunks(b) != string_chunks) return "string chunks leaked or shared";
  return nullptr;
}

}  // namespace brivant::terminal::page

// Copying and moving cells

namespace brivant::terminal::page {

namespace {

// Names the set that failed, so that a caller of the copying methods can tell which part of the
// destination needs a rehash or more room.
Error styleError(Error e) {
  return e == Error::NeedsRehash ? Error::StyleSetNeedsRehash : Error::StyleSetOutOfMemory;
}
Error hyperlinkError(Error e) {
  return e == Error::NeedsRehash ? Error::HyperlinkSetNeedsRehash : Error::HyperlinkSetOutOfMemory;
}

// The tag is tested first because the content bits of other kinds of cells are not a codepoint.
bool holdsPlaceholder(const Cell& c) {
  return (c.content_tag() == ContentTag::codepoint ||
          c.content_tag() == ContentTag::codepoint_with_grapheme) &&
         c.codepoint() == kitty_placeholder;
}

// A row's low 32 bits say where its cells are and its flags lie above them. Copying through these
// masks therefore changes the flags and leaves the row on its own cells. The masks below split
// bits 32 to 40 into those kept, those taken and the dirty bit.
constexpr uint64_t kFlagBits = ~uint64_t{0xFFFFFFFF};
// wrap, wrap_continuation, grapheme, styled, hyperlink.
constexpr uint64_t kDestinationKept = uint64_t{0b11111} << 32;
// semantic_prompt and kitty_virtual_placeholder.
constexpr uint64_t kSourceTaken = uint64_t{0b111} << 37;
constexpr uint64_t kDirtyBit = uint64_t{1} << 40;

}  // namespace

// Blanks n cells from x on, first giving back whatever they hold. The range must lie within the
// row. Both copying and moving call this on the destination, so that they start from cells without
// map entries or references.
void Page::clearManagedRange(Row* row, size_t x, size_t n) {
  uint8_t* b = base();
  const std::span<Cell> all = getCells(row);
  const std::span<Cell> range = all.subspan(x, n);
  const bool graphemes = row->grapheme();
  const bool links = row->hyperlink();
  const bool styled = row->styled();
  // This has to come before the memset: once the cells are zero, nothing tells which style, link
  // or run they held.
  for (Cell& c : range) {
    if (graphemes && c.hasGrapheme()) clearGrapheme(&c);
    if (links && c.hyperlink()) clearHyperlink(&c);
    if (styled && c.style_id() != style::default_id) styles.release(b, c.style_id());
  }
  // A partial clear leaves this flag set without looking for remaining placeholders, so a set flag
  // means that the row may hold one, not that it does.
  if (n == size.cols) row->set_kitty_virtual_placeholder(false);
  std::memset(static_cast<void*>(range.data()), 0, range.size_bytes());
  if (n == size.cols) {
    if (graphemes) row->set_grapheme(false);
    if (links) row->set_hyperlink(false);
    if (styled) row->set_styled(false);
    return;
  }
  // Clear a flag only once no cell of the row needs it.
  if (graphemes)
    row->set_grapheme(
        std::any_of(all.begin(), all.end(), [](const Cell& c) { return c.hasGrapheme(); }));
  if (links)
    row->set_hyperlink(
        std::any_of(all.begin(), all.end(), [](const Cell& c) { return c.hyperlink(); }));
  if (styled)
    row->set_styled(
        std::any_of(all.begin(), all.end(), [](const Cell& c) { return c.hasStyling(); }));
}

// Copies columns x_start up to x_end into the same columns of dst_row, from this page or another
// one. On failure the cells copied so far stay, and the failing cell keeps its plain content and
// whatever was already taken for it. The destination remains consistent, and the error says which
// of its pools ran out.
Result<void> Page::clonePartialRowFrom(const Page& src, Row* dst_row, const Row* src_row,
                                       size_t x_start, size_t x_end) {
  const bool same_page = &src == this;
  // Copying a range of a row onto itself changes nothing.
  if (same_page && dst_row == src_row) return {};

  // The range ends with the narrower row: an x_end of 100 with 80 columns here and 120 in the
  // source becomes 80.
  const size_t end = std::min({x_end, size_t{size.cols}, size_t{src.size.cols}});
  // A start past either row's end copies nothing.
  x_start = std::min(x_start, end);
  const size_t n = end - x_start;

  // Dropping the old content first frees its memory for the copy, and it removes map entries that
  // would clash with the insertions below, which use the same keys.
  if (dst_row->managedMemory()) clearManagedRange(dst_row, x_start, n);

  if (n >= size.cols) {
    // n cannot exceed size.cols, so this is the whole-row case and the source's flags replace them
    // all. A partial copy keeps the destination's flags for managed content, because cells outside
    // the range may need them, and the loop below adds what the copied cells require.
    dst_row->bits = (dst_row->bits & ~kFlagBits) | (src_row->bits & kFlagBits);
  } else {
    dst_row->bits = (dst_row->bits & ~kFlagBits) | (dst_row->bits & kDestinationKept) |
                    (src_row->bits & kSourceTaken) | ((dst_row->bits | src_row->bits) & kDirtyBit);
  }

  uint8_t* db = base();
  const uint8_t* sb = src.base();
  Cell* dst_cells = dst_row->cells().ptr(db) + x_start;
  const Cell* src_cells = src_row->cells().ptr(sb) + x_start;

  if (!src_row->managedMemory()) {
    // Without managed content there are no ids or map entries to carry over, so the bytes of the
    // cells are all there is to copy.
    std::memmove(dst_cells, src_cells, n * sizeof(Cell));
  } else {
    auto dst_graphemes = grapheme_map.map(db);
    const auto src_graphemes = src.grapheme_map.map(sb);
    auto dst_links = hyperlink_map.map(db);
    const auto src_links = src.hyperlink_map.map(sb);
    // The last link and style copied from the other page, by source id: a run of cells sharing
    // one costs a single lookup, then a reference each.
    std::optional<std::pair<hyperlink::Id, hyperlink::Id>> last_link;
    std::optional<std::pair<style::Id, style::Id>> last_style;

    for (size_t i = 0; i < n; i++) {
      const Cell s = src_cells[i];
      Cell& d = dst_cells[i];
      // The cell is first written without grapheme, link or style, and each mark is put back once
      // its memory and references are in place. An early return therefore cannot leave a mark with
      // nothing behind it.
      Cell plain = s;
      plain.set_style_id(style::default_id);
      plain.set_hyperlink(false);
      if (plain.hasGrapheme()) plain.set_content_tag(ContentTag::codepoint);
      d = plain;
      const uint32_t dst_key = cellOffset(&d).offset;

      if (s.hasGrapheme()) {
        BRIVANT_ASSERT(s.codepoint() != 0);
        const CodepointSlice* entry = src_graphemes.get(src.cellOffset(&src_cells[i]).offset);
        BRIVANT_ASSERT(entry != nullptr);
        const size_t len = std::min<size_t>(entry->len, kMaxGraphemeCodepoints);
        auto run = grapheme_alloc.alloc<uint32_t>(db, len);
        if (!run) return fail(Error::GraphemeAllocOutOfMemory);
        std::memcpy(run->data(), entry->offset.ptr(sb), len * sizeof(uint32_t));
        const CodepointSlice copy{.len = len, .offset = size::getOffset(db, run->data())};
        if (!dst_graphemes.putNoClobber(dst_key, copy)) {
          grapheme_alloc.free(db, *run);
          return fail(Error::GraphemeMapOutOfMemory);
        }
        d.set_content_tag(ContentTag::codepoint_with_grapheme);
        dst_row->set_grapheme(true);
      }

      if (s.hyperlink()) {
        const hyperlink::Id* src_id = src_links.get(src.cellOffset(&src_cells[i]).offset);
        BRIVANT_ASSERT(src_id != nullptr);
        hyperlink::Id id = *src_id;
        HyperlinkMap::GetOrPutResult slot;
        if (same_page) {
          auto gop = dst_links.getOrPut(dst_key);
          if (!gop) return fail(Error::HyperlinkMapOutOfMemory);
          slot = *gop;
          // Within one page the id stays valid, so the copied cell just needs a reference of its
          // own.
          hyperlink_set.use(db, id);
        } else {
          // Refuse before the set takes anything.
          if (dst_links.capacity() == 0 || dst_links.count() >= dst_links.maxEntries())
            return fail(Error::HyperlinkMapOutOfMemory);
          if (last_link && last_link->first == *src_id) {
            hyperlink_set.use(db, last_link->second);
            id = last_link->second;
          } else {
            const hyperlink::PageEntry& entry = src.hyperlink_set.get(sb, id);
            // The context names both pages because the strings of the entry still lie in the
            // source. Finding an equal link here avoids copying them.
            const hyperlink::SetContext lookup_ctx{this, &src};
            if (const auto found = hyperlink_set.lookup(db, entry, lookup_ctx)) {
              hyperlink_set.use(db, *found);
              id = *found;
            } else {
              auto copy = entry.dupe(src, *this);
              if (!copy) return fail(Error::StringAllocOutOfMemory);
              // Asks for the source's id to be kept. The result carries an id when a different one
              // was given, else the requested id stands.
              auto added = hyperlink_set.addWithId(db, *copy, id, hyperlinkContext());
              if (!added) {
                // This page stays in use: the copy's strings must not leak.
                copy->free(*this);
                return fail(hyperlinkError(added.error()));
              }
              id = added->value_or(id);
            }
            last_link.emplace(*src_id, id);
          }
          auto gop = dst_links.getOrPut(dst_key);
          if (!gop) {
            // The reference was taken before the map slot, so it has to be returned when there is
            // no slot to record it in.
            hyperlink_set.release(db, id);
            return fail(Error::HyperlinkMapOutOfMemory);
          }
          slot = *gop;
        }
        // An old id in the slot loses its reference before it is overwritten. A new slot has no id
        // yet, so there is nothing to release.
        if (slot.found_existing) hyperlink_set.release(db, *slot.value_ptr);
        *slot.value_ptr = id;
        d.set_hyperlink(true);
        dst_row->set_hyperlink(true);
      }

      if (s.style_id() != style::default_id) {
        // Set before the style is secured. If adding it fails, the row is flagged without need,
        // which is harmless, while a styled cell in an unflagged row would be skipped when the row
        // is cleared.
        dst_row->set_styled(true);
        if (same_page) {
          styles.use(db, s.style_id());
          d.set_style_id(s.style_id());
        } else if (last_style && last_style->first == s.style_id()) {
          styles.use(db, last_style->second);
          d.set_style_id(last_style->second);
        } else {
          const style::Style& st = src.styles.get(sb, s.style_id());
          auto added = styles.addWithId(db, st, s.style_id(), styleContext());
          if (!added) return fail(styleError(added.error()));
          d.set_style_id(added->value_or(s.style_id()));
          last_style.emplace(s.style_id(), d.style_id());
        }
      }

      if (holdsPlaceholder(s)) dst_row->set_kitty_virtual_placeholder(true);
    }
  }

  // In a wider row a spacer head copied from the source's last column no longer ends the row.
  if (size.cols > src.size.cols && n > 0 && end == src.size.cols) {
    Cell& last = dst_cells[n - 1];
    if (last.wide() == Wide::spacer_head) last.set_wide(Wide::narrow);
  }
  return {};
}

// Copies what fits and drops the rest. Each cell is a call of its own, so one that fails does not
// stop those after it. The price is that a run of cells with one link or style is looked up again
// for each cell.
void Page::clonePartialRowFromDropping(const Page& src, Row* dst_row, const Row* src_row,
                                       size_t x_start, size_t x_end) {
  const size_t end = std::min({x_end, size_t{size.cols}, size_t{src.size.cols}});
  x_start = std::min(x_start, end);
  // A failing cell is left as its plain character plus whatever of it was taken before the
  // failure, which is consistent.
  for (size_t x = x_start; x < end; x++) (void)clonePartialRowFrom(src, dst_row, src_row, x, x + 1);
  // The flags of a whole row as a whole copy takes them: the source's marks of managed content
  // cover what was copied.
  if (end - x_start >= size.cols) {
    dst_row->bits = (dst_row->bits & ~kFlagBits) | (src_row->bits & kFlagBits);
  }
}

// Moves cells between two different rows of the same page by handing over what they own. Runs,
// links and styles keep their memory and their reference counts, and just the map keys change, so
// unlike a copy this needs no new memory and reports no error.
void Page::moveCells(Row* src_row, size_t src_x, Row* dst_row, size_t dst_x, size_t count) {
  BRIVANT_ASSERT(src_row != dst_row);
  uint8_t* b = base();
  clearManagedRange(dst_row, dst_x, count);

  Cell* src_cells = src_row->cells().ptr(b) + src_x;
  Cell* dst_cells = dst_row->cells().ptr(b) + dst_x;

  if (!src_row->managedMemory()) {
    std::memcpy(dst_cells, src_cells, count * sizeof(Cell));
    if (src_row->kitty_virtual_placeholder() &&
        std::any_of(dst_cells, dst_cells + count, holdsPlaceholder))
      dst_row->set_kitty_virtual_placeholder(true);
  } else {
    auto graphemes = grapheme_map.map(b);
    auto links = hyperlink_map.map(b);
    for (size_t i = 0; i < count; i++) {
      Cell& s = src_cells[i];
      Cell& d = dst_cells[i];
      d = s;
      const uint32_t src_key = cellOffset(&s).offset;
      const uint32_t dst_key = cellOffset(&d).offset;
      if (s.hasGrapheme()) {
        // Removing the old entry before adding the new one frees a slot for it, which is why the
        // insertion can assume capacity even in a full map.
        const std::optional<CodepointSlice> run = graphemes.fetchRemove(src_key);
        BRIVANT_ASSERT(run.has_value());
        graphemes.putAssumeCapacityNoClobber(dst_key, *run);
        s.set_content_tag(ContentTag::codepoint);
        dst_row->set_grapheme(true);
      }
      if (s.hyperlink()) {
        const std::optional<hyperlink::Id> id = links.fetchRemove(src_key);
        BRIVANT_ASSERT(id.has_value());
        links.putAssumeCapacityNoClobber(dst_key, *id);
        s.set_hyperlink(false);
        dst_row->set_hyperlink(true);
      }
      if (holdsPlaceholder(d)) dst_row->set_kitty_virtual_placeholder(true);
    }
  }

  // Style ids came over with the cells and their counts still hold, so the row flag is all that is
  // left to bring up to date.
  if (!dst_row->styled() &&
      std::any_of(dst_cells, dst_cells + count, [](const Cell& c) { return c.hasStyling(); }))
    dst_row->set_styled(true);

  // A bare memset is right here: the content now belongs to the destination, and clearManagedRange
  // would release styles that the moved cells still use.
  std::memset(static_cast<void*>(src_cells), 0, count * sizeof(Cell));
  // After a partial move the source keeps its flags, since cells outside the range may need them.
  if (count == size.cols) {
    src_row->set_grapheme(false);
    src_row->set_styled(false);
    src_row->set_hyperlink(false);
    src_row->set_kitty_virtual_placeholder(false);
  }
}

namespace {

// The bitmap words a fresh chunk allocator needs to take a set of runs, in whatever order they
// come. A run of up to 64 chunks never crosses a bitmap word, so the runs cannot be counted as
// packed: the words left with less room than a run waste it. Taken first-fit into a fresh
// allocator with nothing freed, each word's taken chunks are a prefix of it and whole free words
// are the last ones, so:
// - every run fits while a whole word per run (ceil(chunks / 64) for a longer one) is left;
// - with every run at most `longest` <= 64 chunks, a run finds no room only when every word has
//   taken at least 65 - longest chunks, more than all the runs hold once there are
//   ceil(chunks / (65 - longest)) words.
struct ChunkWords {
  uint64_t runs = 0;
  uint64_t chunks = 0;
  uint64_t longest = 0;
  uint64_t whole_words = 0;  // a word per run, ceil(chunks / 64) for a longer one

  void add(uint64_t run_chunks) {
    // An empty run takes no chunks and must not count as needing a word.
    if (run_chunks == 0) return;
    runs++;
    chunks += run_chunks;
    longest = std::max(longest, run_chunks);
    // Rounds up to whole words, so a run of 64 chunks counts one and a run of 65 counts two.
    whole_words += (run_chunks + 63) / 64;
  }
  uint64_t words() const {
    if (runs == 0) return 0;
    // The second bound holds for runs of at most 64 chunks; beyond that 65 - longest would be zero
    // or wrap.
    if (longest > 64) return whole_words;
    // Either bound is enough, so the smaller one is taken. A hundred runs of 2 chunks need
    // min(100, 262 / 63) = 4 words, while ten runs of 40 need min(10, 424 / 25) = 10.
    return std::min(whole_words, (chunks + (65 - longest) - 1) / (65 - longest));
  }
};

}  // namespace

// Measures what the rows from y_start up to y_end hold and turns it into a capacity for a page of
// just those rows. Styles and links are counted once however many cells share them, as the sets
// store them once, while each grapheme cell counts its own run. The range must not be empty and
// must lie within the rows in use.
Capacity Page::exactRowCapacity(size_t y_start, size_t y_end) const {
  BRIVANT_ASSERT(y_start < y_end && y_end <= size.rows);
  const uint8_t* b = base();
  std::bitset<65536> style_seen;
  std::bitset<65536> link_seen;
  uint64_t distinct_styles = 0;
  ChunkWords grapheme_words;
  ChunkWords string_words;
  uint64_t linked_cells = 0;
  uint64_t distinct_links = 0;
  const auto gmap = grapheme_map.map(b);
  const auto hmap = hyperlink_map.map(b);

  for (size_t y = y_start; y < y_end; y++) {
    const Row* row = getRow(y);
    if (!row->managedMemory()) continue;
    for (const Cell& c : getCells(row)) {
      if (c.hasStyling() && !style_seen.test(c.style_id())) {
        style_seen.set(c.style_id());
        distinct_styles++;
      }
      if (c.hasGrapheme()) {
        if (const CodepointSlice* run = gmap.get(cellOffset(&c).offset))
          grapheme_words.add(GraphemeAlloc::chunksFor(run->len, sizeof(uint32_t)));
      }
      if (c.hyperlink()) {
        linked_cells++;
        const hyperlink::Id* id = hmap.get(cellOffset(&c).offset);
        // The strings belong to the link and not to the cell, so they are added when its id is
        // first seen.
        if (id != nullptr && !link_seen.test(*id)) {
          link_seen.set(*id);
          distinct_links++;
          const hyperlink::PageEntry& e = hyperlink_set.get(b, *id);
          string_words.add(StringAlloc::chunksFor(e.uri.len, 1));
          if (e.id_kind == hyperlink::IdKind::explicit_)
            string_words.add(StringAlloc::chunksFor(e.id.explicit_.len, 1));
        }
      }
    }
  }

  // Room for the reserved id 0 and the set's item ratio. A count too large for its field is
  // held at the field's maximum; a page that cannot hold the rows then reports it on copy.
  const auto forItems = [](uint64_t count) -> uint64_t {
    if (count == 0) return 0;
    // Five items become 6 / 0.8125 = 7.4, rounded up to 8. Zero stays zero, so an unused set takes
    // no room.
    return static_cast<uint64_t>(std::ceil(static_cast<double>(count + 1) / 0.8125));
  };
  // The byte count sizes both the set and the map, so the larger need wins. With 100 linked cells
  // and 2 distinct links the cells ask for 7 entries and the links for 4, which gives 7 * 48 = 336
  // bytes, and MetaLayout::init turns that back into 7 entries.
  const uint64_t link_bytes =
      48 * std::max<uint64_t>((linked_cells + 15) / 16, forItems(distinct_links));
  const auto clamp16 = [](uint64_t v) {
    return static_cast<uint16_t>(std::min<uint64_t>(v, UINT16_MAX));
  };
  const auto clamp32 = [](uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  };

  Capacity cap;
  // Words become bytes at 64 chunks each: 4 words of 16-byte chunks are 4096 bytes.
  cap.grapheme_bytes = clamp32(grapheme_words.words() * 64 * GraphemeAlloc::chunk_size);
  cap.string_bytes = clamp32(string_words.words() * 64 * StringAlloc::chunk_size);
  cap.cols = size.cols;
  cap.rows = static_cast<CellCountInt>(y_end - y_start);
  cap.styles = clamp16(forItems(distinct_styles));
  cap.hyperlink_bytes = clamp16(link_bytes);
  return cap;
}

}  // namespace brivant::terminal::page
