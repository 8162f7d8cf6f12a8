// One screen buffer of a terminal: its page list (active area and scrollback), the cursor with
// its pen and its place in the page storage, the saved cursor, character sets, protection mode,
// the kitty image storage and the current selection. The screen keeps the cursor invariants:
// the tracked pin lies in the active area at (x, y), the cached row and cell point into the
// pin's page, and the cursor holds one reference to its non-zero style id and hyperlink id in
// that page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kitty/graphics_image.h"
#include "kitty/graphics_storage.h"
#include "lib/TinyIo.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/panic.h"
#include "os/TaggedPageAllocator.h"
#include "page/PageList.h"
#include "page/hyperlink.h"
#include "page/page.h"
#include "page/point.h"
#include "page/style.h"
#include "screen/Selection.h"
#include "screen/charsets.h"
#include "screen/cursor_style.h"

namespace brivant::terminal {

class Terminal;

struct ScreenOptions {
  std::optional<uint64_t> max_scrollback_bytes = std::nullopt;
  std::optional<uint64_t> max_scrollback_rows = std::nullopt;
  uint64_t image_limit = 0;
  // How images may be loaded (temporary directory, files, shared memory).
  kitty::graphics_image::MediumOptions image_loading{};
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// Memory one screen uses, as the C interface reports it.
struct ScreenMemoryUsage {
  uint64_t page_count = 0;
  uint64_t reserved_bytes = 0;
  uint64_t resident_bytes = 0;
  uint64_t compressed_page_count = 0;
  uint64_t compressed_bytes = 0;
  uint64_t image_bytes = 0;
};

class Screen {
 public:
  using Pin = PageList::Pin;
  using Node = PageList::Node;
  using ImageStorage = kitty::graphics_storage::ImageStorage<PageList>;
  using SemanticContent = page::SemanticContent;

  struct Cursor {
    uint16_t x = 0;
    uint16_t y = 0;
    Pin* page_pin = nullptr;
    page::Row* page_row = nullptr;
    page::Cell* page_cell = nullptr;
    style::Style style{};
    style::Id style_id = style::default_id;
    hyperlink::Hyperlink* hyperlink = nullptr;
    hyperlink::Id hyperlink_id = 0;
    uint32_t next_link_id = 0;
    CursorStyle visual_style = CursorStyle::block;
    bool pending_wrap = false;
    bool protected_ = false;
    SemanticContent semantic_content = SemanticContent::output;
    bool semantic_ends_at_newline = false;
  };

  struct SavedCursor {
    uint16_t x = 0;
    uint16_t y = 0;
    style::Style style{};
    bool protected_ = false;
    bool pending_wrap = false;
    bool origin = false;
    charsets::CharsetState charset{};
  };

  struct PromptSettings {
    enum class Click : uint32_t { none = 0, click_events = 1, cl = 2 };
    Click click = Click::none;
    uint32_t click_value = 0;
    bool seen = false;
  };

  struct KeyboardFlags {
    std::array<uint8_t, 8> stack = {};
    uint8_t idx = 0;
  };

  enum class ProtectionMode : uint32_t { off = 0, iso = 1, dec = 2 };

  // Creates a screen in memory from alloc; destroy() releases it.
  [[nodiscard]] static Result<Screen*> create(lib::Io io, Allocator alloc,
                                              const ScreenOptions& opts);
  static void destroy(Screen* screen);

  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  uint16_t cols() const { return page_list.cols; }
  uint16_t rows() const { return page_list.rows; }

