// A page: the unit of screen and scrollback storage. One zeroed, 4096-aligned buffer holds the
// row headers, the cells and six metadata containers (style set, grapheme allocator and map,
// string allocator, hyperlink set and map). Nothing inside the buffer is a pointer, so a page is
// copied, compressed and restored as one block. The Page object (outside the buffer) holds only
// offsets, counts and layout numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.h"
#include "page/OffsetHashMap.h"
#include "page/bitmap_allocator.h"
#include "page/color.h"
#include "page/hyperlink.h"
#include "page/size.h"
#include "page/style.h"

namespace brivant::terminal::page {

using size::CellCountInt;
using size::Offset;

enum class ContentTag : uint8_t {
  codepoint = 0,
  codepoint_with_grapheme = 1,
  background_palette = 2,
  background_rgb = 3,
};

enum class Wide : uint8_t { narrow = 0, wide = 1, spacer_tail = 2, spacer_head = 3 };

enum class SemanticContent : uint8_t { output = 0, input = 1, prompt = 2 };

enum class RowPromptKind : uint8_t { none = 0, prompt = 1, prompt_continuation = 2 };

// The kitty graphics Unicode placeholder.
inline constexpr uint32_t kitty_placeholder = 0x10EEEE;

namespace detail {
constexpr uint64_t field(uint64_t bits, unsigned shift, unsigned width) {
  return (bits >> shift) & ((uint64_t{1} << width) - 1);
}
constexpr uint64_t withField(uint64_t bits, unsigned shift, unsigned width, uint64_t v) {
  const uint64_t mask = ((uint64_t{1} << width) - 1) << shift;
  return (bits & ~mask) | ((v << shift) & mask);
}
}  // namespace detail

// One cell, one u64: bits 0-1 content tag, 2-25 content (codepoint u21 in 2-22, or palette
// index in 2-9, or RGB in 2-25), 26-41 style id, 42-43 wide, 44 protected, 45 hyperlink,
// 46-47 semantic content, 48-63 zero. All zero is an empty narrow default-style cell.
struct Cell {
  uint64_t bits = 0;

  static constexpr Cell init(uint32_t cp) {
    Cell c;
    c.set_codepoint(cp);
    return c;
  }

  constexpr ContentTag content_tag() const {
    return static_cast<ContentTag>(detail::field(bits, 0, 2));
  }
  constexpr void set_content_tag(ContentTag t) {
    bits = detail::withField(bits, 0, 2, static_cast<uint64_t>(t));
  }
  // Tags 0 and 1.
  constexpr uint32_t codepoint() const { return static_cast<uint32_t>(detail::field(bits, 2, 21)); }
  constexpr void set_codepoint(uint32_t cp) {
    bits = detail::withField(bits, 2, 24, cp & 0x1FFFFF);
  }
  // Tag 2.
  constexpr uint8_t color_palette() const {
    return static_cast<uint8_t>(detail::field(bits, 2, 8));
  }
  constexpr void set_color_palette(uint8_t i) { bits = detail::withField(bits, 2, 24, i); }
  // Tag 3.
  constexpr color::RGB color_rgb() const {
    return {static_cast<uint8_t>(detail::field(bits, 2, 8)),
            static_cast<uint8_t>(detail::field(bits, 10, 8)),
            static_cast<uint8_t>(detail::field(bits, 18, 8))};
  }
  constexpr void set_color_rgb(color::RGB c) {
    bits = detail::withField(bits, 2, 24, uint64_t{c.r} | uint64_t{c.g} << 8 | uint64_t{c.b} << 16);
  }
  constexpr style::Id style_id() const {
    return static_cast<style::Id>(detail::field(bits, 26, 16));
  }
  constexpr void set_style_id(style::Id id) { bits = detail::withField(bits, 26, 16, id); }
  constexpr Wide wide() const { return static_cast<Wide>(detail::field(bits, 42, 2)); }
  constexpr void set_wide(Wide w) {
    bits = detail::withField(bits, 42, 2, static_cast<uint64_t>(w));
  }
  constexpr bool protected_() const { return detail::field(bits, 44, 1); }
  constexpr void set_protected(bool v) { bits = detail::withField(bits, 44, 1, v); }
  constexpr bool hyperlink() const { return detail::field(bits, 45, 1); }
  constexpr void set_hyperlink(bool v) { bits = detail::withField(bits, 45, 1, v); }
  constexpr SemanticContent semantic_content() const {
    return static_cast<SemanticContent>(detail::field(bits, 46, 2));
  }
  constexpr void set_semantic_content(SemanticContent s) {
    bits = detail::withField(bits, 46, 2, static_cast<uint64_t>(s));
  }

  constexpr bool hasGrapheme() const {
    return content_tag() == ContentTag::codepoint_with_grapheme;
  }
  // Tag 0 or 1 with a non-zero codepoint.
  constexpr bool hasText() const {
    return (content_tag() == ContentTag::codepoint ||
            content_tag() == ContentTag::codepoint_with_grapheme) &&
           codepoint() != 0;
  }
  constexpr bool hasStyling() const { return style_id() != style::default_id; }

