/*
 * Carries out the terminal's operations on its active screen: printing, line shifts, scrolling,
 * erasing, cursor motion, resizing and shell prompt marks. Text enters through printSlice, which
 * hands runs to the bulk writers and gives print whatever they take none of; a full row leaves a
 * wrap pending, and the next character carries it out. The cursor caches pointers to its row and
 * cell, so code that scrolls, wraps or grows a page reads them again afterwards. Styles, graphemes
 * and links are kept per page beside the cells, and a cell must give up its share before it is
 * overwritten. rows, cols, the scrolling region, the tab stops and both screens have to agree on
 * the size.
 */
#include "screen/Terminal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lib/log.h"
#include "lib/panic.h"
#include "simd/cell_fill.h"
#include "unicode/grapheme.h"
#include "unicode/plain_wide.h"
#include "unicode/props.h"

namespace brivant::terminal {
namespace {

constexpr auto kLog = log::scoped("terminal");
constexpr auto kScreenLog = log::scoped("screen");

using modes::Mode;
using page::Cell;
using page::ContentTag;
using page::Page;
using page::Row;
using page::Wide;
using Pin = PageList::Pin;

bool hasTextCell(const Cell& c) { return c.hasText(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Screen set

void ScreenSet::remove(ScreenKey k) {
  const auto i = static_cast<size_t>(k);
  if (screens[i] == nullptr) return;
  // active is left alone here, so a caller makes the primary screen active before it removes the
  // alternate one; otherwise active would dangle.
  Screen::destroy(screens[i]);
  screens[i] = nullptr;
  generations[i]++;
}

void ScreenSet::deinit() {
  for (Screen*& s : screens) {
    Screen::destroy(s);
    s = nullptr;
  }
  active = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Creation, destruction, reset

Result<Terminal*> Terminal::create(lib::Io io, Allocator alloc, const TerminalOptions& opts) {
  // Refused before anything is allocated: with zero rows or columns, rows - 1 and cols - 1 below
  // would become 65535 in the scrolling region.
  if (opts.cols == 0 || opts.rows == 0) return fail(Error::InvalidValue);
  Terminal* t = BRIVANT_TRY(alloc.create<Terminal>(io, alloc));
  auto primary =
      Screen::create(io, alloc,
                     ScreenOptions{opts.max_scrollback_bytes, opts.max_scrollback_rows,
                                   opts.image_limit, opts.image_loading, opts.cols, opts.rows});
  if (!primary) {
    alloc.destroy(t);
    return fail(primary.error());
  }
  t->screens.screens[0] = *primary;
  t->screens.active = *primary;
  auto tabs = Tabstops::init(alloc, opts.cols, 8);
  // The screen set already holds the primary screen, so its deinit destroys that screen before the
  // terminal's own memory goes back.
  if (!tabs) {
    t->screens.deinit();
    alloc.destroy(t);
    return fail(tabs.error());
  }
  t->tabstops = static_cast<Tabstops&&>(*tabs);
  (*primary)->cursor.visual_style = static_cast<CursorStyle>(opts.cursor_style & 3);

  // The five bits of the checksum option go to bits 5 to 9, so 3 becomes 0x60; 0x1c00 sets bits
  // 10, 11 and 12.
  t->status_flags = (static_cast<uint32_t>(opts.checksum_extensions & 31) << 5) | 0x1c00;
  t->colors = opts.colors;
  t->modes.values = opts.default_modes & modes::kPackedMask;
  // The blink option changes the live modes but not modes.defaults, which keeps the caller's bits;
  // fullReset therefore has to apply the option again.
  modes::setPacked(t->modes.values, Mode::cursor_blinking, opts.cursor_blink.value_or(true));
  t->modes.saved = modes::kBuiltinDefaults;
  t->modes.defaults = opts.default_modes & modes::kPackedMask;
  t->rows = opts.rows;
  t->cols = opts.cols;
  t->scrolling_region = {0, static_cast<uint16_t>(opts.rows - 1), 0,
                         static_cast<uint16_t>(opts.cols - 1)};
  t->default_cursor_style = static_cast<CursorStyle>(opts.cursor_style & 3);
  t->default_cursor_blink = opts.cursor_blink;
  t->default_checksum_extensions = opts.checksum_extensions & 31;
  return t;
}

void Terminal::destroy(Terminal* t) {
  if (t == nullptr) return;
  // Copied out of the terminal, because the last step frees the object that the allocator is
  // stored in.
  const Allocator alloc = t->alloc;
  t->tabstops.deinit(alloc);
  t->screens.deinit();
  t->colors.palette.deinit(alloc);
  t->pwd.deinit();
  t->title.deinit();
  t->glossary.deinit(alloc);
  kitty::dnd_drop::State::destroy(t->dnd, alloc);
  t->dnd = nullptr;
  alloc.destroy(t);
}

void Terminal::fullReset() {
  // The primary screen becomes active before the alternate one is removed, so active does not
  // point at a destroyed screen in between.
  screens.active_key = ScreenKey::primary;
  screens.active = screens.get(ScreenKey::primary);
  screens.remove(ScreenKey::alternate);

  Screen& s = *screens.active;
  s.reset();
  s.render_dirty |= 1;

  // The bits in 0xe01800 survive a reset and 0x400 is set; the checksum bits return to their
  // default and the others drop to 0. kStatusRedraw is added at the end.
  status_flags =
      (static_cast<uint32_t>(default_checksum_extensions) << 5) | (status_flags & 0xe01800) | 0x400;
  flags = 0;
  modes.values = modes.defaults;
  modes.saved = modes::kBuiltinDefaults;
  // The width does not change, so the bitmap is refilled in place and there is no allocation that
  // could fail.
  tabstops.reset(8);
  previous_char.reset();
  pwd.clear();
  title.clear();
  glossary.clearAndFree(alloc);
  if (dnd != nullptr) dnd->pending = false;
  status_display = 0;
  scrolling_region = {0, static_cast<uint16_t>(rows - 1), 0, static_cast<uint16_t>(cols - 1)};
  cursor_style_is_default = true;
  // Has to follow the reload of modes.values above, which would otherwise overwrite the blink
  // option with the default mode bit.
  modes.set(Mode::cursor_blinking, default_cursor_blink.value_or(true));
  s.cursor.visual_style = default_cursor_style;
  colors.palette.resetAll();
  status_flags |= kStatusRedraw;
}

// The alternate screen gets a scrollback of 0 bytes and takes its image limit and loading medium
// from the primary screen, which must therefore exist when this is called.
ScreenOptions Terminal::alternateOptions(uint16_t c, uint16_t r) const {
  const Screen& primary = *screens.get(ScreenKey::primary);
  return ScreenOptions{
      0, std::nullopt, primary.image_storage.total_limit, primary.image_storage.medium, c, r};
}

// Makes the alternate (enabled) or primary screen active; kind picks the extras. Kind 2 saves the
// cursor on entry, clears the alternate screen and restores the cursor on return. Kind 1 clears
// the alternate screen before leaving it. Other values do neither. Except on a kind 2 return, the
// old screen's cursor is copied to the new one.
Result<void> Terminal::switchScreenMode(uint8_t kind, bool enabled) {
  const ScreenKey target = enabled ? ScreenKey::alternate : ScreenKey::primary;
  // saveCursor writes into the active screen, so it runs before the switch: the position stays
  // with the screen being left, where restoreCursor finds it after the switch back.
  if (kind == 2 && enabled) saveCursor();
  if (kind == 1 && !enabled && screens.active_key == ScreenKey::alternate) eraseDisplay(2, false);

  if (screens.active_key == target) {
    // A repeated kind 2 request still clears the alternate screen or restores the primary cursor,
    // although no screen changes.
    if (kind == 2) {
      if (enabled) {
        eraseDisplay(2, false);
      } else {
        restoreCursor();
      }
    }
    return {};
  }

  Screen& old = *screens.active;
  // The link ends on the screen being left, so that its cursor carries none when it comes back;
  // the assertion below relies on this.
  old.endHyperlink();
  if (screens.get(target) == nullptr) {
    // The alternate screen is made on first use. This can fail, so it stands before the changes to
    // active_key and active: on an error the terminal stays on the old screen.
    Screen* made = BRIVANT_TRY(Screen::create(old.io, old.alloc, alternateOptions(cols, rows)));
    screens.screens[static_cast<size_t>(target)] = made;
  }
  Screen& next = *screens.get(target);
  BRIVANT_ASSERT(next.cursor.hyperlink_id == 0);
  next.charset = old.charset;
  next.clearSelection();
  // Above both counters (3 and 7 give 8), so a reader that remembers the value of either screen
  // sees a change.
  next.image_storage.dirty = std::max(next.image_storage.dirty, old.image_storage.dirty) + 1;

  status_flags |= kStatusRedraw;
  screens.active_key = target;
  screens.active = &next;
  next.render_dirty |= 1;

  const auto copyCursor = [&] {
    // A failed copy is logged and not returned: the switch has already been made, and the new
    // screen works with the cursor it has.
    if (auto r = next.cursorCopy(old.cursor); !r) {
      kLog.warn("cursor copy failed entering alt screen err=", log::ErrorDot{r.error()});
    }
  };
  if (kind == 2) {
    if (enabled) {
      // active already names the alternate screen, so this clears that one and leaves the primary
      // screen's rows as they are.
      eraseDisplay(2, false);
      copyCursor();
    } else {
      restoreCursor();
    }
  } else {
    copyCursor();
  }
  return {};
}

void Terminal::scrollViewport(const ScrollViewport& target) {
  Screen& s = screen();
  // Raised before the request is looked at, so it changes even when the viewport then stays where
  // it was.
  s.image_storage.dirty++;
  PageList::ScrollRequest req;
  switch (target.kind) {
    case ScrollViewport::Kind::top:
      req = PageList::ScrollRequest::toTop();
      break;
    case ScrollViewport::Kind::bottom:
      req = PageList::ScrollRequest::toActive();
      break;
    case ScrollViewport::Kind::pin:
      req = PageList::ScrollRequest::toPin(target.pin);
      break;
    case ScrollViewport::Kind::row:
      req = PageList::ScrollRequest::toRow(target.row);
      break;
    case ScrollViewport::Kind::delta_row:
      req = PageList::ScrollRequest::deltaRow(target.delta);
      break;
    case ScrollViewport::Kind::delta_prompt:
      req = PageList::ScrollRequest::deltaPrompt(target.delta);
      break;
  }
  s.page_list.scroll(req);
}

// ---------------------------------------------------------------------------------------------
// Printing

void Terminal::spacerHeadRepair() {
  Screen& s = screen();
  // A wide character that did not fit at the end of a row leaves a spacer_head in that row's last
  // cell. Once the wide character in columns 0 and 1 of the next row is overwritten, the spacer
  // stands for nothing and becomes an ordinary narrow cell. Further right, or on the top row,
  // there is no such spacer to look for.
  if (s.cursor.y == 0 || s.cursor.x > 1) return;
  Cell* prev = s.cursorCellEndOfPrev();
  if (prev->wide() == Wide::spacer_head) {
    prev->set_wide(Wide::narrow);
    // The dereference relies on the return above for y == 0: from here on there is a row above.
    const PageList::Pin up = *s.cursor.page_pin->up(1);
    Screen::pageOf(up.node).getRow(up.y)->set_dirty(true);
  }
}

// Replaces the cursor's cell and settles what the old one held: its grapheme data, its link and
// its style reference. It does not look at the other half of a wide character; writeCell and the
// print functions deal with that first.
void Terminal::writeCellValue(uint32_t c, Wide wide) {
  Screen& s = screen();
  Page& page = s.cursorPage();
  Row* row = s.cursor.page_row;
  Cell* cell = s.cursor.page_cell;
  const Cell old = *cell;
  if (old.hasGrapheme()) {
    page.clearGrapheme(cell);
    // The row's flag speaks for the whole row, so it is dropped when no other cell still has
    // grapheme data. The scan runs only after a cell has lost some.
    if (!std::any_of(page.getCells(row).begin(), page.getCells(row).end(),
                     [](Cell x) { return x.hasGrapheme(); })) {
      row->set_grapheme(false);
    }
  }
  const bool linking = s.cursor.hyperlink_id != 0;
  // With a link active the old entry is left for cursorSetHyperlink below, and the cell's flag is
  // carried over into the new value so that flag and entry still agree.
  if (!linking && old.hyperlink()) {
    page.clearHyperlink(cell);
    if (!std::any_of(page.getCells(row).begin(), page.getCells(row).end(),
                     [](Cell x) { return x.hyperlink(); })) {
      row->set_hyperlink(false);
    }
  }
  // A cell with a style other than the default holds one reference to it. With equal ids the count
  // is already right, so neither this release nor the use below runs.
  if (old.style_id() != s.cursor.style_id && old.style_id() != style::default_id) {
    page.styles.release(page.base(), old.style_id());
  }
  Cell v = Cell::init(c);
  v.set_style_id(s.cursor.style_id);
  v.set_wide(wide);
  v.set_protected(s.cursor.protected_);
  v.set_semantic_content(s.cursor.semantic_content);
  v.set_hyperlink(linking && cell->hyperlink());
  *cell = v;
  if (old.style_id() != s.cursor.style_id && s.cursor.style_id != style::default_id) {
    page.styles.use(page.base(), s.cursor.style_id);
    row->set_styled(true);
  }
  // The flag is set here but not by the bulk writers, which is why they stop at this code point
  // and leave it to print.
  if (c == page::kitty_placeholder) row->set_kitty_virtual_placeholder(true);
  if (linking) {
    if (auto r = s.cursorSetHyperlink(); !r) {
      kLog.warn("error reallocating for more hyperlink space, ignoring hyperlink err=",
                log::ErrorDot{r.error()});
      // Growth may have replaced the page; drop whatever link the cell still had.
      Page& now = s.cursorPage();
      if (now.lookupHyperlink(s.cursor.page_cell)) {
        // The flag is raised so that it matches the entry the lookup found when clearHyperlink
        // runs; afterwards it is lowered whether or not there was an entry.
        s.cursor.page_cell->set_hyperlink(true);
        now.clearHyperlink(s.cursor.page_cell);
      }
      s.cursor.page_cell->set_hyperlink(false);
    }
  }
}

// Writes the cursor's cell after clearing the half of a wide character that would be left alone:
// the tail to the right of an old head, or the head to the left of an old tail. When the cell
// keeps its width kind, as with a tail written over a tail, nothing next to it is touched.
void Terminal::writeCell(uint32_t c, Wide wide) {
  Screen& s = screen();
  const Wide old = s.cursor.page_cell->wide();
  if (old != wide) {
    Page& page = s.cursorPage();
    std::span<Cell> cells = page.getCells(s.cursor.page_row);
    if (old == Wide::wide && s.cursor.x < cols - 1) {
      s.clearCells(page, *s.cursor.page_row, &cells[s.cursor.x + 1], 1);
      spacerHeadRepair();
    } else if (old == Wide::spacer_tail && s.cursor.x > 0) {
      s.clearCells(page, *s.cursor.page_row, &cells[s.cursor.x - 1], 1);
      spacerHeadRepair();
    }
  }
  writeCellValue(c, wide);
}

// right_limit is exclusive. At limit 80 a character written in column 79 leaves the cursor there
// with the wrap pending, so filling the last row does not scroll until another character follows.
void Terminal::advanceAfterWrite(uint16_t right_limit) {
  Screen& s = screen();
  if (s.cursor.x == right_limit - 1) {
    s.cursor.pending_wrap = true;
  } else {
    s.cursorRight(1);
  }
}

Result<void> Terminal::printNarrow(uint32_t c, charsets::Charset set) {
  Screen& s = screen();
  s.cursorMarkDirty();
  // The table is indexed by the code point itself, so values above 255 have to pass untranslated.
  if (c <= 255) {
    if (const charsets::Table* t = charsets::table(set)) c = (*t)[c];
  }
  Page& page = s.cursorPage();
  std::span<Cell> cells = page.getCells(s.cursor.page_row);
  // The new cell is narrow, so overwriting either half of a wide character orphans the other half.
  // It is cleared here, as writeCellValue changes the cursor's cell alone.
  switch (s.cursor.page_cell->wide()) {
    case Wide::wide:
      if (s.cursor.x < cols - 1) {
        s.clearCells(page, *s.cursor.page_row, &cells[s.cursor.x + 1], 1);
      }
      spacerHeadRepair();
      break;
    case Wide::spacer_tail:
      if (s.cursor.x > 0) s.clearCells(page, *s.cursor.page_row, &cells[s.cursor.x - 1], 1);
      spacerHeadRepair();
      break;
    default:
      break;
  }
  writeCellValue(c, Wide::narrow);
  advanceAfterWrite(rightLimit());
  return {};
}

Result<void> Terminal::printWide(uint32_t c) {
  Screen& s = screen();
  uint16_t right_limit = rightLimit();
  // One column is left in a region of two or more: a wide character cannot start here, so the
  // column is blanked and the character goes to the next row.
  if (right_limit - scrolling_region.left >= 2 && s.cursor.x == right_limit - 1) {
    // With wraparound off there is no next row to go to, and the character is dropped.
    if (!modes.get(Mode::wraparound)) return {};
    // spacer_head says that a wide character moved to the next row, which holds at the screen's
    // last column only. At an inner right margin the cell becomes a plain narrow blank.
    if (right_limit == cols) {
      s.cursor.page_row->set_wrap(true);
      writeCell(0, Wide::spacer_head);
    } else {
      writeCell(0, Wide::narrow);
    }
    BRIVANT_TRY(printWrapGeneral());
    // The wrap leaves the cursor at the left margin: from right of a one-column region that is
    // inside it, where the limit taken before the wrap would put the character across the
    // region's right margin.
    right_limit = rightLimit();
  }
  if (right_limit - scrolling_region.left < 2) {
    // A region one column wide takes an empty cell.
    s.cursorMarkDirty();
    writeCell(0, Wide::narrow);
    advanceAfterWrite(right_limit);
    return {};
  }
  s.cursorMarkDirty();
  // An old head under the cursor needs no repair, since its tail turns into the new tail below. An
  // old tail does: its head is one column to the left and would stay behind.
  if (s.cursor.page_cell->wide() == Wide::spacer_tail && s.cursor.x > 0) {
    Page& page = s.cursorPage();
    s.clearCells(page, *s.cursor.page_row, s.cursor.page_cell - 1, 1);
    spacerHeadRepair();
  }
  writeCellValue(c, Wide::wide);
  s.cursorRight(1);
  // writeCell rather than writeCellValue, because this cell may be the head of another wide
  // character, whose tail one column further right then has to be cleared.
  writeCell(0, Wide::spacer_tail);
  advanceAfterWrite(rightLimit());
  return {};
}

Result<void> Terminal::printWrapGeneral() {
  Screen& s = screen();
  // Only a wrap at the screen's last column joins two rows into one logical line; a wrap at an
  // inner right margin leaves the row marks alone. This is read before the index, which clears the
  // pending wrap and changes the row.
  const bool soft = s.cursor.x == cols - 1;
  if (soft) s.cursor.page_row->set_wrap(true);
  // indexGeneral turns the content to output when semantic_ends_at_newline is set. A wrap is no
  // newline, so both values are kept and put back after it.
  const auto content = s.cursor.semantic_content;
  const bool ends = s.cursor.semantic_ends_at_newline;
  BRIVANT_TRY(indexGeneral());
  s.cursorHorizontalAbsolute(scrolling_region.left);
  s.cursor.semantic_content = content;
  s.cursor.semantic_ends_at_newline = ends;
  if (content == page::SemanticContent::prompt) {
    s.cursorSetPromptKind(page::RowPromptKind::prompt_continuation);
  }
  // page_row is read again after the index: wrap was set on the row left, and the continuation
  // mark goes on the row reached.
  if (soft) s.cursor.page_row->set_wrap_continuation(true);
  return {};
}

// Prints one code point the general way. It may join the cluster before the cursor, attach to a
// cell as a zero-width mark, or take cells of its own. Joining is decided before a pending wrap is
// carried out, so that a mark following a full row still reaches the last cell of that row.
Result<void> Terminal::print(uint32_t c) {
  if (status_display != 0) return {};
  Screen& s = screen();
  // A single shift picks the character set for this one code point and is used up by it, even if
  // the code point then joins a cluster or is dropped.
  const charsets::Charset set =
      s.charset.single_shift ? s.charset.get(*s.charset.single_shift) : s.charset.get(s.charset.gl);
  s.charset.single_shift.reset();
  const uint16_t right_limit = rightLimit();
  const bool wraparound = modes.get(Mode::wraparound);

  uint8_t width = 1;
  // Code points up to 255 skip the property lookup: they count as one cell wide and do not join a
  // cluster.
  if (c > 255) {
    const auto props = unicode::props::get(c);
    if (s.cursor.x != 0 && modes.get(Mode::grapheme_cluster)) {
      // Cluster joining.
      unsigned offset;
      // offset is the distance back to the previous character: 0 while a wrap is pending, as the
      // cursor still stands on it, otherwise 1. With wraparound off a character at the right limit
      // also keeps the cursor on it, so text under the cursor there means 0. x is above 0 here, so
      // x - offset does not go below 0.
      if (wraparound) {
        offset = s.cursor.pending_wrap ? 0 : 1;
      } else if (s.cursor.x == right_limit - 1) {
        offset = s.cursor.page_cell->hasText() ? 0 : 1;
      } else {
        offset = 1;
      }
      Page& page = s.cursorPage();
      std::span<Cell> cells = page.getCells(s.cursor.page_row);
      size_t ccol = s.cursor.x - offset;
      // The text of a wide character is in its head. With the cursor at 6 after one in columns 4
      // and 5, ccol goes from 5 to 4 and offset becomes 2.
      if (cells[ccol].wide() == Wide::spacer_tail && ccol > 0) {
        offset++;
        ccol--;
      }
      if (cells[ccol].hasText()) {
        uint32_t cluster[1 + page::kMaxGraphemeCodepoints];
        size_t len = 0;
        cluster[len++] = cells[ccol].codepoint();
        if (auto extra = page.lookupGrapheme(&cells[ccol])) {
          for (uint32_t e : *extra) {
            if (len < std::size(cluster)) cluster[len++] = e;
          }
        }
        // Whether c joins can depend on more than the last pair, as with flags made of two
        // regional indicators. The cluster so far is run through graphemeBreak first to build up
        // the state for the question below.
        uint8_t state = 0;
        for (size_t i = 0; i + 1 < len; i++) {
          (void)unicode::grapheme::graphemeBreak(cluster[i], cluster[i + 1], &state);
        }
        if (!unicode::grapheme::graphemeBreak(cluster[len - 1], c, &state)) {
          // c joins the cluster.
          if ((c == 0xFE0E || c == 0xFE0F) &&
              !unicode::props::get(cluster[len - 1]).emojiVariationBase()) {
            // The variation selector belongs to the cluster but has no effect on this base, so it
            // is dropped and the cell stays as it was.
            return {};
          }
          // U+FE0E asks for text presentation. A wide base shrinks to one cell, its tail becomes a
          // narrow cell, and the cursor moves to just after the base: with the base in column 4,
          // from 6 to 5. At the right limit it stays on the last usable column.
          if (c == 0xFE0E) {
            Cell& cc = cells[ccol];
            if (cc.wide() == Wide::wide) {
              cc.set_wide(Wide::narrow);
              if (ccol < static_cast<size_t>(cols - 1)) cells[ccol + 1].set_wide(Wide::narrow);
            }
            s.cursor.pending_wrap = false;
            s.cursorHorizontalAbsolute(
                static_cast<uint16_t>(std::min<size_t>(ccol + 1, right_limit - 1)));
          } else if ((c == 0xFE0F || (props.width() >= 1 && !props.zeroWidthInCluster())) &&
                     cells[ccol].wide() != Wide::wide) {
            // Widening.
            s.cursorLeft(static_cast<uint16_t>(offset));
            // The cursor is back on the base cell. In the last usable column there is no room for
            // a tail, so the whole cluster moves to the next row. It is written there from the
            // local copy, because blanking the old cell clears its grapheme data.
            if (s.cursor.x == right_limit - 1) {
              // Without wraparound the cluster cannot move to another row: c is dropped and the
              // base stays narrow.
              if (!wraparound) return {};
              if (right_limit == cols) s.cursor.page_row->set_wrap(true);
              const uint32_t base = cluster[0];
              const size_t extras = std::min<size_t>(len - 1, page::kMaxGraphemeCodepoints);
              uint32_t kept[page::kMaxGraphemeCodepoints];
              std::copy(cluster + 1, cluster + 1 + extras, kept);
              writeCell(0, right_limit == cols ? Wide::spacer_head : Wide::narrow);
              BRIVANT_TRY(printWrapGeneral());
              const uint16_t new_limit = rightLimit();
              if (new_limit - s.cursor.x < 2) {
                // The row it wrapped to has no room for two cells (a one-column region): the
                // cluster stays narrow there.
                writeCell(base, Wide::narrow);
                BRIVANT_TRY(
                    s.setGraphemes(s.cursor.page_cell, std::span<const uint32_t>(kept, extras)));
                ccol = s.cursor.x;
                s.cursorMarkDirty();
                BRIVANT_TRY(s.appendGrapheme(s.cursor.page_cell, c));
                advanceAfterWrite(new_limit);
                return {};
              }
              writeCell(base, Wide::wide);
              BRIVANT_TRY(
                  s.setGraphemes(s.cursor.page_cell, std::span<const uint32_t>(kept, extras)));
            } else {
              s.cursor.page_cell->set_wide(Wide::wide);
            }
            ccol = s.cursor.x;
            s.cursorRight(1);
            writeCell(0, Wide::spacer_tail);
            if (s.cursor.x == rightLimit() - 1) {
              s.cursor.pending_wrap = true;
            } else {
              // A pending wrap left from before the join no longer applies here.
              s.cursor.pending_wrap = false;
              s.cursorRight(1);
            }
          }
          s.cursorMarkDirty();
          // Looked up again, because widening may have wrapped the cursor to another row or page,
          // while cells still refers to the row it started in. ccol was set anew for the same
          // reason.
          Page& now = s.cursorPage();
          return s.appendGrapheme(&now.getCells(s.cursor.page_row)[ccol], c);
        }
      }
    }
    width = props.width();
    if (width == 0) {
      // Zero-width codepoints that did not join.
      if (modes.get(Mode::grapheme_cluster)) return {};
      // As for joining: with wraparound off, a character printed at the right limit leaves the
      // cursor on it, so a mark there belongs to the cursor cell.
      unsigned offset = (wraparound && s.cursor.pending_wrap) ? 0 : 1;
      if (!wraparound && s.cursor.x == right_limit - 1 && s.cursor.page_cell->hasText()) {
        offset = 0;
      }
      // In column 0 there is no cell to the left, and x - 1 would wrap to a huge index.
      if (s.cursor.x == 0 && offset == 1) {
        kLog.warn("zero-width character with no prior character, ignoring");
        return {};
      }
      Page& page = s.cursorPage();
      std::span<Cell> cells = page.getCells(s.cursor.page_row);
      size_t col = s.cursor.x - offset;
      if (cells[col].wide() == Wide::spacer_tail && col > 0) col--;
      if (!cells[col].hasText()) {
        kLog.warn("zero-width character with no prior character, ignoring");
        return {};
      }
      // Outside cluster mode a variation selector is stored only after an extended pictographic
      // base; behind other text it is dropped.
      if ((c == 0xFE0E || c == 0xFE0F) &&
          unicode::props::get(cells[col].codepoint()).boundaryClass() !=
              unicode::props::BoundaryClass::extended_pictographic) {
        return {};
      }
      s.cursorMarkDirty();
      return s.appendGrapheme(&cells[col], c);
    }
    // Held to two cells, the most that a head and its tail can cover.
    if (width > 2) width = 2;
  }

  // Code points that joined or attached have returned by now, so this is the last one to ask for a
  // cell of its own, as it was before any character set translation.
  previous_char = c;
  if (s.cursor.pending_wrap) {
    if (wraparound) {
      BRIVANT_TRY(printWrapGeneral());
    } else {
      // The cursor still stands on the last usable column, so a narrow character replaces the one
      // there.
      s.cursor.pending_wrap = false;
    }
  }
  // Comes after the wrap, so that the blanks open in the row that takes the character. Nothing
  // needs to move when the character reaches the last column: with 80 columns and x 79, 79 + 1 is
  // not below 80.
  if (modes.get(Mode::insert) && s.cursor.x + width < cols) insertBlanks(width);
  return width == 1 ? printNarrow(c, set) : printWide(c);
}

// ---------------------------------------------------------------------------------------------
// Bulk printing

namespace {

// The bits under kSimpleMask of a narrow cell that holds just a code point, no link, and this
// style. Such a cell can be overwritten in the same style without touching a reference count or a
// map.
uint64_t simplePattern(style::Id id) {
  Cell c;
  c.set_style_id(id);
  return c.bits;
}

// Starts from an empty state and so judges the pair alone. That is not enough when a belongs to a
// longer cluster, which the caller has to rule out first.
bool breaksFrom(uint32_t a, uint32_t b) {
  uint8_t state = 0;
  return unicode::grapheme::graphemeBreak(a, b, &state);
}

inline const uint64_t* plainWideBits() {
  static const uint64_t* const bits = unicode::plain_wide::bitmap();
  return bits;
}

}  // namespace

// Does for a run of cells what advanceAfterWrite does for one. From x 70 with limit 80, 9 cells
// move the cursor to 79 with no wrap pending; 10 cells also end at 79, but with the wrap pending.
inline void Terminal::advanceAfterRun(size_t cells, uint16_t right_limit, uint32_t last) {
  Screen& s = screen();
  s.cursor.page_row->set_dirty(true);
  if (s.cursor.style_id != style::default_id) s.cursor.page_row->set_styled(true);
  previous_char = last;
  if (s.cursor.x + cells >= right_limit) {
    s.cursorRight(static_cast<uint16_t>(right_limit - 1 - s.cursor.x));
    s.cursor.pending_wrap = true;
  } else {
    s.cursorRight(static_cast<uint16_t>(cells));
  }
}

// Writes code points for as long as the cells under them are plain and in the pen's style,
// wrapping between rows. The count returned may fall short or be 0; the caller goes on from there
// by another path.
inline Result<size_t> Terminal::printPlainNarrow(std::span<const uint32_t> cps) {
  Screen& s = screen();
  size_t consumed = 0;
  while (consumed < cps.size()) {
    if (s.cursor.pending_wrap) {
      // Whatever is not such a code point may join the cell before the wrap.
      if (cps[consumed] - 16 > 255 - 16) break;
      BRIVANT_TRY(printWrap());
    }
    const uint16_t right_limit = rightLimit();
    const size_t part = std::min<size_t>(right_limit - s.cursor.x, cps.size() - consumed);
    const style::Id sid = s.cursor.style_id;
    Cell value;
    value.set_style_id(sid);
    value.set_protected(s.cursor.protected_);
    value.set_semantic_content(s.cursor.semantic_content);
    const simd::cell_fill::Fill fill{value.bits, kSimpleMask, simplePattern(sid)};
    const size_t written =
        simd::cell_fill::narrow(cps.data() + consumed, &s.cursor.page_cell->bits, part, fill);
    if (written == 0) break;
    advanceAfterRun(written, right_limit, cps[consumed + written - 1]);
    consumed += written;
    // The fill stopped before the end of the row or text, at a code point or cell it does not
    // take. Another turn would stop at the same place.
    if (written < part) break;
  }
  return consumed;
}

// Prints a run of one-cell code points in two steps: first the run is measured from the text
// alone, then it is written row by row. The run starts at 1 without a look at cps[0], so the
// caller must have tested that one. A result of 0 means that the first cell needs print.
Result<size_t> Terminal::printSliceFill(std::span<const uint32_t> cps, bool cluster,
                                        bool non_ascii) {
  Screen& s = screen();
  const charsets::Table* table = charsets::table(s.charset.get(s.charset.gl));
  if (table == nullptr) {
    // Any progress is returned at once, and the caller then tests the next code point before it
    // comes back here.
    if (const size_t n = BRIVANT_TRY(printPlainNarrow(cps))) return n;
  }
  // The run.
  // Each codepoint's properties are read once; the class of the one before is carried along
  // for the break check (looked up only when a codepoint above 255 needs it).
  size_t run = 1;
  bool prev_class_known = false;
  unicode::props::BoundaryClass prev_class{};
  while (run < cps.size()) {
    // Eight, then four codepoints in 16-255 at a time: the common case, tested without
    // branching on each (the largest distance above 16, by value, so that it stays in
    // registers).
    const auto farthest = [&](size_t k) {
      const uint32_t* q = cps.data() + run;
      uint32_t far = 0;
      for (size_t j = 0; j < k; j++) {
        // The unsigned subtraction tests both ends at once: 5 - 16 wraps to a huge value and 300 -
        // 16 is 284, and both are above 255 - 16 = 239.
        const uint32_t d = q[j] - 16;
        far = d > far ? d : far;
      }
      return far;
    };
    while (run + 8 <= cps.size() && farthest(8) <= 255 - 16) {
      run += 8;
      prev_class_known = false;
    }
    while (run + 4 <= cps.size() && farthest(4) <= 255 - 16) {
      run += 4;
      prev_class_known = false;
    }
    if (run == cps.size()) break;
    const uint32_t c = cps[run];
    if (c >= 16 && c <= 255) {
      run++;
      prev_class_known = false;
      continue;
    }
    // A value up to 255 that gets this far is below 16. It ends the run, as does the placeholder,
    // for which writeCellValue also marks the row.
    if (!non_ascii || c <= 255 || c == page::kitty_placeholder) break;
    const unicode::props::Properties p = unicode::props::get(c);
    if (p.width() != 1) break;
    if (cluster) {
      if (!prev_class_known) prev_class = unicode::props::get(cps[run - 1]).boundaryClass();
      // In cluster mode the run ends before a code point that would join the one ahead of it,
      // since the writing step below gives each code point its own cell.
      if (!unicode::grapheme::breaksAfterSingle(prev_class, p.boundaryClass())) break;
      prev_class = p.boundaryClass();
      prev_class_known = true;
    }
    run++;
  }

  size_t consumed = 0;
  while (consumed < run) {
    // Everything in the run is known to take a cell of its own, so nothing in it can still belong
    // to the cell before the wrap.
    if (s.cursor.pending_wrap) BRIVANT_TRY(printWrap());
    const uint16_t right_limit = rightLimit();
    const size_t part = std::min<size_t>(right_limit - s.cursor.x, run - consumed);
    Page& page = s.cursorPage();
    uint8_t* base = page.base();
    Cell* cells = s.cursor.page_cell;
    const style::Id sid = s.cursor.style_id;
    const uint64_t simple = simplePattern(sid);
    Cell value;
    value.set_style_id(sid);
    value.set_protected(s.cursor.protected_);
    value.set_semantic_content(s.cursor.semantic_content);
    const auto valueFor = [&](uint32_t c) {
      if (table != nullptr && c <= 255) c = (*table)[c];
      Cell v = value;
      v.set_codepoint(c);
      return v;
    };

    size_t written = 0;
    if (table == nullptr) {
      // Over cells that hold nothing to release: the value with each codepoint in place.
      const uint64_t v = value.bits;
      const uint32_t* in = cps.data() + consumed;
      // A cell keeps its code point in 21 bits starting at bit 2, so 0x41 goes in as 0x104. Those
      // bits are 0 in value, which is why an OR is enough; the mask keeps a larger number out of
      // the fields above.
      const auto at = [&](size_t k) { return v | (uint64_t{in[k] & 0x1FFFFF} << 2); };
      while (written + 4 <= part) {
        Cell* c4 = cells + written;
        // Joined with & and not &&, so that the four tests are evaluated together without a branch
        // between them.
        const bool all_simple =
            ((c4[0].bits & kSimpleMask) == simple) & ((c4[1].bits & kSimpleMask) == simple) &
            ((c4[2].bits & kSimpleMask) == simple) & ((c4[3].bits & kSimpleMask) == simple);
        if (!all_simple) break;
        c4[0].bits = at(written);
        c4[1].bits = at(written + 1);
        c4[2].bits = at(written + 2);
        c4[3].bits = at(written + 3);
        written += 4;
      }
    }
    while (written < part) {
      Cell& cell = cells[written];
      if ((cell.bits & kSimpleMask) == simple) {
        cell = valueFor(cps[consumed + written]);
        written++;
        continue;
      }
      // These cells need map entries removed or the other half of a wide character cleared. The
      // run ends here and the caller passes the rest on, in the end to print.
      if (cell.hasGrapheme() || cell.wide() != Wide::narrow || cell.hyperlink()) break;
      if (cell.content_tag() == ContentTag::codepoint) {
        // A run of cells equal to this one under the mask: one reference change for all.
        const uint64_t pattern = cell.bits & kSimpleMask;
        const style::Id old = cell.style_id();
        size_t n = 0;
        while (written + n < part && (cells[written + n].bits & kSimpleMask) == pattern) n++;
        if (old != style::default_id) {
          for (size_t i = 0; i < n; i++) page.styles.release(base, old);
        }
        // One reference for each of the n cells, to match the single references that later
        // overwrites give up cell by cell.
        if (sid != style::default_id) page.styles.useMultiple(base, sid, n);
        for (size_t i = 0; i < n; i++) cells[written + i] = valueFor(cps[consumed + written + i]);
        written += n;
        continue;
      }
      // A background-colour cell.
      if (cell.style_id() != style::default_id) page.styles.release(base, cell.style_id());
      if (sid != style::default_id) page.styles.use(base, sid);
      cell = valueFor(cps[consumed + written]);
      written++;
    }
    if (written > 0) advanceAfterRun(written, right_limit, cps[consumed + written - 1]);
    consumed += written;
    // A break in the loop above left part of the row unwritten, so going round again would meet
    // the same cell.
    if (written < part) break;
  }
  return consumed;
}

Result<size_t> Terminal::printSliceWide(std::span<const uint32_t> cps, bool cluster) {
  Screen& s = screen();
  // Two plain wide code points in a row need no width or break test: after one, the run goes on
  // for as long as the plain-wide bitmap says so (ideographs, all plain wide, without even that).
  // Any other code point takes its record and the break test against the one before.
  const uint64_t* const plain_bits = plainWideBits();
  // The common text first: plain wide code points onto plain cells, found and written in one
  // pass, row by row.
  size_t plain = 0;
  while (plain < cps.size()) {
    if (s.cursor.pending_wrap) {
      // Only a code point known to break from the one before may be taken past the wrap.
      if (!unicode::plain_wide::test(plain_bits, cps[plain])) break;
      BRIVANT_TRY(printWrap());
    }
    const uint16_t right_limit = rightLimit();
    // A region too narrow for a wide character is the general path's.
    if (right_limit - scrolling_region.left < 2) break;
    // Counts whole characters, two cells each. From x 75 with limit 80 it is 2, which leaves
    // column 79 empty-handed; the next turn gets 0 pairs there, stops, and the general run handles
    // the odd column.
    const size_t pairs = std::min<size_t>((right_limit - s.cursor.x) / 2, cps.size() - plain);
    const style::Id sid = s.cursor.style_id;
    Cell head;
    head.set_style_id(sid);
    head.set_protected(s.cursor.protected_);
    head.set_semantic_content(s.cursor.semantic_content);
    Cell tail = head;
    head.set_wide(Wide::wide);
    tail.set_wide(Wide::spacer_tail);
    const simd::cell_fill::Fill fill{head.bits, kSimpleMask, simplePattern(sid)};
    const size_t done =
        simd::cell_fill::wideRun(cps.data() + plain, &s.cursor.page_cell->bits, pairs, fill,
                                 tail.bits, plain_bits, unicode::plain_wide::kLimit);
    if (done == 0) break;
    advanceAfterRun(2 * done, right_limit, cps[plain + done - 1]);
    plain += done;
    if (done < pairs) break;
  }
  // What is left is the general run: from a code point the caller has tested, or one of the
  // bitmap after the last written (a row end, an old cell to release); anything else goes back to
  // the caller for its tests.
  if (plain == cps.size() || (plain > 0 && !unicode::plain_wide::test(plain_bits, cps[plain]))) {
    return plain;
  }
  return plain + BRIVANT_TRY(printSliceWideRun(cps.subspan(plain), cluster));
}

// Prints a run of two-cell code points, measured first and then written, with cps[0] taken as
// tested by the caller. prev_plain remembers whether the code point before was plain wide, which
// allows bitmapRun to skip ahead without a property lookup for each one.
Result<size_t> Terminal::printSliceWideRun(std::span<const uint32_t> cps, bool cluster) {
  Screen& s = screen();
  const uint64_t* const plain_bits = plainWideBits();
  static const uint64_t plain_records = unicode::plain_wide::records();
  const auto& props = unicode::props::table;
  size_t run = 1;
  bool prev_plain = ((plain_records >> props.index(cps[0])) & 1) != 0;
  while (run < cps.size()) {
    if (prev_plain) {
      run += simd::cell_fill::bitmapRun(cps.data() + run, cps.size() - run, plain_bits,
                                        unicode::plain_wide::kLimit);
      if (run == cps.size()) break;
    }
    const uint32_t c = cps[run];
    if (c <= 255 || c == page::kitty_placeholder) break;
    const uint16_t r = props.index(c);
    const unicode::props::Properties p = props.stage3[r];
    if (p.width() != 2) break;
    if (cluster && !unicode::grapheme::breaksAfterSingle(props.get(cps[run - 1]).boundaryClass(),
                                                         p.boundaryClass())) {
      break;
    }
    prev_plain = ((plain_records >> r) & 1) != 0;
    run++;
  }

  size_t consumed = 0;
  while (consumed < run) {
    if (s.cursor.pending_wrap) BRIVANT_TRY(printWrap());
    const uint16_t right_limit = rightLimit();
    // A one-column region cannot hold a head and a tail; printWide deals with it by writing an
    // empty cell.
    if (right_limit - scrolling_region.left < 2) return consumed;
    const style::Id sid = s.cursor.style_id;
    const uint64_t simple = simplePattern(sid);
    // One column is left, too little for a wide character. It is blanked as printWide does, as a
    // spacer_head at the screen's last column, and the loop goes on in the next row. If the old
    // cell has something to release, the code point goes back to the caller instead.
    if (s.cursor.x == right_limit - 1) {
      if ((s.cursor.page_cell->bits & kSimpleMask) != simple) return consumed;
      Cell head;
      head.set_style_id(sid);
      head.set_protected(s.cursor.protected_);
      head.set_semantic_content(s.cursor.semantic_content);
      if (right_limit == cols) {
        head.set_wide(Wide::spacer_head);
        s.cursor.page_row->set_wrap(true);
      }
      *s.cursor.page_cell = head;
      s.cursor.page_row->set_dirty(true);
      if (sid != style::default_id) s.cursor.page_row->set_styled(true);
      BRIVANT_TRY(printWrap());
      continue;
    }

    Page& page = s.cursorPage();
    uint8_t* base = page.base();
    Cell* cells = s.cursor.page_cell;
    const size_t pairs = std::min<size_t>((right_limit - s.cursor.x) / 2, run - consumed);
    Cell value;
    value.set_style_id(sid);
    value.set_protected(s.cursor.protected_);
    value.set_semantic_content(s.cursor.semantic_content);
    size_t done = 0;
    {
      // Over cells that hold nothing to release.
      Cell head = value, tail = value;
      head.set_wide(Wide::wide);
      tail.set_wide(Wide::spacer_tail);
      const simd::cell_fill::Fill fill{head.bits, kSimpleMask, simple};
      done = simd::cell_fill::wide(cps.data() + consumed, &cells->bits, pairs, fill, tail.bits);
    }
    while (done < pairs) {
      Cell& a = cells[2 * done];
      Cell& b = cells[2 * done + 1];
      const bool a_simple = (a.bits & kSimpleMask) == simple;
      const bool b_simple = (b.bits & kSimpleMask) == simple;
      if (!a_simple || !b_simple) {
        const auto writable = [](const Cell& c) {
          return !c.hasGrapheme() && c.wide() == Wide::narrow && !c.hyperlink();
        };
        // Both cells are checked before either is changed. Stopping between the two would leave a
        // cell whose style reference is gone while its bits still name the style.
        if (!writable(a) || !writable(b)) break;
        for (Cell* c : {&a, &b}) {
          if (c->style_id() != style::default_id) page.styles.release(base, c->style_id());
          if (sid != style::default_id) page.styles.use(base, sid);
        }
      }
      Cell h = value;
      h.set_codepoint(cps[consumed + done]);
      h.set_wide(Wide::wide);
      Cell t = value;
      t.set_wide(Wide::spacer_tail);
      a = h;
      b = t;
      done++;
    }
    if (done > 0) advanceAfterRun(2 * done, right_limit, cps[consumed + done - 1]);
    consumed += done;
    if (done < pairs || done == 0) break;
  }
  return consumed;
}

// Moves the style references for n cells that are about to be overwritten in style sid; the cells
// themselves are only read. With cells in styles 3, 5 and the default and sid 3, the reference to
// 5 is released and 3 gains two, while the first cell keeps the one it has.
void Terminal::restyleShort(Page& page, const Cell* cells, size_t n, style::Id sid) {
  uint8_t* base = page.base();
  size_t gained = 0;
  for (size_t i = 0; i < n; i++) {
    const style::Id old = cells[i].style_id();
    if (old == sid) continue;
    gained++;
    if (old != style::default_id) page.styles.release(base, old);
  }
  if (sid != style::default_id && gained > 0) page.styles.useMultiple(base, sid, gained);
}

// The cases that the bulk writers do not check for themselves: output switched off, cells to shift
// for insert mode, no wrapping, a character set for one code point, or a link to attach to the
// cells.
bool Terminal::printsOneByOne() const {
  const Screen& s = *screens.active;
  return status_display != 0 || modes.get(Mode::insert) || !modes.get(Mode::wraparound) ||
         s.charset.single_shift || s.cursor.hyperlink_id != 0;
}

// Each turn offers the rest of the text to the bulk writer that suits its first code point and
// moves on by the count it took. A count of 0 sends that single code point to print, so the loop
// advances on every turn.
Result<void> Terminal::printSlice(std::span<const uint32_t> cps) {
  Screen& s = screen();
  if (printsOneByOne()) {
    for (uint32_t c : cps) BRIVANT_TRY(print(c));
    return {};
  }
  if (!cps.empty() && printShortAscii(cps)) return {};
  const bool cluster = modes.get(Mode::grapheme_cluster);
  const charsets::Charset set = s.charset.get(s.charset.gl);
  const bool translating =
      set == charsets::Charset::british || set == charsets::Charset::dec_special;
  // print tests for joining whenever x is not 0. After a wrap to a left margin above 0, that test
  // sees a cell outside the region, which the bulk runs do not look at, so in cluster mode they
  // are kept to regions starting at column 0.
  const bool non_ascii = !translating && (!cluster || scrolling_region.left == 0);

  size_t i = 0;
  while (i < cps.size()) {
    const uint32_t c = cps[i];
    size_t n = 0;
    if (c < 16) {
      n = 0;
    } else if (c <= 255) {
      // printSliceFill's first step, taken here for the common text.
      if (!translating) n = BRIVANT_TRY(printPlainNarrow(cps.subspan(i)));
      if (n == 0) n = BRIVANT_TRY(printSliceFill(cps.subspan(i), cluster, non_ascii));
    } else if (non_ascii && c != page::kitty_placeholder) {
      bool joins = false;
      if (cluster) {
        // joins may be true without need: it only sends the code point to print, which decides for
        // itself. With a wrap pending, the cell to test is the one under the cursor, so print gets
        // it.
        if (s.cursor.pending_wrap) {
          joins = true;
        } else if (s.cursor.x > 0) {
          Page& page = s.cursorPage();
          std::span<Cell> cells = page.getCells(s.cursor.page_row);
          size_t col = s.cursor.x - 1;
          if (cells[col].wide() == Wide::spacer_tail && col > 0) col--;
          const Cell& prev = cells[col];
          // A cell with extra code points needs the state of its whole cluster, which breaksFrom
          // does not have; it is treated as joining and left to print.
          joins = prev.hasText() && (prev.hasGrapheme() || !breaksFrom(prev.codepoint(), c));
        }
      }
      if (!joins) {
        const uint8_t w =
            unicode::plain_wide::test(plainWideBits(), c) ? 2 : unicode::props::get(c).width();
        if (w == 1) {
          n = BRIVANT_TRY(printSliceFill(cps.subspan(i), cluster, true));
        } else if (w == 2) {
          n = BRIVANT_TRY(printSliceWide(cps.subspan(i), cluster));
        }
      }
    }
    if (n == 0) {
      BRIVANT_TRY(print(c));
      n = 1;
    }
    i += n;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Line insertion, deletion and scrolling

Screen::ImageStorage::ScrollMargins Terminal::kittyScrollMarginsBegin(int64_t delta,
                                                                      bool region_only) {
  Screen& s = screen();
  // Without placements an empty ScrollMargins is returned. Callers that take one move the rows
  // next and then call end on it, whether or not it holds anything.
  if (s.image_storage.placementCount() == 0) return {};
  return s.image_storage.scrollMarginsBegin(
      alloc, s.page_list, kitty::graphics_storage::metricsOf(*this), scrolling_region, delta,
      region_only, s.scrollback_disabled);
}

// y must be a row of the active area: the result of down is dereferenced without a test.
PageList::Pin Terminal::activeRow(uint16_t y) {
  Screen& s = screen();
  return *s.page_list.getTopLeft(PointTag::active).down(y);
}

// Moves the cursor down a row, or scrolls when it stands on the region's bottom row between the
// side margins. An error from scrolling is held back until the prompt state has been updated too.
Result<void> Terminal::indexGeneral() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  const ScrollingRegion r = scrolling_region;
  Result<void> result;
  // Away from the bottom row, or outside the side margins, the cursor just moves down. On the
  // screen's last row it then stays where it is and nothing scrolls.
  if (s.cursor.y != r.bottom || s.cursor.x < r.left || s.cursor.x > r.right) {
    if (s.cursor.y < rows - 1) s.cursorDown(1);
  } else {
    s.image_storage.dirty++;
    const bool full_width = r.left == 0 && r.right >= cols - 1;
    // Inside side margins the cells are moved by scrollUp. A full-width region from row 0 sends
    // its top row out above; other regions scroll their rows in place. A region made of row 0
    // alone takes the first of these even without scrollback, since bottom - top would be 0 for
    // the other.
    if (!full_width) {
      result = scrollUp(1);
    } else if (r.top == 0 && (!s.scrollback_disabled || r.bottom == 0)) {
      if (s.image_storage.placementCount() == 0) {
        // No image to keep in place: the common line feed.
        result = s.cursorScrollAbove();
      } else {
        auto margins = kittyScrollMarginsBegin(-1, false);
        result = s.cursorScrollAbove();
        margins.end(s.page_list);
      }
    } else {
      auto margins = kittyScrollMarginsBegin(-1, true);
      result = s.cursorScrollRegionUp(r.bottom - r.top);
      margins.end(s.page_list);
    }
  }
  // Leaving the row ends the input if it was marked to end at a newline; otherwise the row reached
  // is marked as a continuation of the prompt.
  if (s.cursor.semantic_content != page::SemanticContent::output) {
    if (s.cursor.semantic_ends_at_newline) {
      s.cursor.semantic_content = page::SemanticContent::output;
      s.cursor.semantic_ends_at_newline = false;
    } else {
      s.cursorSetPromptKind(page::RowPromptKind::prompt_continuation);
    }
  }
  return result;
}

Result<void> Terminal::scrollUp(size_t n) {
  if (n == 0) return {};
  Screen& s = screen();
  // Both ways of scrolling below move the cursor and deleteLines clears its pending wrap, so all
  // three values are kept here and put back at the end.
  const uint16_t x = s.cursor.x, y = s.cursor.y;
  const bool pending = s.cursor.pending_wrap;
  const ScrollingRegion r = scrolling_region;
  Result<void> result;
  // No more than the region's height: n 50 in a region from row 2 to row 11 gives 10.
  const auto delta = static_cast<int64_t>(std::min<size_t>(n, r.bottom - r.top + 1u));
  Screen::ImageStorage::ScrollMargins margins;
  // A full-width region from row 0 scrolls like a line feed repeated on its bottom row. Without
  // scrollback this way is taken only if the region also reaches the last row. In the other cases
  // lines are deleted at the region's top.
  if (r.top == 0 && r.left == 0 && r.right == cols - 1 &&
      (!s.scrollback_disabled || r.bottom == rows - 1)) {
    margins = kittyScrollMarginsBegin(-delta, false);
    s.image_storage.dirty++;
    s.cursorAbsolute(0, r.bottom);
    const size_t times = std::min<size_t>(n, r.bottom + 1);
    for (size_t i = 0; i < times; i++) {
      result = s.cursorScrollAbove();
      // Rows scrolled before the failure stay scrolled; the margins are still ended and the cursor
      // is still put back before the error is returned.
      if (!result) break;
    }
  } else {
    margins = kittyScrollMarginsBegin(-delta, true);
    s.cursorAbsolute(r.left, r.top);
    deleteLines(n);
  }
  margins.end(s.page_list);
  s.cursorAbsolute(x, y);
  s.cursor.pending_wrap = pending;
  return result;
}

void Terminal::scrollDown(size_t n) {
  if (n == 0) return;
  Screen& s = screen();
  const uint16_t x = s.cursor.x, y = s.cursor.y;
  const bool pending = s.cursor.pending_wrap;
  const auto delta = static_cast<int64_t>(
      std::min<size_t>(n, scrolling_region.bottom - scrolling_region.top + 1u));
  auto margins = kittyScrollMarginsBegin(delta, true);
  // insertLines starts at the cursor's row and does nothing when the cursor is outside the region,
  // so the cursor first goes to the region's top left corner.
  s.cursorAbsolute(scrolling_region.left, scrolling_region.top);
  insertLines(n);
  margins.end(s.page_list);
  s.cursorAbsolute(x, y);
  s.cursor.pending_wrap = pending;
}

// Gives each page from first to last a new stamp, both ends included. first must not come after
// last in the list, or the walk runs on to the list's end.
void Terminal::invalidateFullWidthRowRange(PageList::Node* first, PageList::Node* last) {
  Screen& s = screen();
  for (PageList::Node* n = first; n != nullptr; n = n->next) {
    Screen::restamp(s.page_list, n);
    if (n == last) break;
  }
}

void Terminal::rowWillBeShifted(page::Page& page, page::Row& row) {
  // Prepares a row for a move of the cells between the side margins: a wide character that
  // straddles a margin is broken up first, because one half would move and the other stay.
  std::span<Cell> cells = page.getCells(&row);
  const uint16_t left = scrolling_region.left, right = scrolling_region.right;
  // A spacer_head belongs with the wide character at the start of the next row. If the region
  // takes in the last column or reaches into columns 0 and 1, one of the two moves away, so the
  // spacer becomes a narrow cell.
  if (right == cols - 1 || left <= 1) {
    if (cells.back().wide() == Wide::spacer_head) cells.back().set_wide(Wide::narrow);
  }
  const auto splitWide = [&](size_t head) {
    Cell& h = cells[head];
    if (h.hasGrapheme()) {
      page.clearGrapheme(&h);
      if (!std::any_of(cells.begin(), cells.end(), [](Cell c) { return c.hasGrapheme(); })) {
        row.set_grapheme(false);
      }
    }
    // The emptied head keeps its style only: a blank cell outside the region is no link.
    if (h.hyperlink()) {
      page.clearHyperlink(&h);
      if (!std::any_of(cells.begin(), cells.end(), [](Cell c) { return c.hyperlink(); })) {
        row.set_hyperlink(false);
      }
    }
    // The blank takes over the head's style id and with it the reference the head held, so no
    // release or use is needed.
    const style::Id sid = h.style_id();
    Cell blank;
    blank.set_style_id(sid);
    blank.set_protected(h.protected_());
    blank.set_semantic_content(h.semantic_content());
    h = blank;
    if (head + 1 < cells.size()) cells[head + 1].set_wide(Wide::narrow);
  };
  // With left 5 and a wide character in columns 4 and 5, the head in 4 is blanked and 5 becomes
  // narrow. On the other side it is the head in column right whose tail lies outside.
  if (left > 0 && cells[left].wide() == Wide::spacer_tail) splitWide(left - 1);
  if (right < cells.size() && cells[right].wide() == Wide::wide) splitWide(right);
}

void Terminal::insertLines(size_t n) { shiftLines(n, /*down=*/true); }

void Terminal::deleteLines(size_t n) { shiftLines(n, /*down=*/false); }

// Insert (down) or delete (up) n lines at the cursor inside the scrolling region: rows move k
// places within [cursor row, bottom] and the k rows left behind are blanked.
void Terminal::shiftLines(size_t n, bool down) {
  Screen& s = screen();
  const ScrollingRegion r = scrolling_region;
  if (n == 0 || s.cursor.y < r.top || s.cursor.y > r.bottom || s.cursor.x < r.left ||
      s.cursor.x > r.right) {
    return;
  }
  s.image_storage.dirty++;
  const size_t rem = r.bottom - s.cursor.y + 1;
  // More lines than there are rows from the cursor to the bottom would make rem - k below wrap
  // around; with k equal to rem, every row is blanked and none is moved.
  const size_t k = std::min(n, rem);
  const bool full_width = r.left == 0 && r.right >= cols - 1;
  if (full_width) {
    invalidateFullWidthRowRange(activeRow(s.cursor.y).node, activeRow(r.bottom).node);
  }
  // Rows are filled in an order that reads each source before it is overwritten: from the bottom
  // when moving down, from the cursor's row when moving up. With the cursor on row 3, bottom 10
  // and k 3, moving down fills 10 from 7 through to 6 from 3, then blanks 5, 4 and 3.
  for (size_t i = 0; i < rem; i++) {
    const auto y = static_cast<uint16_t>(down ? r.bottom - i : s.cursor.y + i);
    Pin dst = activeRow(y);
    Page& dp = Screen::pageOf(dst.node);
    Row& drow = *dp.getRow(dst.y);
    if (i < rem - k) {
      Pin src = activeRow(static_cast<uint16_t>(down ? y - k : y + k));
      Page& sp = Screen::pageOf(src.node);
      Row& srow = *sp.getRow(src.y);
      rowWillBeShifted(dp, drow);
      rowWillBeShifted(sp, srow);
      // The wrap marks tie a row to its neighbours, which change when whole rows move. Inside side
      // margins the rows keep their places, and so their marks.
      if (full_width) {
        drow.set_wrap(false);
        drow.set_wrap_continuation(false);
        srow.set_wrap(false);
        srow.set_wrap_continuation(false);
      }
      // A row finds its cells through an offset within its page. In one page whole rows can
      // therefore trade places without copying cells, and the old destination ends up where the
      // source was, to be replaced or blanked in a later turn. Between pages the cells have to be
      // copied.
      if (dst.node == src.node) {
        if (full_width) {
          std::swap(drow, srow);
        } else {
          std::span<Cell> dc = dp.getCells(&drow);
          s.clearCells(dp, drow, &dc[r.left], r.right - r.left + 1);
          dp.moveCells(&srow, r.left, &drow, r.left, r.right - r.left + 1);
        }
      } else {
        std::span<Cell> dc = dp.getCells(&drow);
        s.clearCells(dp, drow, &dc[r.left], r.right - r.left + 1);
        (void)s.clonePartialRowGrowCapacity(dst.node, dst.y, sp, srow, r.left, r.right + 1);
      }
    } else {
      rowWillBeShifted(dp, drow);
      std::span<Cell> dc = dp.getCells(&drow);
      s.clearCells(dp, drow, &dc[r.left], r.right - r.left + 1);
      if (full_width) {
        // Row{} drops the flags and the prompt mark, but the row must go on owning its own cells,
        // so their offset is carried over.
        const auto offset = drow.cells();
        drow = Row{};
        drow.set_cells(offset);
      }
    }
    // Looked up anew, since copying into the row may have grown its page and put another in its
    // place, leaving dp and drow out of date.
    Screen::pageOf(activeRow(y).node).getRow(activeRow(y).y)->set_dirty(true);
  }
  s.cursorHorizontalAbsolute(r.left);
  s.cursor.pending_wrap = false;
}

// Exchanges two cells of one page together with their grapheme and link entries, which are keyed
// by cell offset. Both entries are taken out before either is put back: the keys are then free and
// the maps have room for them. Style references travel with the cell bits, so no count changes.
void Terminal::swapCells(page::Page& page, page::Cell* a, page::Cell* b) {
  uint8_t* base = page.base();
  const uint32_t ka = page.cellOffset(a).offset, kb = page.cellOffset(b).offset;
  auto gmap = page.grapheme_map.map(base);
  const auto ga = a->hasGrapheme() ? gmap.fetchRemove(ka) : std::nullopt;
  const auto gb = b->hasGrapheme() ? gmap.fetchRemove(kb) : std::nullopt;
  if (ga) gmap.putAssumeCapacityNoClobber(kb, *ga);
  if (gb) gmap.putAssumeCapacityNoClobber(ka, *gb);
  auto hmap = page.hyperlink_map.map(base);
  const auto ha = a->hyperlink() ? hmap.fetchRemove(ka) : std::nullopt;
  const auto hb = b->hyperlink() ? hmap.fetchRemove(kb) : std::nullopt;
  if (ha) hmap.putAssumeCapacityNoClobber(kb, *ha);
  if (hb) hmap.putAssumeCapacityNoClobber(ka, *hb);
  std::swap(*a, *b);
}

void Terminal::insertBlanks(size_t n) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  const uint16_t left = scrolling_region.left, right = scrolling_region.right;
  // Outside the side margins nothing is inserted, though the pending wrap has been dropped by
  // then.
  if (s.cursor.x < left || s.cursor.x > right) return;
  Page& page = s.cursorPage();
  Row& row = *s.cursor.page_row;
  std::span<Cell> cells = page.getCells(&row);
  const uint16_t x = s.cursor.x;
  // The cursor stands on the tail of a wide character, and the blanks would open between its
  // halves, so both are cleared.
  if (cells[x].wide() == Wide::spacer_tail && x > 0) s.clearCells(page, row, &cells[x - 1], 2);
  // Here the head is on the right margin and its tail outside the region, where the shift does not
  // reach.
  if (cells[right].wide() == Wide::wide && static_cast<size_t>(right) + 1 < cells.size()) {
    s.clearCells(page, row, &cells[right], 2);
  }
  const size_t rem = right - x + 1;
  const size_t k = std::min(n, rem);
  if (k < rem) {
    // right - k is the last cell to survive the shift. With right 79 and k 2, a head in 77 would
    // land in 79 while its tail in 78 is pushed out, so the pair is cleared first.
    if (cells[right - k].wide() == Wide::wide) s.clearCells(page, row, &cells[right - k], 2);
    // Goes from right to left, so that each cell moves k places just once. The swaps carry the
    // cells pushed out at the margin back to the first k places from x, where clearCells then
    // releases what they hold.
    for (size_t c = right - k + 1; c-- > x;) swapCells(page, &cells[c], &cells[c + k]);
  }
  s.clearCells(page, row, &cells[x], k);
  row.set_dirty(true);
}

// ---------------------------------------------------------------------------------------------
// Erasing

namespace {

void logEraseLineMode(uint8_t mode) {
  if (mode == 4) {
    kLog.err("unimplemented erase line mode: ", ".right_unless_pending_wrap");
  } else {
    kLog.err("unimplemented erase line mode: ", "@fromBackingInt(", mode, ")");
  }
}

}  // namespace

void Terminal::eraseLine(uint8_t mode, bool selective) {
  // Erases from the cursor to the end (0), from the start through the cursor (1) or the whole row
  // (2), as the half-open range from start to end. A wide character under the cursor widens the
  // range so that it goes as a whole.
  Screen& s = screen();
  uint16_t start, end;
  switch (mode) {
    case 0:
      start = s.cursor.x;
      if (s.cursor.page_cell->wide() == Wide::spacer_tail && start > 0) start--;
      end = cols;
      s.cursorResetWrap();
      break;
    case 1:
      start = 0;
      end = static_cast<uint16_t>(s.cursor.x + 1);
      if (s.cursor.page_cell->wide() == Wide::wide) end++;
      // end is exclusive: with the cursor on a head in column 10 it is 12, which takes the tail
      // in. The limit keeps it within the row.
      end = std::min(end, cols);
      break;
    case 2:
      s.cursorResetWrap();
      start = 0;
      end = cols;
      break;
    default:
      // An unknown mode returns here, before the pending wrap is cleared and the row marked dirty.
      logEraseLineMode(mode);
      return;
  }
  s.cursor.pending_wrap = false;
  s.cursorMarkDirty();
  Page& page = s.cursorPage();
  Row& row = *s.cursor.page_row;
  std::span<Cell> cells = page.getCells(&row);
  // Protected cells are spared if the request is selective or if the screen's protection mode is
  // iso, which applies to ordinary erases too.
  const bool protected_erase = selective || s.protection_mode == Screen::ProtectionMode::iso;
  if (!protected_erase) {
    s.clearCells(page, row, &cells[start], end - start);
    return;
  }
  // Each turn skips one protected cell or clears the longest stretch of unprotected ones. With 3
  // the only protected cell in 0 to 9, the stretches are 0 to 2 and 4 to 9.
  for (size_t x = start; x < end;) {
    if (cells[x].protected_()) {
      x++;
      continue;
    }
    size_t e = x;
    while (e < end && !cells[e].protected_()) e++;
    s.clearCells(page, row, &cells[x], e - x);
    x = e;
  }
}

void Terminal::scrollClearFixup(const PageList::Node* before) {
  Screen& s = screen();
  // scrollClear may have left the cursor's pin on another page. before is compared by address and
  // not read, so it does not matter whether that page still exists.
  if (s.cursor.page_pin->node != before) {
    s.cursor.page_pin->garbage = false;
    s.cursorPageReplaced();
  } else {
    s.cursorReload();
  }
  s.image_storage.dirty++;
}

void Terminal::eraseDisplay(uint8_t mode, bool selective) {
  // Mode 0 erases from the cursor down, 1 up to the cursor, 2 the whole screen and 3 the history.
  // 22 pushes the screen's content into the history and falls back to 2 if there is no scrollback
  // or the push fails. Other values do nothing.
  Screen& s = screen();
  const bool protected_erase = selective || s.protection_mode == Screen::ProtectionMode::iso;
  const auto activePoint = [](uint16_t x, uint32_t y) { return Point{PointTag::active, {x, y}}; };
  switch (mode) {
    case 22: {
      // A screen without scrollback keeps no history, so there is nothing to push into.
      if (!s.scrollback_disabled) {
        Screen::Node* before = s.cursor.page_pin->node;
        if (auto r = s.page_list.scrollClear(); r) {
          scrollClearFixup(before);
          s.cursor.pending_wrap = false;
          s.image_storage.clearScreen(alloc, *this);
          return;
        } else {
          kLog.warn("scroll clear failed, doing a normal clear err=", log::ErrorDot{r.error()});
        }
      }
      [[fallthrough]];
    }
    case 2: {
      // For mode 2 on the primary screen, rows are searched from the top, past blank ones. If a
      // prompt mark turns up before any text, the content is pushed into the history. mode is
      // still 22 after a fallthrough, so a push that has just failed is not tried again.
      if (screens.active_key == ScreenKey::primary && mode == 2) {
        bool push = false;
        for (uint16_t y = 0; y < rows && !push; y++) {
          const Pin p = activeRow(y);
          Page& page = Screen::pageOf(p.node);
          const Row& row = *page.getRow(p.y);
          if (row.semantic_prompt() != page::RowPromptKind::none) {
            push = true;
            break;
          }
          std::span<const Cell> cells = page.getCells(&row);
          if (std::any_of(cells.begin(), cells.end(), hasTextCell)) break;
        }
        if (push) {
          Screen::Node* before = s.cursor.page_pin->node;
          // A failed push needs no handling, because the rows are cleared below either way.
          if (s.page_list.scrollClear()) scrollClearFixup(before);
        }
      }
      s.clearRows(activePoint(0, 0), std::nullopt, protected_erase);
      s.cursor.pending_wrap = false;
      s.image_storage.clearScreen(alloc, *this);
      status_flags |= kStatusRedraw;
      return;
    }
    case 0:
      // The cursor's own row goes through eraseLine, which starts or ends at the cursor's column
      // and keeps wide characters whole; clearRows then takes full rows.
      eraseLine(0, selective);
      if (s.cursor.y < rows - 1) {
        s.clearRows(activePoint(0, s.cursor.y + 1u), std::nullopt, protected_erase);
      }
      return;
    case 1:
      eraseLine(1, selective);
      if (s.cursor.y > 0) {
        s.clearRows(activePoint(0, 0),
                    activePoint(static_cast<uint16_t>(cols - 1), s.cursor.y - 1u), protected_erase);
      }
      return;
    case 3:
      s.image_storage.eraseHistory(s);
      s.page_list.eraseHistory();
      // The history rows are gone, so the cursor's cached row and cell pointers are taken again.
      s.cursorReload();
      s.image_storage.dirty++;
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Cursor

void Terminal::setCursorPos(uint64_t row, uint64_t col) {
  Screen& s = screen();
  const bool origin = modes.get(Mode::origin);
  // row and col count from 1, and 0 is taken as 1. In origin mode they count from the region's
  // corner and stop at its edge: with left 5 and right 20, col 3 gives min(3 + 5, 21) - 1 = 7, and
  // col 100 gives 20.
  const uint64_t x_off = origin ? scrolling_region.left : 0;
  const uint64_t y_off = origin ? scrolling_region.top : 0;
  const uint64_t x_lim = origin ? scrolling_region.right + 1u : cols;
  const uint64_t y_lim = origin ? scrolling_region.bottom + 1u : rows;
  row = std::max<uint64_t>(row, 1);
  col = std::max<uint64_t>(col, 1);
  // The parameters are 64-bit numbers; without saturation a value near the maximum plus the offset
  // would wrap round to a small position.
  const auto sat_add = [](uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  };
  const auto x = static_cast<uint16_t>(std::min(sat_add(col, x_off), x_lim) - 1);
  const auto y = static_cast<uint16_t>(std::min(sat_add(row, y_off), y_lim) - 1);
  s.cursor.pending_wrap = false;
  // Within the same row a step to the left or right is enough. cursorAbsolute is needed only to
  // find another row.
  if (y != s.cursor.y) {
    s.cursorAbsolute(x, y);
  } else if (x > s.cursor.x) {
    s.cursorRight(static_cast<uint16_t>(x - s.cursor.x));
  } else if (x < s.cursor.x) {
    s.cursorLeft(static_cast<uint16_t>(s.cursor.x - x));
  }
}

namespace {

// A cell of another style gives its style reference up for `sid`'s and takes its id.
[[gnu::noinline]] void adoptPenStyle(Page& page, Cell& cell, style::Id sid) {
  const style::Id old = cell.style_id();
  if (old != style::default_id) page.styles.release(page.base(), old);
  if (sid != style::default_id) page.styles.use(page.base(), sid);
  cell.set_style_id(sid);
}

// Where printPlainRun stopped: after `done` entries, and at a plain cell of another style than
// the pen's (the next entry's), or nullptr.
struct PlainRunStop {
  size_t done;
  Cell* restyle;
};

// setCursorPosPrintRun's entries for as long as each cell is plain and of the pen's style. No
// call is made in the loop, so that what the entries share stays in registers: the modes are
// checked and the pen's cell value and the page's rows taken once. The cursor is written back
// once, after the last entry done. The row it was on is marked dirty then, as cursorAbsolute marks
// it when an entry leaves it: any entry done either leaves it or writes into it. (Later rows left
// are dirty already, from their character.) One form for origin mode and one without, for fewer
// values in the loop.
template <bool kOrigin>
[[gnu::noinline]] PlainRunStop printPlainRun(Terminal& t, std::span<const CursorPosText> run) {
  using modes::bitIndex;
  constexpr uint64_t kPrintModes =
      (uint64_t{1} << bitIndex(Mode::insert)) | (uint64_t{1} << bitIndex(Mode::wraparound));
  // Compared with the masked modes below, this asks for wraparound on and insert off in a single
  // test.
  constexpr uint64_t kPlainModes = uint64_t{1} << bitIndex(Mode::wraparound);
  Screen& s = t.screen();
  Screen::Cursor& cur = s.cursor;
  Pin* pin = cur.page_pin;
  PageList::Node* node = pin->node;
  // printSlice's plain modes, no translation, a resident page.
  if ((t.modes.values & kPrintModes) != kPlainModes || t.status_display != 0 ||
      s.charset.single_shift || cur.hyperlink_id != 0 ||
      charsets::table(s.charset.get(s.charset.gl)) != nullptr || node->isCompressed()) {
    return {0, nullptr};
  }
  // setCursorPos's target arithmetic; 16-bit values cannot overflow these sums.
  const ScrollingRegion region = t.scrolling_region;
  const unsigned x_off = kOrigin ? region.left : 0u;
  const unsigned y_off = kOrigin ? region.top : 0u;
  const unsigned x_lim = kOrigin ? region.right + 1u : t.cols;
  const unsigned y_lim = kOrigin ? region.bottom + 1u : t.rows;
  const unsigned right = region.right;
  const unsigned cols = t.cols;
  // Taken straight from the node, as a compressed one has been turned away above.
  Page& page = node->page;
  uint8_t* const base = page.base();
  Row* const page_rows = page.rows.ptr(base);
  const unsigned row_count = page.size.rows;
  // The screen row y is page row y + delta.
  const int32_t delta = int32_t{pin->y} - int32_t{cur.y};
  const style::Id sid = cur.style_id;
  const uint64_t simple = simplePattern(sid);
  Cell pen;
  pen.set_style_id(sid);
  pen.set_protected(cur.protected_);
  pen.set_semantic_content(cur.semantic_content);
  Row marks;
  marks.set_dirty(true);
  if (sid != style::default_id) marks.set_styled(true);

  Cell* restyle = nullptr;
  const CursorPosText* e = run.data();
  const CursorPosText* const end = e + run.size();
  for (; e != end; e++) {
    const unsigned len = e->len;
    // Adding (col == 0) turns 0 into 1 without a branch, the same as the max with 1 in
    // setCursorPos.
    const unsigned x = std::min(e->col + (e->col == 0) + x_off, x_lim) - 1;
    const unsigned y = std::min(e->row + (e->row == 0) + y_off, y_lim) - 1;
    // Short of the right limit, in a row of this page (a row above it wraps around to a large
    // value).
    const unsigned limit = x > right ? cols : right + 1u;
    const auto ty = static_cast<unsigned>(static_cast<int32_t>(y) + delta);
    // An entry that would reach the last usable column ends the run, because it has to leave a
    // wrap pending, which this loop does not do. It also means that the cell after the last
    // character exists for the cursor to stand on.
    if (x + len >= limit || ty >= row_count) break;
    Row* r = page_rows + ty;
    Cell* c = r->cells().ptr(base) + x;
    // Plain cells: narrow, a code point only, no link, of the pen's style.
    unsigned plain = 0;
    while (plain < len && (c[plain].bits & Terminal::kSimpleMask) == simple) plain++;
    // The style id takes the 16 bits from bit 26 up. If the first cell that is not plain differs
    // in those bits alone, swapping its style reference is enough to make it plain, and it is
    // reported in restyle. No character of the entry has been written yet.
    if (plain < len) [[unlikely]] {
      constexpr uint64_t kStyleBits = uint64_t{0xFFFF} << 26;
      const uint64_t pattern = c[plain].bits & Terminal::kSimpleMask;
      if ((pattern & ~kStyleBits) == (simple & ~kStyleBits)) restyle = c + plain;
      break;
    }
    for (unsigned i = 0; i < len; i++) {
      Cell value = pen;
      value.set_codepoint(e->text[i]);
      c[i] = value;
    }
    r->bits |= marks.bits;
  }
  const auto k = static_cast<size_t>(e - run.data());
  // Nothing was printed, so the cursor keeps its position and its pending wrap.
  if (k == 0) return {0, restyle};
  const CursorPosText& last = run[k - 1];
  // Works out the last entry's target again and adds its length: the cursor ends one column after
  // its last character.
  const unsigned x_at = std::min(last.col + (last.col == 0) + x_off, x_lim) - 1 + last.len;
  const unsigned y_at = std::min(last.row + (last.row == 0) + y_off, y_lim) - 1;
  cur.page_row->set_dirty(true);
  cur.pending_wrap = false;
  Row* const row_at = page_rows + static_cast<int32_t>(y_at) + delta;
  // On the same row the pin's row and page_row already fit. The node needs no change either way,
  // because every entry done lies in this page.
  if (y_at != cur.y) {
    pin->garbage = false;
    pin->y = static_cast<uint16_t>(static_cast<int32_t>(y_at) + delta);
    cur.y = static_cast<uint16_t>(y_at);
    cur.page_row = row_at;
  }
  pin->x = static_cast<uint16_t>(x_at);
  cur.x = static_cast<uint16_t>(x_at);
  cur.page_cell = row_at->cells().ptr(base) + x_at;
  t.previous_char = last.text[last.len - 1];
  return {k, restyle};
}

}  // namespace

size_t Terminal::setCursorPosPrintRun(std::span<const CursorPosText> run) {
  size_t done = 0;
  // Each turn either ends the run or changes one cell to the pen's style, and that cell passes the
  // test the next time, so the loop comes to an end.
  for (;;) {
    const PlainRunStop stop = modes.get(Mode::origin)
                                  ? printPlainRun<true>(*this, run.subspan(done))
                                  : printPlainRun<false>(*this, run.subspan(done));
    done += stop.done;
    if (stop.restyle == nullptr) return done;
    // The cell takes the pen's style; the run then goes on from it.
    Screen::Cursor& cur = screen().cursor;
    // printPlainRun stays within one page, so the cell it stopped at belongs to the page the
    // cursor is on, where the pen's style id is valid.
    adoptPenStyle(cur.page_pin->node->page, *stop.restyle, cur.style_id);
  }
}

void Terminal::cursorUp(uint64_t count) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // A cursor at or below the region's top stops there; one above the region can go up to row 0.
  // With top 5, y 8 and count 10, it moves 3 rows.
  const uint16_t limit = s.cursor.y >= scrolling_region.top ? scrolling_region.top : 0;
  const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(count, 1), s.cursor.y - limit);
  if (n == 0) return;
  s.cursor.y = static_cast<uint16_t>(s.cursor.y - n);
  Pin p = *s.cursor.page_pin->up(n);
  s.cursorChangePin(p);
  s.cursor.x = s.cursor.page_pin->x;
}

void Terminal::cursorLeft(uint64_t count) {
  Screen& s = screen();
  count = std::max<uint64_t>(count, 1);
  const uint16_t left_limit = s.cursor.x >= scrolling_region.left ? scrolling_region.left : 0;
  const bool wrap = modes.get(Mode::wraparound);
  const bool reverse = modes.get(Mode::reverse_wrap);
  const bool extended = modes.get(Mode::reverse_wrap_extended);
  if (!(wrap && (reverse || extended))) {
    s.cursorLeft(static_cast<uint16_t>(std::min<uint64_t>(count, s.cursor.x - left_limit)));
    s.cursor.pending_wrap = false;
    return;
  }
  // With a wrap pending the cursor counts as one place past the last column, so giving that up
  // uses one step of the count.
  if (s.cursor.pending_wrap) {
    s.cursor.pending_wrap = false;
    if (--count == 0) return;
  }
  const ScrollingRegion& r = scrolling_region;
  if (!extended && s.cursor.x == left_limit && s.cursor.y <= r.top) {
    s.cursorAbsolute(s.cursor.x, r.top);
    return;
  }
  // Walks left and, at the left limit, on to the right margin of the row above, a jump that costs
  // one step itself. From x 2 with margins 0 and 79, count 5 goes 2 steps to column 0, one to 79
  // above and 2 more to 77.
  while (true) {
    const uint64_t a = std::min<uint64_t>(s.cursor.x - left_limit, count);
    s.cursorLeft(static_cast<uint16_t>(a));
    count -= a;
    if (count == 0) return;
    // At the region's top row only the extended mode goes on, from the bottom right corner.
    if (s.cursor.y == r.top) {
      if (!extended) return;
      s.cursorAbsolute(r.right, r.bottom);
      count--;
      continue;
    }
    if (s.cursor.y == 0) return;
    // Plain reverse wrap goes back only over a soft wrap: the row above must carry the wrap mark.
    // The extended mode crosses any row end.
    if (!extended) {
      const Pin above = *s.cursor.page_pin->up(1);
      if (!Screen::pageOf(above.node).getRow(above.y)->wrap()) return;
    }
    s.cursorAbsolute(r.right, static_cast<uint16_t>(s.cursor.y - 1));
    count--;
  }
}

void Terminal::saveCursor() {
  Screen& s = screen();
  // The style is kept by value and not by id. The saved cursor thus holds no reference in a page's
  // style set, and restoreCursor interns the style again.
  s.saved_cursor = Screen::SavedCursor{s.cursor.x,
                                       s.cursor.y,
                                       s.cursor.style,
                                       s.cursor.protected_,
                                       s.cursor.pending_wrap,
                                       modes.get(Mode::origin),
                                       s.charset};
}

void Terminal::restoreCursor() {
  Screen& s = screen();
  // Without a saved cursor the defaults are applied, which also reset the character sets and
  // origin mode.
  const Screen::SavedCursor saved = s.saved_cursor.value_or(Screen::SavedCursor{});
  s.cursor.style = saved.style;
  // If the saved style cannot be interned, the cursor falls back to the default style and the rest
  // is restored all the same.
  if (auto r = s.manualStyleUpdate(); !r) {
    kLog.warn("restoreCursor error updating style err=", log::ErrorDot{r.error()});
    s.cursor.style = style::Style{};
    (void)s.manualStyleUpdate();
  }
  s.charset = saved.charset;
  modes.set(Mode::origin, saved.origin);
  s.cursor.pending_wrap = saved.pending_wrap;
  s.cursor.protected_ = saved.protected_;
  // The saved position may lie outside the present size, so it is held to the last column and row:
  // a saved x of 120 on 80 columns becomes 79.
  s.cursorAbsolute(std::min<uint16_t>(saved.x, cols - 1), std::min<uint16_t>(saved.y, rows - 1));
}

// ---------------------------------------------------------------------------------------------
// Resize

Result<void> Terminal::resizeScreen(Screen& s, uint16_t new_cols, uint16_t new_rows, bool reflow) {
  // Keep the saved cursor's cell tracked through the resize.
  Pin* saved_pin = nullptr;
  // A saved position outside the current screen has no cell to follow, so it gets no pin and is
  // left unchanged.
  if (s.saved_cursor && s.saved_cursor->x < s.cols() && s.saved_cursor->y < s.rows()) {
    auto p = s.page_list.getTopLeft(PointTag::active).down(s.saved_cursor->y);
    if (p && s.saved_cursor->x < Screen::pageOf(p->node).size.cols) {
      p->x = s.saved_cursor->x;
      saved_pin = BRIVANT_TRY(s.page_list.trackPin(*p));
    }
  }

  // The pen leaves the pages while they change and is interned again afterwards from its
  // value (the style) and its heap record (the hyperlink). Holding extra references on the old
  // ids instead would leak them whenever the resize restamps a page it keeps.
  const style::Style kept_style = s.cursor.style;
  hyperlink::Hyperlink* kept_link = s.cursor.hyperlink;
  s.cursor.style = style::Style{};
  (void)s.manualStyleUpdate();
  if (s.cursor.hyperlink_id != 0) {
    Page& page = s.cursorPage();
    page.hyperlink_set.release(page.base(), s.cursor.hyperlink_id);
    s.cursor.hyperlink_id = 0;
  }
  // From here kept_link owns the record, until restartLink frees it.
  s.cursor.hyperlink = nullptr;

  PageList::ResizeRequest req;
  req.cols = new_cols;
  req.rows = new_rows;
  req.reflow = reflow;
  req.cursor = PageList::ResizeCursor{s.cursor.page_pin, s.cursor.x, s.cursor.y};
  req.anchor_cursor = (status_flags & kStatusAnchorCursor) != 0;
  // Opens the link again from its old record and then frees that record, so it must run exactly
  // once on each way out: once on the error path, once at the end.
  const auto restartLink = [&](const char* message) {
    if (kept_link == nullptr) return;
    std::optional<std::span<const uint8_t>> id;
    if (kept_link->id_kind == hyperlink::IdKind::explicit_) id = kept_link->explicit_id;
    if (auto r = s.startHyperlink(kept_link->uri, id); !r && message != nullptr) {
      kScreenLog.err(message, log::ErrorDot{r.error()});
    }
    kept_link->deinit(s.alloc);
    s.alloc.destroy(kept_link);
  };
  if (auto r = s.page_list.resize(req); !r) {
    s.cursorReload();
    s.cursor.style = kept_style;
    if (!s.manualStyleUpdate()) {
      s.cursor.style = style::Style{};
      // Interning has failed, so the id is set by hand to agree with the default style.
      s.cursor.style_id = style::default_id;
    }
    restartLink(nullptr);
    if (saved_pin != nullptr) s.page_list.untrackPin(saved_pin);
    return r;
  }

  s.image_storage.dirty++;
  // Rows that the resize moved above the active area would count as history, which a screen
  // without scrollback does not keep. cursorReload follows, as this changes the pages again.
  if (s.scrollback_disabled) s.page_list.eraseHistory();
  s.cursorReload();
  // A pending wrap has meaning in the last column only. Widened from 80 to 100, a cursor at 79
  // with the wrap pending moves on to 80, where the next character belongs. The saved cursor gets
  // the same treatment below.
  if (s.cursor.pending_wrap && s.cursor.x != new_cols - 1) {
    s.cursor.pending_wrap = false;
    s.cursorRight(1);
  }
  s.clearPromptForRedraw(shellRedraw());

  s.cursor.style = kept_style;
  if (auto r = s.manualStyleUpdate(); !r) {
    kScreenLog.err("failed to update style on cursor reload err=", log::ErrorDot{r.error()});
    s.cursor.style = style::Style{};
    s.cursor.style_id = style::default_id;
  }

  if (saved_pin != nullptr) {
    const auto point = s.page_list.pointFromPin(PointTag::active, *saved_pin);
    if (point) {
      s.saved_cursor->x = saved_pin->x;
      s.saved_cursor->y = static_cast<uint16_t>(point->coord.y);
      if (s.saved_cursor->pending_wrap && s.saved_cursor->x != new_cols - 1) {
        s.saved_cursor->pending_wrap = false;
        s.saved_cursor->x++;
      }
    } else {
      // The cell followed by the pin is no longer in the active area, so the saved cursor goes to
      // the top left corner.
      s.saved_cursor->x = 0;
      s.saved_cursor->y = 0;
      s.saved_cursor->pending_wrap = false;
    }
  }

  restartLink("failed to update hyperlink on resize err=");
  if (saved_pin != nullptr) s.page_list.untrackPin(saved_pin);
  return {};
}

Result<void> Terminal::resize(Allocator a, const ResizeSize& size) {
  if (size.cols == 0 || size.rows == 0) return fail(Error::InvalidValue);
  const uint32_t old_w = width_px, old_h = height_px;
  if (size.cell) {
    const auto sat = [](uint64_t v) {
      return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF));
    };
    width_px = sat(uint64_t{size.cols} * size.cell->width_px);
    height_px = sat(uint64_t{size.rows} * size.cell->height_px);
  }
  const bool sync = modes.get(Mode::synchronized_output);
  modes.set(Mode::synchronized_output, false);
  // With the grid unchanged, the new pixel size and the end of synchronized output are all there
  // is to do.
  if (size.cols == cols && size.rows == rows) return {};

  const auto failWith = [&](Error e) -> Result<void> {
    width_px = old_w;
    height_px = old_h;
    modes.set(Mode::synchronized_output, sync);
    return fail(e);
  };

  // Made before either screen is touched: if this allocation fails, failWith only has the pixel
  // sizes and the mode to put back.
  std::optional<Tabstops> tabs;
  if (size.cols != cols) {
    auto t = Tabstops::init(a, size.cols, 8);
    if (!t) return failWith(t.error());
    tabs.emplace(static_cast<Tabstops&&>(*t));
  }
  uint16_t new_cols = size.cols;
  uint16_t new_rows = size.rows;
  Result<void> outcome{};
  Screen& primary = *screens.get(ScreenKey::primary);
  // The primary screen reflows its lines if wraparound is on; the alternate one below is resized
  // without reflow.
  if (auto r = resizeScreen(primary, size.cols, size.rows, modes.get(Mode::wraparound)); !r) {
    // A reflow changes the rows and the columns one after the other: when the second step fails
    // the list keeps the first, and the terminal takes the size its primary screen has (every
    // operation relies on the two agreeing).
    if (primary.cols() == cols && primary.rows() == rows) {
      if (tabs) tabs->deinit(a);
      return failWith(r.error());
    }
    outcome = fail(r.error());
    new_cols = primary.cols();
    new_rows = primary.rows();
    // The columns have stayed as they were, so the present tab stops still fit and the new ones
    // are given back.
    if (new_cols == cols && tabs) {
      tabs->deinit(a);
      tabs.reset();
    }
    if (size.cell) {
      width_px = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{new_cols} * size.cell->width_px, 0xFFFFFFFF));
      height_px = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{new_rows} * size.cell->height_px, 0xFFFFFFFF));
    }
  }
  if (Screen* alt = screens.get(ScreenKey::alternate)) {
    if (auto r = resizeScreen(*alt, new_cols, new_rows, false); !r) {
      kLog.warn("alternate screen resize failed, replacing it err=", log::ErrorDot{r.error()});
      // An alternate screen that is not shown can simply go: switchScreenMode creates a new one,
      // in the current size, when it is next needed.
      if (screens.active_key != ScreenKey::alternate) {
        screens.remove(ScreenKey::alternate);
      } else {
        // The shown screen has to be replaced. Its character sets are copied out before it is
        // destroyed, and the primary screen becomes active first, where the terminal also stays if
        // the replacement cannot be created.
        const charsets::CharsetState kept = alt->charset;
        screens.active_key = ScreenKey::primary;
        screens.active = screens.get(ScreenKey::primary);
        screens.remove(ScreenKey::alternate);
        auto made = Screen::create(primary.io, a, alternateOptions(new_cols, new_rows));
        if (made) {
          screens.screens[static_cast<size_t>(ScreenKey::alternate)] = *made;
          (*made)->charset = kept;
          screens.active_key = ScreenKey::alternate;
          screens.active = *made;
        } else {
          kLog.warn("alternate screen replacement failed, falling back to primary err=",
                    log::ErrorDot{made.error()});
        }
      }
    }
  }
  if (tabs) {
    // The old array is freed first, since the move assignment overwrites it without freeing.
    tabstops.deinit(a);
    tabstops = static_cast<Tabstops&&>(*tabs);
  }
  status_flags |= kStatusRedraw;
  // Written at the end, because the steps above compare the new size with the old one. The
  // scrolling region does not survive a change of size: it covers the whole screen again.
  rows = new_rows;
  cols = new_cols;
  scrolling_region = {0, static_cast<uint16_t>(rows - 1), 0, static_cast<uint16_t>(cols - 1)};
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Semantic prompts

