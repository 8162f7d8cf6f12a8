// The whole state of one emulated terminal: its primary and alternate screens, size, scrolling
// region, modes, tab stops, colours and per-terminal settings, and every VT operation on them.
// A terminal is used by one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "kitty/dnd_drop.h"
#include "kitty/glyph.h"
#include "lib/TinyIo.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/color.h"
#include "screen/Screen.h"
#include "screen/Tabstops.h"
#include "screen/modes.h"
#include "screen/mouse.h"

namespace brivant::terminal {

enum class ScreenKey : uint32_t { primary = 0, alternate = 1 };

// The screens of a terminal: the primary for its whole life, the alternate once entered.
// Destroying the screen under a key increments that key's generation.
struct ScreenSet {
  Screen* active = nullptr;
  ScreenKey active_key = ScreenKey::primary;
  std::array<Screen*, 2> screens = {nullptr, nullptr};
  std::array<uint64_t, 2> generations = {0, 0};

  Screen* get(ScreenKey k) const { return screens[static_cast<size_t>(k)]; }
  uint64_t generation(ScreenKey k) const { return generations[static_cast<size_t>(k)]; }
  // Destroys the screen under the key (if any) and increments its generation.
  void remove(ScreenKey k);
  void deinit();
};

struct TerminalColors {
  color::DynamicPalette palette;
  color::DynamicRGB background;
  color::DynamicRGB foreground;
  color::DynamicRGB cursor;
};

struct TerminalOptions {
  std::optional<uint64_t> max_scrollback_bytes = std::nullopt;
  std::optional<uint64_t> max_scrollback_rows = std::nullopt;
  uint64_t image_limit = 0;
  kitty::graphics_image::MediumOptions image_loading{};
  TerminalColors colors{};
  uint64_t default_modes = modes::kBuiltinDefaults;
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint8_t cursor_style = 1;
  std::optional<bool> cursor_blink = std::nullopt;
  uint8_t checksum_extensions = 0;
};

struct ScrollingRegion {
  uint16_t top = 0;
  uint16_t bottom = 0;
  uint16_t left = 0;
  uint16_t right = 0;
};

// An OSC 133 mark with the option text after its first ";".
struct SemanticPromptCommand {
  enum class Mark : uint8_t {
    fresh_line = 0,                            // L
    fresh_line_new_prompt = 1,                 // A
    new_command = 2,                           // N
    prompt_start = 3,                          // P
    end_prompt_start_input = 4,                // B
    end_prompt_start_input_terminate_eol = 5,  // I
    end_input_start_output = 6,                // C
    end_command = 7,                           // D
  };
  Mark mark = Mark::fresh_line;
  std::string_view options;
};

struct ResizeSize {
  struct CellSize {
    uint32_t width_px = 0;
    uint32_t height_px = 0;
  };
  std::optional<CellSize> cell;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// A CUP to (row, col) and the `len` (1 to kMaxText) printable ASCII characters (0x20-0x7E) at
// `text` printed right after it: cursor-addressed output that writes a few cells at a time. The
// stream hands runs of them on together, collected in an array it does not clear first (hence no
// member initializers), with `text` in the bytes being fed.
struct CursorPosText {
  static constexpr unsigned kMaxText = 15;
  const uint8_t* text;
  uint16_t row;
  uint16_t col;
  uint8_t len;
};

// Where a viewport scroll goes.
struct ScrollViewport {
  enum class Kind : uint8_t { top, bottom, pin, row, delta_row, delta_prompt };
  Kind kind = Kind::bottom;
  int64_t delta = 0;    // delta_row, delta_prompt
  uint64_t row = 0;     // row
  PageList::Pin pin{};  // pin
};

class Terminal {
 public:
  // flags
  static constexpr uint64_t kShellRedrawMask = 0x3;
  static constexpr uint64_t kModifyOtherKeys2 = uint64_t{1} << 2;
  // status_flags
  static constexpr uint32_t kStatusCreated = 1u << 10;
  static constexpr uint32_t kStatusVisible = 1u << 11;
  static constexpr uint32_t kStatusAnchorCursor = 1u << 12;
  static constexpr uint32_t kStatusColorsChanged = 1u << 16;
  static constexpr uint32_t kStatusRedraw = 1u << 18;