  friend constexpr bool operator==(Cell, Cell) = default;
};
static_assert(sizeof(Cell) == 8);
static_assert(Cell::init('A').bits == uint64_t{'A'} << 2);

// One row header, one u64: bits 0-31 the row's first cell Offset, 32 wrap, 33
// wrap_continuation, 34 grapheme, 35 styled, 36 hyperlink, 37-38 semantic_prompt, 39
// kitty_virtual_placeholder, 40 dirty, 41-63 zero. The grapheme, styled and hyperlink flags are
// one-sided hints: set whenever a cell of the row needs them, possibly set when none does.
struct Row {
  uint64_t bits = 0;

  constexpr Offset<Cell> cells() const { return {static_cast<uint32_t>(bits)}; }
  constexpr void set_cells(Offset<Cell> o) { bits = detail::withField(bits, 0, 32, o.offset); }
  constexpr bool wrap() const { return detail::field(bits, 32, 1); }
  constexpr void set_wrap(bool v) { bits = detail::withField(bits, 32, 1, v); }
  constexpr bool wrap_continuation() const { return detail::field(bits, 33, 1); }
  constexpr void set_wrap_continuation(bool v) { bits = detail::withField(bits, 33, 1, v); }
  constexpr bool grapheme() const { return detail::field(bits, 34, 1); }
  constexpr void set_grapheme(bool v) { bits = detail::withField(bits, 34, 1, v); }
  constexpr bool styled() const { return detail::field(bits, 35, 1); }
  constexpr void set_styled(bool v) { bits = detail::withField(bits, 35, 1, v); }
  constexpr bool hyperlink() const { return detail::field(bits, 36, 1); }
  constexpr void set_hyperlink(bool v) { bits = detail::withField(bits, 36, 1, v); }
  constexpr RowPromptKind semantic_prompt() const {
    return static_cast<RowPromptKind>(detail::field(bits, 37, 2));
  }
  constexpr void set_semantic_prompt(RowPromptKind k) {
    bits = detail::withField(bits, 37, 2, static_cast<uint64_t>(k));
  }
  constexpr bool kitty_virtual_placeholder() const { return detail::field(bits, 39, 1); }
  constexpr void set_kitty_virtual_placeholder(bool v) { bits = detail::withField(bits, 39, 1, v); }
  constexpr bool dirty() const { return detail::field(bits, 40, 1); }
  constexpr void set_dirty(bool v) { bits = detail::withField(bits, 40, 1, v); }

  // Any of the grapheme, styled and hyperlink flags.
  constexpr bool managedMemory() const { return (bits >> 34) & 0b111; }

  friend constexpr bool operator==(Row, Row) = default;
};
static_assert(sizeof(Row) == 8);

// How much a page can hold; fixed when the page is laid out.
struct Capacity {
  uint32_t grapheme_bytes = 8192;
  uint32_t string_bytes = 2048;
  CellCountInt cols = 215;
  CellCountInt rows = 215;
  uint16_t styles = 128;
  uint16_t hyperlink_bytes = 192;

  // The capacity with cols columns and as many rows as fit the same page size (same metadata).
  // Without cols, the capacity unchanged. OutOfMemory when not one row fits.
  [[nodiscard]] Result<Capacity> adjust(std::optional<CellCountInt> cols) const;

  friend constexpr bool operator==(const Capacity&, const Capacity&) = default;
};
static_assert(sizeof(Capacity) == 16);

// The standard capacity and its page size (the buffers the page pools hold).
inline constexpr Capacity std_capacity{};
inline constexpr size_t std_size = 401408;

struct Size {
  CellCountInt cols = 0;
  CellCountInt rows = 0;
};

using GraphemeAlloc = bitmap_allocator::BitmapAllocator<16>;
using StringAlloc = bitmap_allocator::BitmapAllocator<32>;
using GraphemeMap = hash_map::OffsetHashMap<Offset<uint32_t>::Slice, 100>;
using HyperlinkMap = hash_map::OffsetHashMap<hyperlink::Id, 80>;

// A cell holds at most this many extra codepoints.
inline constexpr size_t kMaxGraphemeCodepoints = 64;

struct Page {
  // Positions of the six containers relative to the start of the metadata region.
  struct MetaLayout {
    uint64_t total_size = 0;
    uint64_t styles_start = 0;
    ref_counted_set::Layout styles_layout;
    uint64_t grapheme_alloc_start = 0;
    bitmap_allocator::Layout grapheme_alloc_layout;
    uint64_t grapheme_map_start = 0;
    hash_map::Layout grapheme_map_layout;
    uint64_t string_alloc_start = 0;
    bitmap_allocator::Layout string_alloc_layout;
    uint64_t hyperlink_set_start = 0;
    ref_counted_set::Layout hyperlink_set_layout;
    uint64_t hyperlink_map_start = 0;
    hash_map::Layout hyperlink_map_layout;

    static MetaLayout init(const Capacity& cap);
  };