  // Cursor motion.
  void cursorAbsolute(uint16_t x, uint16_t y) {
    BRIVANT_ASSERT(x < cols() && y < rows());
    if (cursorToRowOfPage(int32_t{cursor.page_pin->y} + y - cursor.y, x)) [[likely]] {
      cursor.x = x;
      cursor.y = y;
      return;
    }
    cursorAbsoluteWalk(x, y);
  }
  // Moves the cursor's pin, row and cell to row `ty`, column x of the cursor's page when that
  // row is in the page (and the page resident): cursorChangePin's steps for a pin of the same
  // node, without a walk; the pen keeps its page. Returns false, changing nothing, otherwise.
  // cursor.x and cursor.y are the caller's.
  bool cursorToRowOfPage(int32_t ty, uint16_t x) {
    Pin* pin = cursor.page_pin;
    Node* node = pin->node;
    if (ty < 0 || ty >= node->page.size.rows || node->isCompressed()) return false;
    page::Page& page = node->page;
    page::Row* row = page.getRow(static_cast<size_t>(ty));
    if (ty != pin->y || x != pin->x) {
      cursor.page_row->set_dirty(true);
      row->set_dirty(true);
      if (ty != pin->y) pin->garbage = false;
      pin->y = static_cast<uint16_t>(ty);
      pin->x = x;
    }
    cursor.page_row = row;
    cursor.page_cell = row->cells().ptr(page.base()) + x;
    return true;
  }
  // cursorAbsolute to a row of another page: the pin walks there.
  void cursorAbsoluteWalk(uint16_t x, uint16_t y);
  void cursorDown(uint16_t n);
  void cursorRight(uint16_t n) {
    BRIVANT_ASSERT(cursor.x + n < cols());
    cursor.page_cell += n;
    cursor.page_pin->x = static_cast<uint16_t>(cursor.page_pin->x + n);
    cursor.x = static_cast<uint16_t>(cursor.x + n);
  }
  void cursorLeft(uint16_t n) {
    BRIVANT_ASSERT(cursor.x >= n);
    cursor.page_cell -= n;
    cursor.page_pin->x = static_cast<uint16_t>(cursor.page_pin->x - n);
    cursor.x = static_cast<uint16_t>(cursor.x - n);
  }
  void cursorHorizontalAbsolute(uint16_t x);
  page::Cell* cursorCellEndOfPrev();
  [[nodiscard]] Result<void> cursorCopy(const Cursor& other);
  // Moves the tracked cursor pin to p, re-interning the pen when p is on another node.
  void cursorChangePin(Pin p);
  void cursorMarkDirty() { cursor.page_row->set_dirty(true); }
  // Sets the cursor row's prompt kind; a change marks the row dirty (it changes no cell).
  void cursorSetPromptKind(page::RowPromptKind kind) {
    if (cursor.page_row->semantic_prompt() == kind) return;
    cursor.page_row->set_semantic_prompt(kind);
    cursorMarkDirty();
  }
  // A node's page, restored first when the node is compressed.
  static page::Page& pageOf(Node* n) { return n->restore(); }
  // Gives a node a fresh serial: its rows were rearranged.
  static void restamp(PageList& list, Node* n) { n->serial = list.serial_next++; }
  // The page under the cursor (made resident first).
  page::Page& cursorPage() { return pageOf(cursor.page_pin->node); }

  // Pen.
  [[nodiscard]] Result<void> manualStyleUpdate();
  // manualStyleUpdate for a caller that worked out the pen's hash (cursor.style.hash()) and
  // fetched its home bucket and first probe steps ahead (style::Set's prefetch hints).
  [[nodiscard, gnu::always_inline]] Result<void> manualStyleUpdateHinted(uint64_t hash) {
    return styleUpdate<true>([hash] { return hash; });
  }
  [[nodiscard]] Result<void> startHyperlink(std::span<const uint8_t> uri,
                                            std::optional<std::span<const uint8_t>> id);
  [[nodiscard]] Result<void> startHyperlinkOnce(const hyperlink::Hyperlink& link);
  void endHyperlink();
  [[nodiscard]] Result<void> cursorSetHyperlink();

  // Capacity.
  [[nodiscard]] Result<Node*> increaseCapacity(Node* node,
                                               std::optional<PageList::IncreaseCapacity> dim);
  void cursorPageReplaced();
  void cursorReload();
  [[nodiscard]] Result<Node*> clonePartialRowGrowCapacity(Node* node, uint16_t row,
                                                          const page::Page& src,
                                                          const page::Row& src_row,
                                                          uint16_t x_start, uint16_t x_end);
  [[nodiscard]] Result<void> splitForCapacity(Pin pin);

  // Scrolling.
  [[nodiscard]] Result<void> cursorScrollAbove();
  // cursorScrollAbove in its commonest case, for a line feed at the bottom of output: the
  // cursor on the bottom row, which is the last row of the last page, that page resident with a
  // row to spare, scrollback kept and a pen without a background (the new row stays blank). The
  // same rows, pins, dirty marks and counters; false, having changed nothing, otherwise.
  [[gnu::always_inline]] bool cursorScrollAboveInPage() {
    Pin* pin = cursor.page_pin;
    Node* node = pin->node;
    page::Page& page = node->page;
    if (cursor.y != rows() - 1 || scrollback_disabled || node != page_list.last ||
        node->isCompressed() || pin->y + 1 != page.size.rows || styleHasBackground()) {
      return false;
    }
    if (!page_list.growInLastPage()) return false;
    cursor.page_row->set_dirty(true);
    image_storage.dirty++;
    // The page's new last row; growing pruned only pages above the active area.
    page::Row* row = page.getRow(page.size.rows - 1u);
    row->set_dirty(true);
    pin->garbage = false;
    pin->y = static_cast<uint16_t>(pin->y + 1);
    cursor.page_row = row;
    cursor.page_cell = row->cells().ptr(page.base()) + cursor.x;
    return true;
  }
  [[nodiscard]] Result<void> cursorScrollAboveRotate(Node* new_node);
  [[nodiscard]] Result<void> cursorScrollRegionUp(uint64_t n);
  // Copies the first row of `node` into the last row of the page above it, growing that page;
  // one that cannot grow takes the row without what does not fit.
  void copyFirstRowUp(Node* node);
  // A scroll discards the row at (node, y): an end of the selection there lost its row.
  void selectionRowDiscarded(const Node* node, uint16_t y);
  // The rows from the cursor's row to the end move down one row with their contents (the rows
  // below a region that scrolls into the scrollback): so do the tracked pins on them.
  void pinsBelowMoveDown();