  [[nodiscard]] static Result<Terminal*> create(lib::Io io, Allocator alloc,
                                                const TerminalOptions& opts);
  static void destroy(Terminal* t);

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  Screen& screen() { return *screens.active; }
  bool isPrimary() const { return screens.active_key == ScreenKey::primary; }

  uint8_t shellRedraw() const { return static_cast<uint8_t>(flags & kShellRedrawMask); }
  void setShellRedraw(uint8_t v) { flags = (flags & ~kShellRedrawMask) | (v & kShellRedrawMask); }

  // Mouse reporting: flags bits 3-34 (tracking) and 35-37 (format).
  enum class MouseEvent : uint32_t { none = 0, x10 = 1, normal = 2, button = 3, any = 4 };
  enum class MouseFormat : uint8_t { x10 = 0, utf8 = 1, sgr = 2, urxvt = 3, sgr_pixels = 4 };
  static constexpr unsigned kMouseEventShift = 3;
  static constexpr uint64_t kMouseEventMask = uint64_t{0xFFFFFFFF} << kMouseEventShift;
  static constexpr unsigned kMouseFormatShift = 35;
  static constexpr uint64_t kMouseFormatMask = uint64_t{7} << kMouseFormatShift;
  MouseEvent mouseEvent() const {
    return static_cast<MouseEvent>((flags & kMouseEventMask) >> kMouseEventShift);
  }
  void setMouseEvent(MouseEvent e) {
    flags = (flags & ~kMouseEventMask) | (uint64_t{static_cast<uint32_t>(e)} << kMouseEventShift);
  }
  MouseFormat mouseFormat() const {
    return static_cast<MouseFormat>((flags & kMouseFormatMask) >> kMouseFormatShift);
  }
  void setMouseFormat(MouseFormat f) {
    flags = (flags & ~kMouseFormatMask) | (uint64_t{static_cast<uint8_t>(f)} << kMouseFormatShift);
  }

  // XTSHIFTESCAPE: status_flags bits 3-4.
  enum class MouseShiftCapture : uint8_t { unset = 0, false_ = 1, true_ = 2 };
  static constexpr uint32_t kMouseShiftCaptureMask = 3u << 3;
  MouseShiftCapture mouseShiftCapture() const {
    return static_cast<MouseShiftCapture>((status_flags & kMouseShiftCaptureMask) >> 3);
  }
  void setMouseShiftCapture(MouseShiftCapture v) {
    status_flags = (status_flags & ~kMouseShiftCaptureMask) | (static_cast<uint32_t>(v) << 3);
  }

  // The DECRQCRA checksum extension set: status_flags bits 5-9.
  static constexpr uint32_t kChecksumExtensionsMask = 31u << 5;
  uint8_t checksumExtensions() const {
    return static_cast<uint8_t>((status_flags & kChecksumExtensionsMask) >> 5);
  }
  void setChecksumExtensions(uint8_t v) {
    status_flags = (status_flags & ~kChecksumExtensionsMask) | (static_cast<uint32_t>(v & 31) << 5);
  }

  // Moves two cells of one row into each other's place with their grapheme and hyperlink
  // entries (DCH and ICH shift cells this way).
  void swapCells(page::Page& page, page::Cell* a, page::Cell* b);