  // The whole buffer's layout for a capacity.
  struct Layout {
    uint64_t total_size = 0;  // the page size, a multiple of 4096
    uint64_t rows_start = 0;
    uint64_t rows_size = 0;
    uint64_t cells_start = 0;
    uint64_t cells_size = 0;
    uint64_t metadata_start = 0;
    MetaLayout meta;

    // Whether every offset of the layout fits in 32 bits.
    bool fits() const { return total_size <= UINT32_MAX; }
  };

  static Layout layout(const Capacity& cap);

  // Lays a page out over a zeroed, 4096-aligned buffer of at least layout(cap).total_size bytes
  // whose layout fits. Writes only the row headers. size becomes the whole capacity.
  static Page init(std::span<uint8_t> memory, const Capacity& cap);

  uint8_t* base() { return memory.data(); }
  const uint8_t* base() const { return memory.data(); }

  Row* getRow(size_t y) { return rows.ptr(base()) + y; }
  const Row* getRow(size_t y) const { return rows.ptr(base()) + y; }
  // The size.cols cells of a row of this page.
  std::span<Cell> getCells(const Row* row) {
    return {row->cells().ptr(base()), static_cast<size_t>(size.cols)};
  }
  std::span<const Cell> getCells(const Row* row) const {
    return {row->cells().ptr(base()), static_cast<size_t>(size.cols)};
  }
  struct RowAndCell {
    Row* row;
    Cell* cell;
  };
  RowAndCell getRowAndCell(size_t x, size_t y) {
    Row* row = getRow(y);
    return {row, row->cells().ptr(base()) + x};
  }
  Offset<Cell> cellOffset(const Cell* cell) const { return size::getOffset(base(), cell); }

  style::SetContext styleContext() const { return {}; }
  hyperlink::SetContext hyperlinkContext() { return {this, nullptr}; }

  // The extra codepoints of a cell with content tag 1, else nothing.
  std::optional<std::span<uint32_t>> lookupGrapheme(const Cell* cell);
  std::optional<std::span<const uint32_t>> lookupGrapheme(const Cell* cell) const;

  // Appends one extra codepoint to the cell (a 65th is dropped). OutOfMemory changes nothing.
  [[nodiscard]] Result<void> appendGrapheme(Row* row, Cell* cell, uint32_t cp);
  // Removes the extra codepoints of a tag-1 cell; the row's flag is left to the caller.
  void clearGrapheme(Cell* cell);

  // The hyperlink id of a linked cell.
  std::optional<hyperlink::Id> lookupHyperlink(const Cell* cell) const;
  // Unlinks the cell if it has a hyperlink; the row's flag is left to the caller.
  void clearHyperlink(Cell* cell);

  // Copies columns [x_start, x_end) of src_row (in src, possibly this page) into dst_row,
  // re-interning styles, graphemes and hyperlinks here. On error the row is partly copied and
  // consistent; nothing taken for the failing cell is left behind.
  [[nodiscard]] Result<void> clonePartialRowFrom(const Page& src, Row* dst_row, const Row* src_row,
                                                 size_t x_start, size_t x_end);
  // The same copy for a page that cannot grow: cell by cell, each cell without the style, link
  // or cluster marks that no longer fit here, but with its character and width. Cannot fail.
  void clonePartialRowFromDropping(const Page& src, Row* dst_row, const Row* src_row,
                                   size_t x_start, size_t x_end);

  // Moves count cells from one row to another row of this page, carrying map entries and
  // references along. Cannot fail.
  void moveCells(Row* src_row, size_t src_x, Row* dst_row, size_t dst_x, size_t count);

  // A capacity that holds rows [y_start, y_end) of this page at its width, copied into a fresh
  // page: the least counts of styles and links, and grapheme and string room for the runs as the
  // chunk allocators can place them.
  Capacity exactRowCapacity(size_t y_start, size_t y_end) const;

  // Zeroes every byte of the buffer that the page may have written: the row headers, the cells
  // of the rows in use, and the metadata but for the style items never handed out. Rows past
  // size.rows are blank, so the whole buffer then reads as zero, ready for a new page. A page
  // given up after a few rows (its styles outgrew it) leaves most of its buffer as it was.
  void zeroWritten();

  // Checks every invariant of the page (rows, cells, flag hints, sets, allocators, maps) and
  // returns the first one that does not hold, or nullptr. For tests and debugging.
  const char* verify() const;

  std::span<uint8_t> memory;
  Offset<Row> rows;
  Offset<Cell> cells;
  style::Set styles;
  GraphemeAlloc grapheme_alloc;
  GraphemeMap grapheme_map;
  StringAlloc string_alloc;
  hyperlink::Set hyperlink_set;
  HyperlinkMap hyperlink_map;
  Size size;
  Capacity capacity;
  bool dirty = false;

 private:
  // Clears the managed memory of cells [x, x + n) of row (whose flags say what it may hold),
  // the row flags that no longer apply, and zeroes the cells.
  void clearManagedRange(Row* row, size_t x, size_t n);
};

}  // namespace brivant::terminal::page