namespace {

// The value of the first item "key=value" of the option text whose key matches.
std::optional<std::string_view> readOption(std::string_view options, std::string_view key) {
  // Goes through the items between semicolons and skips those without an equals sign. In
  // "k=c;cl=m" the key "cl" passes over the first item and gives "m". The key must match in full,
  // so "c" finds nothing there.
  while (!options.empty()) {
    const size_t semi = options.find(';');
    const std::string_view item = options.substr(0, semi);
    options = semi == std::string_view::npos ? std::string_view() : options.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (item.substr(0, eq) == key) return item.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<void> Terminal::semanticPrompt(const SemanticPromptCommand& cmd) {
  using Mark = SemanticPromptCommand::Mark;
  Screen& s = screen();
  // Starts a new line unless the cursor is already at the beginning of one, which is the left
  // margin, or column 0 when that lies left of the margin.
  const auto freshLine = [&]() -> Result<void> {
    const uint16_t left = scrolling_region.left;
    if (s.cursor.x == left || (s.cursor.x == 0 && s.cursor.x < left)) return {};
    s.cursor.pending_wrap = false;
    // Read before the column changes. A cursor left of the margin goes back to column 0, except in
    // origin mode, where it goes to the margin.
    const bool left_of_margin = s.cursor.x < left;
    s.cursorHorizontalAbsolute(left_of_margin && !modes.get(Mode::origin) ? 0 : left);
    return index();
  };
  const auto promptStart = [&] {
    const auto k = readOption(cmd.options, "k");
    s.prompt_settings.seen = true;
    s.cursor.semantic_content = page::SemanticContent::prompt;
    s.cursor.semantic_ends_at_newline = false;
    const bool continuation = k && (*k == "c" || *k == "s");
    s.cursorSetPromptKind(continuation ? page::RowPromptKind::prompt_continuation
                                       : page::RowPromptKind::prompt);
  };
  switch (cmd.mark) {
    case Mark::fresh_line:
      return freshLine();
    case Mark::fresh_line_new_prompt:
    case Mark::new_command: {
      BRIVANT_TRY(freshLine());
      promptStart();
      if (auto redraw = readOption(cmd.options, "redraw")) {
        // The stored numbers differ from the option's text: "0" is stored as 1, "1" as 0 and
        // "last" as 2. Other text leaves the setting as it is.
        if (*redraw == "0") {
          setShellRedraw(1);
        } else if (*redraw == "1") {
          setShellRedraw(0);
        } else if (*redraw == "last") {
          setShellRedraw(2);
        }
      }
      if (auto click = readOption(cmd.options, "click_events");
          click && (*click == "1" || *click == "2")) {
        s.prompt_settings.click = Screen::PromptSettings::Click::click_events;
        s.prompt_settings.click_value = *click == "1" ? 0 : 1;
        // A valid click_events wins over cl, which is then not read at all.
        return {};
      }
      if (auto cl = readOption(cmd.options, "cl")) {
        // The stored value is the name's index, so cl=v gives 2. An unknown name leaves the click
        // setting unchanged.
        static constexpr std::string_view kNames[] = {"line", "m", "v", "w"};
        for (uint32_t i = 0; i < 4; i++) {
          if (*cl == kNames[i]) {
            s.prompt_settings.click = Screen::PromptSettings::Click::cl;
            s.prompt_settings.click_value = i;
          }
        }
      }
      return {};
    }
    case Mark::prompt_start:
      promptStart();
      return {};
    case Mark::end_prompt_start_input:
      s.cursor.semantic_content = page::SemanticContent::input;
      s.cursor.semantic_ends_at_newline = false;
      return {};
    case Mark::end_prompt_start_input_terminate_eol:
      s.cursor.semantic_content = page::SemanticContent::input;
      // indexGeneral reads this flag: the next line feed turns the content back to output, while
      // printWrapGeneral carries the input over a wrapped row.
      s.cursor.semantic_ends_at_newline = true;
      return {};
    case Mark::end_input_start_output:
      s.cursor.semantic_content = page::SemanticContent::output;
      s.cursor.semantic_ends_at_newline = false;
      // In column 0 nothing of the prompt precedes the output on this row, so its prompt mark
      // goes. Further right the row keeps the mark.
      if (s.cursor.x == 0) s.cursorSetPromptKind(page::RowPromptKind::none);
      return {};
    case Mark::end_command:
      s.cursor.semantic_content = page::SemanticContent::output;
      s.cursor.semantic_ends_at_newline = false;
      return {};
  }
  return {};
}

}  // namespace brivant::terminal