  // Printing.
  // Content tag, style id, width kind and hyperlink bit: what makes a cell "simple".
  static constexpr uint64_t kSimpleMask =
      (uint64_t{3} << 0) | (uint64_t{0xFFFF} << 26) | (uint64_t{3} << 42) | (uint64_t{1} << 45);
  [[nodiscard]] Result<void> print(uint32_t c);
  // The soft wrap at a pending wrap: the row marked wrapped and the cursor at the left margin of
  // the next row (scrolling at the bottom), marked a continuation.
  [[nodiscard, gnu::always_inline]] Result<void> printWrap() {
    if (wrapAtBottom()) [[likely]]
      return {};
    return printWrapGeneral();
  }
  // printWrap() without its shortcut: every case the general way (indexGeneral).
  [[nodiscard]] Result<void> printWrapGeneral();
  void writeCell(uint32_t c, page::Wide wide);
  [[nodiscard]] Result<void> printSlice(std::span<const uint32_t> cps);
  // Whether printSlice takes its text cell by cell, print's road (status line, insert mode, no
  // wraparound, a single shift, a link): the modes printShortText assumes are not set.
  bool printsOneByOne() const;
  // printSlice of the `len` (1 to 16) printable ASCII characters at `text` in its commonest case,
  // for a caller that found printsOneByOne false: cells of the cursor's row up to its right
  // limit that hold a narrow character or nothing and no link. False, having changed nothing,
  // for anything else.
  [[gnu::always_inline]] bool printShortText(const uint8_t* text, size_t len) {
    return printShortAscii(std::span<const uint8_t>(text, len));
  }
  // For a caller that found printsOneByOne false: how many cells from the cursor on, at most
  // `want`, printShortText would take as blanks (the old cells' simple bits all zero, so no
  // style reference goes back) short of the right limit, with the cursor's page resident and no
  // charset translating. Prints of printable ASCII onto them can skip those checks
  // (printShortStretch) for as long as they go on from where the last one ended and the total
  // stays within the count.
  [[gnu::always_inline]] size_t shortRoom(size_t want) const;
  // A stretch of prints onto the cells shortRoom counted: the cursor, its page, row and cell and
  // the cells' pen bits other than the style, read once. They hold until the cursor's row moves,
  // which only an intern of the pen does (a page grown for more styles is copied into a new node,
  // a split may move the row to one): the caller sees it by the cursor's cell no longer being
  // `cell`, and starts a stretch again. The last character printed becomes `previous_char` at
  // endShortStretch, which the caller runs before anything else can read it.
  struct ShortStretch {
    page::Cell* cell;  // where the next print goes: the cursor's cell
    Screen::Cursor* cursor;
    page::Row* row;
    page::Page* page;
    uint8_t* base;  // the page's buffer
    PageList::Pin* pin;
    uint64_t value;  // protected bit and semantic content
    uint32_t last;   // the last character printed, 0 when endShortStretch has stored it
    bool styled;     // the row's styled flag is set
  };
  // Starts a stretch at the cursor, for the first print shortRoom counted room for: the row
  // dirty, as that print leaves it.
  [[gnu::always_inline]] void beginShortStretch(ShortStretch& st) {
    Screen::Cursor& cursor = screens.active->cursor;
    st.cursor = &cursor;
    st.cell = cursor.page_cell;
    st.row = cursor.page_row;
    st.pin = cursor.page_pin;
    st.page = &cursor.page_pin->node->page;
    st.base = st.page->base();
    page::Cell value{};
    value.set_protected(cursor.protected_);
    value.set_semantic_content(cursor.semantic_content);
    st.value = value.bits;
    st.styled = st.row->styled();
    st.row->set_dirty(true);
  }
  // printShortText of the `len` (1 to 16) printable ASCII characters at `text` onto cells of the
  // stretch, short of the right limit by shortRoom's count, which the caller keeps: the same
  // cells, references, row flags and cursor, without the checks (`previous_char` at
  // endShortStretch). Returns the pen's style id it printed with.
  [[gnu::always_inline]] static style::Id printShortStretch(ShortStretch& st, const uint8_t* text,
                                                            size_t len) {
    Screen::Cursor& cursor = *st.cursor;
    const style::Id sid = cursor.style_id;
    if (sid != style::default_id) {
      st.page->styles.useMultiple(st.base, sid, len);
      if (!st.styled) [[unlikely]] {
        st.row->set_styled(true);
        st.styled = true;
      }
    }
    const uint64_t value = st.value | uint64_t{sid} << 26;
    uint64_t* cells = &st.cell->bits;
    // Mostly one character (a cell of colour output): no loop for it.
    cells[0] = value | uint64_t{text[0]} << 2;
    for (size_t i = 1; i < len; i++) cells[i] = value | uint64_t{text[i]} << 2;
    st.last = text[len - 1];
    st.cell += len;
    cursor.page_cell = st.cell;
    st.pin->x = static_cast<uint16_t>(st.pin->x + len);
    cursor.x = static_cast<uint16_t>(cursor.x + len);
    return sid;
  }
  // The stretch's last character stored as `previous_char`, if it has not been.
  void endShortStretch(ShortStretch& st) {
    if (st.last == 0) return;
    previous_char = st.last;
    st.last = 0;
  }

