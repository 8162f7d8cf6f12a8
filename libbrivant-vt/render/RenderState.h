// The render state: an embedder's own copy of what one terminal's viewport shows (rows of cells
// with styles, graphemes and selection ranges, the cursor, the colours, kitty placements) and
// how much of it changed since the embedder last drew it. An update copies only the rows that
// changed: every row after a change of screen, size, colours or viewport, otherwise the rows
// whose page row (or whole page) is marked dirty. Cell styles travel as runs collected while
// rows are rebuilt and are written into a row's style column only when its runs changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/log.h"
#include "page/PageList.h"
#include "page/color.h"
#include "page/page.h"
#include "page/style.h"
#include "render/Kitty.h"
#include "screen/Selection.h"
#include "screen/Terminal.h"

namespace brivant::terminal::render {

inline constexpr log::Logger kLog = log::scoped("render_state");

// The terminal's change marks for renderers (status_flags bits 16 to 20) and the flag the render
// state reports unchanged (bit 13).
inline constexpr uint32_t kTerminalDirtyMask = 0x1Fu << 16;
inline constexpr uint32_t kTerminalFlagBit = 1u << 13;

enum class Dirty : uint32_t { clean = 0, partial = 1, full = 2 };

// A style over columns [start, end) of one render row.
struct StyleRun {
  style::Style style;
  uint16_t row = 0;
  uint16_t start = 0;
  uint16_t end = 0;
};

// A cell's extra codepoints: a slice of its row's arena.
struct GraphemeSlice {
  uint32_t offset = 0;
  uint32_t len = 0;
};

struct SelectionRange {
  uint16_t start = 0;
  uint16_t end = 0;  // inclusive
  bool present = false;
};

// One render row. The cell columns (raw, grapheme, style) have exactly `cols` entries once the
// row was built; the style of a cell is meaningful only when its style id is not 0.
struct Row {
  explicit Row(Allocator a)
      : arena(a), cells(a), graphemes(a), styles(a), placeholders(a), runs(a) {}
  Row(Row&&) noexcept = default;

  // Transient per-build data (grapheme codepoints): reset, not freed, on a rebuild.
  datastruct::ArrayList<uint32_t> arena;
  // The page row it was built from and the page's stamp at that time.
  PageList::Node* node = nullptr;
  uint16_t y = 0;
  uint64_t stamp = 0;
  page::Row raw{};
  datastruct::ArrayList<uint64_t> cells;
  datastruct::ArrayList<GraphemeSlice> graphemes;
  datastruct::ArrayList<style::Style> styles;
  datastruct::ArrayList<PlaceholderPlacement> placeholders;
  // The runs last applied to the style column.
  datastruct::ArrayList<StyleRun> runs;
  SelectionRange selection;
  bool dirty = false;

  std::span<const uint32_t> grapheme(size_t x) const {
    const GraphemeSlice g = graphemes[x];
    return {arena.data() + g.offset, g.len};
  }
};

struct RenderCursor {
  bool has_viewport = false;
  uint16_t x = 0;
  uint16_t y = 0;
  bool wide_tail = false;
  CursorStyle visual_style = CursorStyle::block;
  bool visible = true;
  bool blinking = false;
  bool terminal_flag = false;
};

class RenderState {
 public:
  explicit RenderState(Allocator alloc);
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;
  ~RenderState();

  // beginUpdate and, when it succeeded, endUpdate. A failure (OutOfMemory) leaves the state
  // partly updated and makes the next update a full one.
  [[nodiscard]] Result<void> update(Terminal& t);
  [[nodiscard]] Result<void> beginUpdate(Terminal& t);
  void endUpdate();
  // Dirty level and every row's dirty flag to 0.
  void clean();

  Allocator allocator() const { return alloc_; }
  std::span<Row> rows() { return {rows_, rows_len_}; }
  std::span<const Row> rows() const { return {rows_, rows_len_}; }
  // The rows that hold page rows (without requested extra rows the list did not have).
  std::span<Row> filledRows() { return rows().subspan(firstFilled()); }
  size_t firstFilled() const { return extra_request_above - extra_above; }
  // Index of a render row to its viewport row.
  int32_t viewportRowOffset() const { return -int32_t(extra_above); }

  uint16_t cols = 0;
  uint16_t row_count = 0;
  Dirty dirty = Dirty::clean;
  uint16_t extra_request_above = 0;
  uint16_t extra_request_below = 0;
  uint16_t extra_above = 0;
  uint16_t extra_below = 0;
  RenderCursor cursor;
  color::RGB background{0, 0, 0};
  color::RGB foreground{0xFF, 0xFF, 0xFF};
  std::optional<color::RGB> cursor_color;
  color::Palette palette = color::builtinPalette();
  Kitty kitty;

  // Placeholder runs changed in this update (set by the row builder, cleared by the kitty
  // update).
  bool placeholder_rows_changed = false;

 private:
  friend struct Kitty;

  [[nodiscard]] Result<void> resizeRows(size_t n);
  [[nodiscard]] Result<void> rebuildRow(page::Page& page, uint16_t y, size_t index);
  [[nodiscard]] Result<void> scanRow(page::Page& page, const page::Row& src, size_t index);
  void applySelection(Screen& s, bool full, bool any_rebuilt, bool& lost);
  void destroyRows();

  Allocator alloc_;
  Row* rows_ = nullptr;
  size_t rows_len_ = 0;
  size_t rows_cap_ = 0;
  datastruct::ArrayList<StyleRun> pending_runs_;

  // Change detection.
  uint64_t cached_terminal_ = 0;  // the identity of the terminal of the last full update
  ScreenKey cached_screen_ = ScreenKey::primary;
  PageList::Pin cached_top_{};
  bool cached_top_valid_ = false;
  bool selection_cache_valid_ = false;
  Selection selection_cache_;
  PageList::Pin selection_tl_{};
  PageList::Pin selection_br_{};
  // Set by a failed update: what it cleared (row dirty bits, change marks) is redone in full.
  bool force_full_ = false;
};

}  // namespace brivant::terminal::render