  // Erasing primitives.
  void clearCells(page::Page& page, page::Row& row, page::Cell* first, size_t count);
  void clearRows(Point top_left, std::optional<Point> bottom_right, bool protected_erase);
  void splitCellBoundary(uint16_t x);
  void cursorResetWrap();
  // The value erased cells get: the pen's background alone, or zero.
  page::Cell blankCell() const;

  // Graphemes.
  [[nodiscard]] Result<void> appendGrapheme(page::Cell* cell, uint32_t cp);
  [[nodiscard]] Result<void> setGraphemes(page::Cell* cell, std::span<const uint32_t> cps);

  // Prompt redraw and memory.
  void clearPromptForRedraw(uint8_t shell_redraw);
  ScreenMemoryUsage memoryUsage() const;

  // Selection.
  static std::optional<uint32_t> selectWordCodepoint(const PageList& list, Pin pin);
  std::optional<Selection> selectWord(Pin pin, std::span<const uint32_t> boundaries) const;
  std::optional<Selection> selectWordBetween(Pin start, Pin end,
                                             std::span<const uint32_t> boundaries) const;
  std::optional<Selection> selectLine(Pin pin, std::optional<std::span<const uint32_t>> whitespace,
                                      bool semantic_prompt_boundary) const;
  std::optional<Selection> selectOutput(Pin pin) const;
  // Replaces the current selection (untracking the old one); none clears it.
  void clearSelection();
  // Drops the current selection when an end of it lost its row (its pin is garbage and stands
  // on other text). Called before the selection is reported, copied or drawn.
  void dropStaleSelection();

  // Full reset of this screen in place (the terminal's RIS).
  void reset();

  lib::Io io;
  Allocator alloc;
  PageList page_list;
  Cursor cursor;
  std::optional<Selection> selection;
  ImageStorage image_storage;
  std::optional<SavedCursor> saved_cursor;
  charsets::CharsetState charset;
  ProtectionMode protection_mode = ProtectionMode::off;
  PromptSettings prompt_settings;
  bool scrollback_disabled = false;
  KeyboardFlags keyboard_flags;
  uint8_t render_dirty = 0;

  // Use create(); public only for the allocator's in-place construction.
  Screen(lib::Io io, Allocator alloc, PageList&& list)
      : io(io), alloc(alloc), page_list(static_cast<PageList&&>(list)) {}

 private:
  // The pen's style interned in the cursor's page, the old id released first; the page grown or
  // split when its style set is full (styleUpdateGrow).
  template <bool kHinted, class Hash>
  [[gnu::always_inline]] Result<void> styleUpdate(Hash hash) {
    page::Page& page = cursorPage();
    const style::Id old = cursor.style_id;
    uint64_t h;
    if constexpr (kHinted) {
      // A style whose hash is not the default style's is not the default style.
      h = hash();
      if (h == style::Style::kDefaultHash && cursor.style.isDefault()) [[unlikely]]
        return styleUpdateDefault(page, old);
    } else {
      if (cursor.style.isDefault()) return styleUpdateDefault(page, old);
      h = hash();
    }
    auto id =
        page.styles.addHashed<kHinted>(page.base(), cursor.style, h, page.styleContext(), old);
    if (id) [[likely]] {
      cursor.style_id = *id;
      return {};
    }
    cursor.style_id = style::default_id;
    return styleUpdateGrow(id.error());
  }
  // styleUpdate of the default style: the old id released, and id 0.
  [[gnu::always_inline]] Result<void> styleUpdateDefault(page::Page& page, style::Id old) {
    if (old != style::default_id) page.styles.release(page.base(), old);
    cursor.style_id = style::default_id;
    return {};
  }
  // styleUpdate after the set refused the style with err: more capacity, then the add again.
  [[nodiscard]] Result<void> styleUpdateGrow(Error err);
  void cursorDeriveRowCell();
  void freeCursorHyperlink();
  bool styleHasBackground() const {
    return cursor.style_id != style::default_id &&
           cursor.style.bg_color.tag != style::Color::Tag::none;
  }
  void backgroundFillCursorRow();
};

}  // namespace brivant::terminal