  // Line operations. Counts are taken literally: 0 changes nothing, in every region (the stream
  // turns an explicit 0 in a control sequence into 1 before it gets here).
  [[nodiscard, gnu::always_inline]] Result<void> index() {
    if (indexAtBottom()) [[likely]]
      return {};
    return indexGeneral();
  }
  // index() without its shortcut: every case the general way.
  [[nodiscard]] Result<void> indexGeneral();
  [[nodiscard]] Result<void> scrollUp(size_t n);
  void scrollDown(size_t n);
  void insertLines(size_t n);
  void deleteLines(size_t n);
  void insertBlanks(size_t n);
  void shiftLines(size_t n, bool down);
  void rowWillBeShifted(page::Page& page, page::Row& row);
  void invalidateFullWidthRowRange(PageList::Node* first, PageList::Node* last);

  // Erasing.
  void eraseDisplay(uint8_t mode, bool selective);
  void eraseLine(uint8_t mode, bool selective);

  // Cursor.
  void setCursorPos(uint64_t row, uint64_t col);
  // setCursorPos and printSlice of the text, for each entry of `run` in turn, for as long as each
  // text lands on plain narrow cells short of the right limit of a row of the cursor's page under
  // the plain print modes. Returns how many entries were done; the next entry (if any) is
  // untouched and the caller's to take the general way.
  size_t setCursorPosPrintRun(std::span<const CursorPosText> run);
  void cursorUp(uint64_t count);
  void cursorLeft(uint64_t count);
  void saveCursor();
  void restoreCursor();

  // State.
  void fullReset();
  [[nodiscard]] Result<void> switchScreenMode(uint8_t kind, bool enabled);
  void scrollViewport(const ScrollViewport& target);
  [[nodiscard]] Result<void> resize(Allocator alloc, const ResizeSize& size);

  // Semantic prompts.
  [[nodiscard]] Result<void> semanticPrompt(const SemanticPromptCommand& cmd);

  lib::Io io;
  Allocator alloc;
  uint64_t flags = 0;
  uint32_t status_flags = 0;
  // Unique within the process: a render state tells by it a new terminal from a freed one whose
  // pages may sit at the same addresses.
  const uint64_t identity = nextIdentity();
  ScreenSet screens;
  Tabstops tabstops;
  // Both held with a 0 byte after the text (empty when unset); storedText gives the text alone.
  datastruct::ArrayList<uint8_t> pwd;
  datastruct::ArrayList<uint8_t> title;
  static std::span<const uint8_t> storedText(const datastruct::ArrayList<uint8_t>& s) {
    std::span<const uint8_t> items = s.items();
    if (!items.empty() && items.back() == 0) items = items.first(items.size() - 1);
    return items;
  }
  TerminalColors colors;
  modes::ModeState modes;
  apc::glyph::Glossary glossary;
  // Set whenever a glyph register or clear request ran; the renderer clears it.
  bool glossary_changed = false;
  kitty::dnd_drop::State* dnd = nullptr;
  uint32_t status_display = 0;
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  std::optional<uint32_t> previous_char;
  mouse::Shape mouse_shape = mouse::Shape::text;
  uint16_t rows = 0;
  uint16_t cols = 0;
  ScrollingRegion scrolling_region;
  bool cursor_style_is_default = true;
  CursorStyle default_cursor_style = CursorStyle::block;
  std::optional<bool> default_cursor_blink;
  uint8_t default_checksum_extensions = 0;

  // Use create(); public only for the allocator's in-place construction.
  Terminal(lib::Io io, Allocator alloc)
      : io(io), alloc(alloc), pwd(alloc), title(alloc), glossary(alloc) {}

 private:
  static uint64_t nextIdentity() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  ScreenOptions alternateOptions(uint16_t cols, uint16_t rows) const;
  // The image storage's record of placements around a scroll inside the margins.
  Screen::ImageStorage::ScrollMargins kittyScrollMarginsBegin(int64_t delta, bool region_only);
  // index() in its commonest case, a line feed at the bottom of output: the cursor on the last
  // row of a scrolling region that is the whole screen, no image placement to keep in place, the
  // semantic content output, and the screen's cursorScrollAboveInPage taking it. False, having
  // changed nothing, otherwise.
  [[gnu::always_inline]] bool indexAtBottom() {
    Screen& s = *screens.active;
    // The region as one word (top, bottom, left, right from the low end): the whole screen's.
    static_assert(sizeof(ScrollingRegion) == 8 && std::endian::native == std::endian::little);
    const uint64_t whole = uint64_t{static_cast<uint16_t>(rows - 1)} << 16 |
                           uint64_t{static_cast<uint16_t>(cols - 1)} << 48;
    if (std::bit_cast<uint64_t>(scrolling_region) != whole || s.cursor.y != rows - 1 ||
        s.image_storage.placementCount() != 0 ||
        s.cursor.semantic_content != page::SemanticContent::output ||
        !s.cursorScrollAboveInPage()) {
      return false;
    }
    s.cursor.pending_wrap = false;
    s.image_storage.dirty++;
    return true;
  }
  // printWrap() in its commonest case: a soft wrap (the cursor in the last column) that
  // indexAtBottom takes, the left margin column 0. False, having changed nothing, otherwise.
  [[gnu::always_inline]] bool wrapAtBottom() {
    Screen::Cursor& c = screens.active->cursor;
    page::Row* row = c.page_row;
    if (c.x != cols - 1 || !indexAtBottom()) return false;
    row->set_wrap(true);
    // Column 0 of the cursor's new row (cursorHorizontalAbsolute without the page lookup: the
    // cell is the cursor's, moved along the row).
    c.page_cell -= c.x;
    c.page_pin->x = 0;
    c.x = 0;
    c.page_row->set_wrap_continuation(true);
    return true;
  }
  uint16_t rightLimit() const {
    const Screen& s = *screens.active;
    return s.cursor.x > scrolling_region.right ? cols
                                               : static_cast<uint16_t>(scrolling_region.right + 1);
  }
  // The cell writer shared by the narrow and wide writes and writeCell.
  void writeCellValue(uint32_t c, page::Wide wide);
  void spacerHeadRepair();
  [[nodiscard]] Result<void> printNarrow(uint32_t c, charsets::Charset set);
  [[nodiscard]] Result<void> printWide(uint32_t c);
  void advanceAfterWrite(uint16_t right_limit);
  // After a run of `cells` cells written from the cursor on in its row (the last of them for
  // `last`): the row marked, the cursor moved past them or to a pending wrap at the limit.
  void advanceAfterRun(size_t cells, uint16_t right_limit, uint32_t last);
  // Code points 16-255 (untranslated) onto plain cells from the cursor on, row by row, for as
  // long as both last; returns how many were written. Inline: printSlice runs it once a line.
  [[nodiscard, gnu::always_inline]] Result<size_t> printPlainNarrow(std::span<const uint32_t> cps);
  [[nodiscard]] Result<size_t> printSliceFill(std::span<const uint32_t> cps, bool cluster,
                                              bool non_ascii);
  // The wide code points from cps[0] (two columns wide and, if `cluster`, a cluster start, as
  // the caller has tested) that print as one cluster each, for as long as their cells can be
  // written; returns how many were written.
  [[nodiscard]] Result<size_t> printSliceWide(std::span<const uint32_t> cps, bool cluster);
  // printSliceWide's general form: the run of wide code points that print one cluster each,
  // found first, then written over whatever cells it meets.
  [[nodiscard]] Result<size_t> printSliceWideRun(std::span<const uint32_t> cps, bool cluster);
  // A few ASCII characters (0x20-0x7F, untranslated) that land on plain cells of the cursor's
  // row up to its right limit: the common text between cursor moves and pen changes, written
  // as printSliceFill writes them without its general run handling. Plain cells are narrow
  // codepoint cells without grapheme or link; one of another style gives its style reference up
  // for the pen's. Returns false, having changed nothing, for anything else. The caller has
  // checked the modes of printSlice. Inline: it runs once per record of a colour run.
  template <class Unit>
  [[gnu::always_inline]] bool printShortAscii(std::span<const Unit> cps);
  // printShortAscii's style references when some of the `n` old cells from `cells` on is not a
  // blank of the default style: each of another style than `sid` gives its reference up for one
  // of `sid`'s.
  static void restyleShort(page::Page& page, const page::Cell* cells, size_t n, style::Id sid);
  // The short print's cells and row flags once the old cells gave up their references and the
  // pen's style (`sid`, the cursor's) took its new ones; the cursor is the caller's to move.
  template <class Unit>
  [[gnu::always_inline]] void writeShort(std::span<const Unit> cps, style::Id sid);
  // Re-derives the cursor after the screen was pushed into the scrollback.
  void scrollClearFixup(const PageList::Node* before);
  PageList::Pin activeRow(uint16_t y);
  [[nodiscard]] Result<void> resizeScreen(Screen& s, uint16_t cols, uint16_t rows, bool reflow);
};

template <class Unit>
inline bool Terminal::printShortAscii(std::span<const Unit> cps) {
  constexpr size_t kMaxShort = 16;
  Screen& s = *screens.active;
  Screen::Cursor& cursor = s.cursor;
  const size_t n = cps.size();
  if (n - 1 >= kMaxShort || cursor.pending_wrap) return false;
  if constexpr (sizeof(Unit) > 1) {
    // printSlice's code points may be anything; printShortText's bytes are printable by its
    // contract.
    for (size_t i = 0; i < n; i++) {
      if (cps[i] - 0x20u > 0x7Fu - 0x20u) return false;
    }
  }
  // Up to the right limit (rightLimit); a text that reaches it leaves the cursor on its last
  // cell with a pending wrap.
  const size_t limit =
      cursor.x <= scrolling_region.right ? size_t{scrolling_region.right} + 1 : size_t{cols};
  if (cursor.x + n > limit) return false;
  PageList::Node* node = cursor.page_pin->node;
  if (node->isCompressed() || charsets::table(s.charset.get(s.charset.gl)) != nullptr) {
    return false;
  }
  const style::Id sid = cursor.style_id;
  constexpr uint64_t kStyleBits = uint64_t{0xFFFF} << 26;
  const uint64_t pen = uint64_t{sid} << 26;
  uint64_t* cells = &cursor.page_cell->bits;
  // The old cells under kSimpleMask, or-ed and and-ed together. A plain cell's pattern is its
  // style alone, so every cell is plain when the or holds nothing else; every cell is of the
  // pen's style when both are the pen's; every cell is a blank of the default style when the
  // or is 0.
  uint64_t ored = 0, anded = ~uint64_t{0};
  for (size_t i = 0; i < n; i++) {
    const uint64_t pattern = cells[i] & kSimpleMask;
    ored |= pattern;
    anded &= pattern;
  }
  if ((ored & ~kStyleBits) != 0) return false;
  if (((ored ^ pen) | (anded ^ pen)) != 0) {
    page::Page& page = node->page;
    if (ored == 0) [[likely]] {
      // Blanks of the default style (a fresh row), so the pen is not the default style: it
      // gains a reference per cell.
      page.styles.useMultiple(page.base(), sid, n);
    } else {
      restyleShort(page, cursor.page_cell, n, sid);
    }
  }
  writeShort(cps, sid);
  if (cursor.x + n == limit) [[unlikely]] {
    s.cursorRight(static_cast<uint16_t>(n - 1));
    cursor.pending_wrap = true;
  } else {
    s.cursorRight(static_cast<uint16_t>(n));
  }
  return true;
}

template <class Unit>
inline void Terminal::writeShort(std::span<const Unit> cps, style::Id sid) {
  Screen::Cursor& cursor = screens.active->cursor;
  const size_t n = cps.size();
  page::Cell value{uint64_t{sid} << 26};
  value.set_protected(cursor.protected_);
  value.set_semantic_content(cursor.semantic_content);
  uint64_t* cells = &cursor.page_cell->bits;
  // Mostly one character (a cell of colour output): no loop for it.
  cells[0] = value.bits | uint64_t{cps[0]} << 2;
  for (size_t i = 1; i < n; i++) cells[i] = value.bits | uint64_t{cps[i]} << 2;
  cursor.page_row->set_dirty(true);
  if (sid != style::default_id) cursor.page_row->set_styled(true);
  previous_char = cps[n - 1];
}

inline size_t Terminal::shortRoom(size_t want) const {
  const Screen& s = *screens.active;
  const Screen::Cursor& cursor = s.cursor;
  if (cursor.pending_wrap || cursor.page_pin->node->isCompressed() ||
      charsets::table(s.charset.get(s.charset.gl)) != nullptr) {
    return 0;
  }
  // Short of the right limit (rightLimit) for the whole stretch: a text that reached it would
  // leave a pending wrap, which printShortRoom does not set.
  const size_t x = cursor.x;
  const size_t right = scrolling_region.right;
  const size_t limit = x <= right ? right : size_t{cols} - 1;
  const size_t room = std::min(want, limit - x);
  const uint64_t* cells = &cursor.page_cell->bits;
  size_t i = 0;
  while (i + 4 <= room &&
         ((cells[i] | cells[i + 1] | cells[i + 2] | cells[i + 3]) & kSimpleMask) == 0) {
    i += 4;
  }
  while (i < room && (cells[i] & kSimpleMask) == 0) i++;
  return i;
}

}  // namespace brivant::terminal
