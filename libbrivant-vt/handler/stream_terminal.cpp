// The stream handler's actions on the terminal and its modes. Reports and DCS requests are in
// stream_terminal_reports.cpp, OSC commands in stream_terminal_osc.cpp.
#include "handler/stream_terminal.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "handler/Reply.h"

namespace brivant::terminal::stream_terminal {

using modes::Mode;

namespace {
constexpr log::Logger kScreenLog = log::scoped("screen");
}  // namespace

Result<void> Handler::setTerminalName(std::string_view name) {
  if (name.size() > kTerminalNameMax) return fail(Error::InvalidValue);
  // An empty view may carry a null pointer (the default name), which memcpy must not get.
  if (!name.empty()) std::memcpy(terminal_name_.data(), name.data(), name.size());
  terminal_name_len_ = name.size();
  return {};
}

void Handler::deinit() {
  dcs.xtgettcap.deinit();
  dcs.tag = DcsState::Tag::inactive;
  kittyClipboardAbort();
  clipboard_grants.deinit(terminal->alloc);
}

void Handler::failure(ActionTag tag, Error err) {
  failed = true;
  kLog.warn("error handling VT action action=.", stream::actionName(tag), " err=", err);
}

// ---------------------------------------------------------------------------------------------
// Printing and cursor motion

void Handler::printRepeat(uint16_t n) {
  if (!terminal->previous_char) return;
  constexpr size_t kChunk = 4096;
  uint32_t buf[kChunk];
  size_t left = std::max<size_t>(n, 1);
  std::fill_n(buf, std::min(left, kChunk), *terminal->previous_char);
  while (left > 0) {
    const size_t chunk = std::min(left, kChunk);
    if (auto r = terminal->printSlice(std::span<const uint32_t>(buf, chunk)); !r) {
      return failure(ActionTag::print_repeat, r.error());
    }
    left -= chunk;
  }
}

void Handler::horizontalTab(uint16_t n) {
  Screen& s = screen();
  const uint16_t right = terminal->scrolling_region.right;
  for (uint16_t i = 0; i < n; i++) {
    uint16_t x = s.cursor.x;
    const uint16_t start = x;
    while (x < right) {
      x++;
      if (terminal->tabstops.get(x)) break;
    }
    if (x == start) return;
    s.cursorHorizontalAbsolute(x);
  }
}

void Handler::horizontalTabBack(uint16_t n) {
  Screen& s = screen();
  const uint16_t left = terminal->modes.get(Mode::origin) ? terminal->scrolling_region.left : 0;
  for (uint16_t i = 0; i < n; i++) {
    uint16_t x = s.cursor.x;
    const uint16_t start = x;
    while (x > left) {
      x--;
      if (terminal->tabstops.get(x)) break;
    }
    if (x == start) return;
    s.cursorHorizontalAbsolute(x);
  }
}

void Handler::carriageReturnGeneral() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  const uint16_t left = terminal->scrolling_region.left;
  const bool to_margin = terminal->modes.get(Mode::origin) || s.cursor.x >= left;
  s.cursorHorizontalAbsolute(to_margin ? left : 0);
}

void Handler::enquiry() {
  if (effects.enquiry == nullptr) return;
  const std::string_view answer = effects.enquiry(*this);
  if (answer.empty() || answer.size() > 255) return;
  char buf[256];
  std::memcpy(buf, answer.data(), answer.size());
  buf[answer.size()] = 0;
  writePty(std::string_view(buf, answer.size()));
}

void Handler::cursorDown(uint16_t n) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  const uint16_t y = s.cursor.y, bottom = terminal->scrolling_region.bottom;
  const uint16_t limit = y <= bottom ? bottom - y : terminal->rows - 1 - y;
  const uint16_t k = std::min<uint16_t>(std::max<uint16_t>(n, 1), limit);
  if (k > 0) s.cursorDown(k);
}

void Handler::cursorRight(uint16_t n) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  const uint16_t x = s.cursor.x, right = terminal->scrolling_region.right;
  const uint16_t limit = x <= right ? right - x : terminal->cols - 1 - x;
  const uint16_t k = std::min<uint16_t>(std::max<uint16_t>(n, 1), limit);
  if (k > 0) s.cursorRight(k);
}

namespace {
// A cursor coordinate made relative to a margin in origin mode (never below 0).
uint64_t relative(uint16_t v, uint16_t margin, bool origin) {
  if (!origin) return v;
  return v >= margin ? v - margin : 0;
}
}  // namespace

void Handler::cursorCol(uint16_t n) {
  const bool origin = terminal->modes.get(Mode::origin);
  const uint64_t y = relative(screen().cursor.y, terminal->scrolling_region.top, origin);
  terminal->setCursorPos(y + 1, n);
}

void Handler::cursorRow(uint16_t n) {
  const bool origin = terminal->modes.get(Mode::origin);
  const uint64_t x = relative(screen().cursor.x, terminal->scrolling_region.left, origin);
  terminal->setCursorPos(n, x + 1);
}

void Handler::cursorColRelative(uint16_t n) {
  const bool origin = terminal->modes.get(Mode::origin);
  const uint64_t y = relative(screen().cursor.y, terminal->scrolling_region.top, origin);
  const uint64_t x = relative(screen().cursor.x, terminal->scrolling_region.left, origin);
  terminal->setCursorPos(y + 1, x + n + 1);
}

void Handler::cursorRowRelative(uint16_t n) {
  const bool origin = terminal->modes.get(Mode::origin);
  const uint64_t y = relative(screen().cursor.y, terminal->scrolling_region.top, origin);
  const uint64_t x = relative(screen().cursor.x, terminal->scrolling_region.left, origin);
  terminal->setCursorPos(y + n + 1, x + 1);
}

void Handler::applyDefaultCursorStyle() {
  Terminal& t = *terminal;
  screen().cursor.visual_style = t.default_cursor_style;
  const bool blink = !(t.default_cursor_blink.has_value() && !*t.default_cursor_blink);
  t.modes.set(Mode::cursor_blinking, blink);
}

void Handler::cursorStyle(uint8_t v) {
  Terminal& t = *terminal;
  t.cursor_style_is_default = v == 0;
  if (v == 0) return applyDefaultCursorStyle();
  t.modes.set(Mode::cursor_blinking, (v & 1) != 0);
  screen().cursor.visual_style = v <= 2   ? CursorStyle::block
                                 : v <= 4 ? CursorStyle::underline
                                          : CursorStyle::bar;
}

void Handler::reverseIndex() {
  const Screen& s = screen();
  const ScrollingRegion& r = terminal->scrolling_region;
  if (s.cursor.y == r.top && s.cursor.x >= r.left && s.cursor.x <= r.right) {
    terminal->scrollDown(1);
  } else {
    terminal->cursorUp(1);
  }
}

// ---------------------------------------------------------------------------------------------
// Characters

void Handler::deleteChars(uint16_t n) {
  if (n == 0) return;
  Screen& s = screen();
  const uint16_t x = s.cursor.x;
  const uint16_t left = terminal->scrolling_region.left, right = terminal->scrolling_region.right;
  if (x < left || x > right) return;
  const uint16_t k = std::min<uint16_t>(n, right - x + 1);
  s.splitCellBoundary(x);
  s.splitCellBoundary(static_cast<uint16_t>(x + k));
  s.splitCellBoundary(static_cast<uint16_t>(right + 1));
  page::Page& page = s.cursorPage();
  page::Row& row = *s.cursor.page_row;
  std::span<page::Cell> cells = page.getCells(&row);
  for (size_t c = x; c + k <= right; c++) terminal->swapCells(page, &cells[c], &cells[c + k]);
  s.clearCells(page, row, &cells[right - k + 1], k);
  s.cursorResetWrap();
  s.cursor.page_row->set_dirty(true);
}

void Handler::eraseChars(uint16_t n) {
  Screen& s = screen();
  const uint16_t x = s.cursor.x, cols = terminal->cols;
  size_t k = std::min<size_t>(std::max<uint16_t>(n, 1), cols - x);
  {
    page::Page& page = s.cursorPage();
    std::span<page::Cell> cells = page.getCells(s.cursor.page_row);
    if (x + k < cols && cells[x + k - 1].wide() == page::Wide::wide) k++;
  }
  s.splitCellBoundary(x);
  s.splitCellBoundary(static_cast<uint16_t>(x + k));
  s.cursorResetWrap();
  page::Page& page = s.cursorPage();
  page::Row& row = *s.cursor.page_row;
  row.set_dirty(true);
  std::span<page::Cell> cells = page.getCells(&row);
  if (s.protection_mode != Screen::ProtectionMode::iso) {
    return s.clearCells(page, row, &cells[x], k);
  }
  size_t c = x;
  const size_t end = x + k;
  while (c < end) {
    if (cells[c].protected_()) {
      c++;
      continue;
    }
    size_t run = c;
    while (run < end && !cells[run].protected_()) run++;
    s.clearCells(page, row, &cells[c], run - c);
    c = run;
  }
}

// ---------------------------------------------------------------------------------------------
// Resets

void Handler::fullReset() {
  Terminal& t = *terminal;
  const bool synchronized = t.modes.get(Mode::synchronized_output);
  t.fullReset();
  if (synchronized && effects.renderHold != nullptr) effects.renderHold(*this, false);
  clipboard_grants.clear(t.alloc);
  if (effects.progressReport != nullptr) {
    effects.progressReport(*this, osc::ProgressReport{osc::ProgressReport::State::remove, {}});
  }
  if (effects.programStatus != nullptr) {
    effects.programStatus(*this, ProgramStatusReport{osc::ProgramStatus::State::clear, {}});
  }
  if (effects.reset != nullptr) effects.reset(*this);
}

void Handler::softReset() {
  Terminal& t = *terminal;
  Screen& s = screen();
  static constexpr Mode kSoftResetModes[] = {
      Mode::disable_keyboard,
      Mode::insert,
      Mode::cursor_keys,
      Mode::origin,
      Mode::wraparound,
      Mode::cursor_visible,
      Mode::reverse_wrap,
      Mode::keypad_keys,
      Mode::enable_left_and_right_margin,
      Mode::reverse_wrap_extended,
  };
  for (Mode m : kSoftResetModes) t.modes.set(m, modes::getPacked(t.modes.defaults, m));
  t.scrolling_region =
      ScrollingRegion{0, static_cast<uint16_t>(t.rows - 1), 0, static_cast<uint16_t>(t.cols - 1)};
  s.cursor.style = style::Style{};
  (void)s.manualStyleUpdate();  // the default style never fails
  s.cursor.protected_ = false;
  s.protection_mode = Screen::ProtectionMode::off;
  s.charset = charsets::CharsetState{};
  s.saved_cursor.reset();
  t.status_display = 0;
  t.flags &= ~Terminal::kModifyOtherKeys2;
  t.setChecksumExtensions(t.default_checksum_extensions);
  t.cursor_style_is_default = true;
  applyDefaultCursorStyle();
  const auto& mask = t.colors.palette.mask;
  if (std::any_of(mask.begin(), mask.end(), [](uint64_t w) { return w != 0; })) {
    t.colors.palette.resetAll();
    t.status_flags |= Terminal::kStatusColorsChanged;
  }
}

// ---------------------------------------------------------------------------------------------
// Modes

Result<void> Handler::setMode(Mode mode, bool enabled) {
  Terminal& t = *terminal;
  if (mode == Mode::synchronized_output) {
    if (t.modes.get(mode) == enabled) return {};
    t.modes.set(mode, enabled);
    if (effects.renderHold != nullptr) effects.renderHold(*this, enabled);
    return {};
  }
  t.modes.set(mode, enabled);
  using ME = Terminal::MouseEvent;
  using MF = Terminal::MouseFormat;
  switch (mode) {
    case Mode::origin:
      t.setCursorPos(1, 1);
      break;
    case Mode::column_132:
      if (!t.modes.get(Mode::enable_mode_3)) {
        t.modes.set(mode, false);
        break;
      }
      {
        // The resize ends synchronized output, and the embedder has to hear it.
        const bool synchronized = t.modes.get(Mode::synchronized_output);
        BRIVANT_TRY(t.resize(
            t.alloc, ResizeSize{std::nullopt, static_cast<uint16_t>(enabled ? 132 : 80), t.rows}));
        if (synchronized && !t.modes.get(Mode::synchronized_output) &&
            effects.renderHold != nullptr)
          effects.renderHold(*this, false);
      }
      t.eraseDisplay(2, false);
      t.setCursorPos(1, 1);
      break;
    case Mode::mouse_event_x10:
      t.setMouseEvent(enabled ? ME::x10 : ME::none);
      break;
    case Mode::mouse_event_normal:
      t.setMouseEvent(enabled ? ME::normal : ME::none);
      break;
    case Mode::mouse_event_button:
      t.setMouseEvent(enabled ? ME::button : ME::none);
      break;
    case Mode::mouse_event_any:
      t.setMouseEvent(enabled ? ME::any : ME::none);
      break;
    case Mode::mouse_format_utf8:
      t.setMouseFormat(enabled ? MF::utf8 : MF::x10);
      break;
    case Mode::mouse_format_sgr:
      t.setMouseFormat(enabled ? MF::sgr : MF::x10);
      break;
    case Mode::mouse_format_urxvt:
      t.setMouseFormat(enabled ? MF::urxvt : MF::x10);
      break;
    case Mode::mouse_format_sgr_pixels:
      t.setMouseFormat(enabled ? MF::sgr_pixels : MF::x10);
      break;
    case Mode::enable_left_and_right_margin:
      if (!enabled) {
        t.scrolling_region.left = 0;
        t.scrolling_region.right = static_cast<uint16_t>(t.cols - 1);
      }
      break;
    case Mode::alt_screen_legacy:
      BRIVANT_TRY(t.switchScreenMode(0, enabled));
      break;
    case Mode::alt_screen:
      BRIVANT_TRY(t.switchScreenMode(1, enabled));
      break;
    case Mode::alt_screen_save_cursor_clear_enter:
      BRIVANT_TRY(t.switchScreenMode(2, enabled));
      break;
    case Mode::save_cursor:
      if (enabled) {
        t.saveCursor();
      } else {
        t.restoreCursor();
      }
      break;
    case Mode::report_visibility:
      if (enabled) sendVisibilityReport();
      break;
    case Mode::in_band_size_reports:
      if (enabled) reportMode2048();
      break;
    default:
      break;
  }
  return {};
}

void Handler::saveMode(Mode m) { terminal->modes.save(m); }

void Handler::restoreMode(Mode m) {
  Terminal& t = *terminal;
  const bool v = modes::getPacked(t.modes.saved, m);
  // Other modes take the value first so that the side effect runs even without a change;
  // synchronized output calls renderHold only on a real change.
  if (m != Mode::synchronized_output) t.modes.set(m, v);
  check<ActionTag::restore_mode>(setMode(m, v));
}

void Handler::requestMode(uint16_t number, bool ansi, bool known) {
  modes::Report r = modes::ModeState::getReport(number, ansi, terminal->modes.values);
  if (known && !ansi && number == modes::number(Mode::kitty_clipboard_events) &&
      effects.clipboardRead == nullptr) {
    r.state = modes::Report::State::not_recognized;
  }
  sendModeReport(r);
}

void Handler::sendModeReport(const modes::Report& report) {
  if (effects.writePty == nullptr) return;
  FixedReply<13> buf;
  if (auto r = report.encode(buf); !r) {
    return kLog.warn("error encoding mode report err=", r.error());
  }
  writePty(buf.terminated());
}

void Handler::sendVisibilityReport() {
  if (effects.writePty == nullptr) return;
  // String literals carry the 0 byte after their text.
  writePty((terminal->status_flags & Terminal::kStatusVisible) != 0 ? "\x1b[?999;1n"
                                                                    : "\x1b[?999;2n");
}

void Handler::reportMode2048() {
  if (effects.size == nullptr) return;
  const std::optional<size_report::Size> size = effects.size(*this);
  if (!size) return;
  FixedReply<128> buf;
  if (!size_report::encode(buf, size_report::Style::mode_2048, *size)) return;
  writePty(buf.terminated());
}

// ---------------------------------------------------------------------------------------------
// Margins and keyboard flags

void Handler::topAndBottomMargin(stream::TopAndBottomMargin m) {
  Terminal& t = *terminal;
  const uint16_t bottom = m.bottom > 0 && m.bottom <= t.rows ? m.bottom : t.rows;
  const uint16_t top = std::max<uint16_t>(m.top, 1);
  if (top >= bottom) return;
  t.scrolling_region.top = static_cast<uint16_t>(top - 1);
  t.scrolling_region.bottom = static_cast<uint16_t>(bottom - 1);
  t.setCursorPos(1, 1);
}

void Handler::leftAndRightMargin(stream::LeftAndRightMargin m) {
  Terminal& t = *terminal;
  if (!t.modes.get(Mode::enable_left_and_right_margin)) return;
  const uint16_t right = m.right > 0 && m.right <= t.cols ? m.right : t.cols;
  const uint16_t left = std::max<uint16_t>(m.left, 1);
  if (left >= right) return;
  t.scrolling_region.left = static_cast<uint16_t>(left - 1);
  t.scrolling_region.right = static_cast<uint16_t>(right - 1);
  t.setCursorPos(1, 1);
}

void Handler::leftAndRightMarginAmbiguous() {
  Terminal& t = *terminal;
  if (!t.modes.get(Mode::enable_left_and_right_margin)) return t.saveCursor();
  if (t.cols <= 1) return;
  t.scrolling_region.left = 0;
  t.scrolling_region.right = static_cast<uint16_t>(t.cols - 1);
  t.setCursorPos(1, 1);
}

void Handler::kittyKeyboardPush(uint8_t flags) {
  auto& k = screen().keyboard_flags;
  k.idx = static_cast<uint8_t>((k.idx + 1) % 8);
  k.stack[k.idx] = flags & 0x1F;
}

void Handler::kittyKeyboardPop(uint16_t n) {
  auto& k = screen().keyboard_flags;
  if (n >= 8) {
    k.stack = {};
    k.idx = 0;
    return;
  }
  for (uint16_t i = 0; i < n; i++) {
    k.stack[k.idx] = 0;
    k.idx = static_cast<uint8_t>((k.idx + 7) % 8);
  }
}

// ---------------------------------------------------------------------------------------------
// Pen and screen alignment

void Handler::setAttribute(const SgrAttribute& a) {
  using A = sgr::AttributeTag;
  using style::Color;
  Screen& s = screen();
  // The common case of colour-heavy output: only the foreground or background of the pen
  // changes. The colour is built, compared and stored as one 64-bit word (value in the low 32
  // bits, tag above), never as fields: a colour built field by field and then read as a word
  // stalls on store forwarding.
  static_assert(offsetof(Color, tag) == 4 && std::endian::native == std::endian::little);
  const auto word = [](Color::Tag tag, uint32_t value) {
    return uint64_t{value} | uint64_t{static_cast<uint8_t>(tag)} << 32;
  };
  Color* slot = nullptr;
  uint64_t c = 0;
  switch (a.tag) {
    case A::direct_color_fg:
    case A::direct_color_bg:
      slot = a.tag == A::direct_color_fg ? &s.cursor.style.fg_color : &s.cursor.style.bg_color;
      c = word(Color::Tag::rgb,
               uint32_t{a.rgb.r} | uint32_t{a.rgb.g} << 8 | uint32_t{a.rgb.b} << 16);
      break;
    case A::fg_8:
    case A::bright_fg_8:
    case A::fg_256:
      slot = &s.cursor.style.fg_color;
      c = word(Color::Tag::palette, a.index);
      break;
    case A::bg_8:
    case A::bright_bg_8:
    case A::bg_256:
      slot = &s.cursor.style.bg_color;
      c = word(Color::Tag::palette, a.index);
      break;
    case A::reset_fg:
      slot = &s.cursor.style.fg_color;
      break;
    case A::reset_bg:
      slot = &s.cursor.style.bg_color;
      break;
    default:
      break;
  }
  if (slot != nullptr) {
    // Equal colours: the same tag byte and the same bytes of the value that tag uses.
    const auto tag = static_cast<Color::Tag>(c >> 32);
    const uint64_t used = tag == Color::Tag::palette ? 0xFFu
                          : tag == Color::Tag::rgb   ? 0xFFFFFFu
                                                     : 0u;
    uint64_t prev;
    std::memcpy(&prev, slot, sizeof prev);
    if ((prev & (uint64_t{0xFF} << 32 | used)) == c) return;
    if (pen_held_) {
      if (!pen_pending_) pen_before_ = s.cursor.style;
      pen_pending_ = true;
      std::memcpy(static_cast<void*>(slot), &c, sizeof c);
      return;
    }
    std::memcpy(static_cast<void*>(slot), &c, sizeof c);
    auto r = s.manualStyleUpdate();
    if (r) return;
    std::memcpy(static_cast<void*>(slot), &prev, sizeof prev);
    return restoreStyleAfterFailure(r.error());
  }
  const style::Style old = s.cursor.style;
  style::Style n = old;
  style::Flags& f = n.flags;
  switch (a.tag) {
    case A::unset:
      n = style::Style{};
      break;
    case A::unknown:
      return;
    case A::bold:
      f.set_bold(true);
      break;
    case A::reset_bold:
      f.set_bold(false);
      f.set_faint(false);
      break;
    case A::italic:
      f.set_italic(true);
      break;
    case A::reset_italic:
      f.set_italic(false);
      break;
    case A::faint:
      f.set_faint(true);
      break;
    case A::underline:
      f.set_underline(a.underline);
      break;
    case A::underline_color:
      n.underline_color = Color::rgb(a.rgb);
      break;
    case A::underline_color_256:
      n.underline_color = Color::palette(a.index);
      break;
    case A::reset_underline_color:
      n.underline_color = Color::none();
      break;
    case A::overline:
      f.set_overline(true);
      break;
    case A::reset_overline:
      f.set_overline(false);
      break;
    case A::blink:
      f.set_blink(true);
      break;
    case A::reset_blink:
      f.set_blink(false);
      break;
    case A::inverse:
      f.set_inverse(true);
      break;
    case A::reset_inverse:
      f.set_inverse(false);
      break;
    case A::invisible:
      f.set_invisible(true);
      break;
    case A::reset_invisible:
      f.set_invisible(false);
      break;
    case A::strikethrough:
      f.set_strikethrough(true);
      break;
    case A::reset_strikethrough:
      f.set_strikethrough(false);
      break;
    case A::direct_color_fg:
      n.fg_color = Color::rgb(a.rgb);
      break;
    case A::direct_color_bg:
      n.bg_color = Color::rgb(a.rgb);
      break;
    case A::bg_8:
    case A::bright_bg_8:
    case A::bg_256:
      n.bg_color = Color::palette(a.index);
      break;
    case A::fg_8:
    case A::bright_fg_8:
    case A::fg_256:
      n.fg_color = Color::palette(a.index);
      break;
    case A::reset_fg:
      n.fg_color = Color::none();
      break;
    case A::reset_bg:
      n.bg_color = Color::none();
      break;
  }
  if (n.eql(old)) return;
  s.cursor.style = n;
  penChanged(old);
}

void Handler::penChanged(const style::Style& old) {
  Screen& s = screen();
  if (pen_held_) {
    if (!pen_pending_) pen_before_ = old;
    pen_pending_ = true;
    return;
  }
  auto r = s.manualStyleUpdate();
  if (r) return;
  s.cursor.style = old;
  restoreStyleAfterFailure(r.error());
}

void Handler::sgrPrintRun(std::span<const SgrPrintText> run) {
  // How many records ahead a record's home bucket is fetched; its items are fetched half as far
  // ahead, when the bucket has come.
  constexpr size_t kAhead = 8;
  const size_t n = run.size();
  BRIVANT_ASSERT(n <= SgrPrintText::kMaxRun);
  Screen& s = screen();
  // The hash of the pen each record gives, and which of its colours the record changes (bit 0
  // the foreground, bit 1 the background). Records change only the two colours, whose words are
  // in the form hashing uses; a record's word is the same colour as the pen's exactly when it is
  // the pen colour's used word.
  uint64_t hashes[SgrPrintText::kMaxRun + kAhead];
  uint8_t changes[SgrPrintText::kMaxRun];
  {
    const style::Style& pen = s.cursor.style;
    const style::Style::HashRest rest = pen.hashRest();
    uint64_t fg = pen.fg_color.usedWord();
    uint64_t bg = pen.bg_color.usedWord();
    for (size_t i = 0; i < n; i++) {
      const uint64_t next_fg = run[i].fg != SgrPrintText::kNone ? run[i].fg : fg;
      const uint64_t next_bg = run[i].bg != SgrPrintText::kNone ? run[i].bg : bg;
      changes[i] = static_cast<uint8_t>((next_fg != fg) | (next_bg != bg) << 1);
      fg = next_fg;
      bg = next_bg;
      hashes[i] = style::Style::hashOf(fg, bg, rest);
    }
    // Past the end: hints for the last record again, so that the loop needs no bound check.
    for (size_t i = n; i < n + kAhead; i++) hashes[i] = hashes[n - 1];
  }
  // The hints read the set of the page the cursor is on, and none for a compressed page. The
  // page is read again whenever the cursor may have gone to another one or the page may have
  // been replaced: after a print the general way (a wrap may move it to the next page), and
  // after an intern that moved the cursor's row (a page grown or split for more styles) or that
  // no stretch follows.
  const uint8_t* hint_base = nullptr;
  const style::Set* hint_set = nullptr;
  const auto readHintPage = [&] {
    PageList::Node* node = s.cursor.page_pin->node;
    hint_set = nullptr;
    if (node->isCompressed()) return;
    hint_base = node->page.base();
    hint_set = &node->page.styles;
  };
  const auto hint = [&](size_t bucket_at, size_t items_at) {
    if (hint_set == nullptr) [[unlikely]]
      return;
    hint_set->prefetchBucket(hint_base, hashes[bucket_at]);
    hint_set->prefetchItems(hint_base, hashes[items_at]);
  };
  readHintPage();
  for (size_t i = 0; i < kAhead / 2; i++) hint(i + kAhead / 2, i);
  // No record changes the print modes.
  const bool one_by_one = terminal->printsOneByOne();
  // The hash worked out ahead holds as long as the pen is only what the records made it. It stops
  // holding when an intern fails (the pen goes back) or when a print has to give the pen up (it
  // falls back to the default style, id 0). Every record leaves a pen of its own colours,
  // interned under an id other than 0 unless one of those happened (or the set gave up on a
  // rehash, id 0 too): from then on each intern hashes the pen itself.
  bool ahead_holds = true;
  const auto print = [&](const SgrPrintText& e) {
    if (one_by_one || !terminal->printShortText(e.text, e.len)) {
      uint32_t cps[SgrPrintText::kMaxText];
      std::copy(e.text, e.text + e.len, cps);
      check<ActionTag::print_slice>(terminal->printSlice(std::span<const uint32_t>(cps, e.len)));
    }
    if (s.cursor.style_id == style::default_id) [[unlikely]]
      ahead_holds = false;
    readHintPage();
  };
  size_t i = 0;
  if (pen_held_) {
    // SGRs before the run left the pen held, perhaps changed: the first record's change joins
    // theirs, as the actions would take it.
    hint(kAhead, kAhead / 2);
    const SgrPrintText& e = run[0];
    style::Style& pen = s.cursor.style;
    if (e.fg != SgrPrintText::kNone) setHeldWord(&pen.fg_color, e.fg);
    if (e.bg != SgrPrintText::kNone) setHeldWord(&pen.bg_color, e.bg);
    ahead_holds = releasePen();
    print(e);
    i = 1;
  }
  // How many cells from the cursor on the short print would take as blanks (Terminal::shortRoom),
  // found once for a stretch of records, at most as many as the records left could print. Only
  // the records' prints move the cursor, each by its text: the room shrinks by it. The stretch
  // holds the cursor's page, row and cell for those prints while room is not 0.
  size_t room = 0;
  Terminal::ShortStretch stretch{};
  // Each record's actions with the pen held and released in one step: the pen's two colour words
  // set, and interned when either changed (a record sets each colour at most once, so a change
  // cannot undo itself).
  for (; i < n; i++) {
    hint(i + kAhead, i + kAhead / 2);
    const SgrPrintText& e = run[i];
    style::Style& pen = s.cursor.style;
    uint64_t old_fg;
    uint64_t old_bg;
    std::memcpy(&old_fg, &pen.fg_color, sizeof old_fg);
    std::memcpy(&old_bg, &pen.bg_color, sizeof old_bg);
    // While the hashes hold, the pen's colours are the ones the pass above went through.
    unsigned change = changes[i];
    if (!ahead_holds) [[unlikely]] {
      change = unsigned{e.fg != SgrPrintText::kNone && !sameColorWord(old_fg, e.fg)} |
               unsigned{e.bg != SgrPrintText::kNone && !sameColorWord(old_bg, e.bg)} << 1;
    }
    if (change & 1) std::memcpy(static_cast<void*>(&pen.fg_color), &e.fg, sizeof e.fg);
    if (change & 2) std::memcpy(static_cast<void*>(&pen.bg_color), &e.bg, sizeof e.bg);
    if (change != 0) {
      auto r = ahead_holds ? s.manualStyleUpdateHinted(hashes[i]) : s.manualStyleUpdate();
      if (!r) [[unlikely]] {
        // releasePen's failure: the pen as before the record's change.
        std::memcpy(static_cast<void*>(&pen.fg_color), &old_fg, sizeof old_fg);
        std::memcpy(static_cast<void*>(&pen.bg_color), &old_bg, sizeof old_bg);
        restoreStyleAfterFailure(r.error());
        ahead_holds = false;
      }
      // The intern moved the cursor's row: the stretch ends, and one starts again below on the
      // row's new cells (with no stretch, room is 0 already).
      if (s.cursor.page_cell != stretch.cell) [[unlikely]]
        room = 0;
    }
    if (e.len > room && !one_by_one) {
      room = terminal->shortRoom((n - i) * SgrPrintText::kMaxText);
      if (e.len <= room) terminal->beginShortStretch(stretch);
      readHintPage();
    }
    if (e.len <= room) [[likely]] {
      room -= e.len;
      if (Terminal::printShortStretch(stretch, e.text, e.len) == style::default_id) [[unlikely]]
        ahead_holds = false;
    } else {
      room = 0;
      terminal->endShortStretch(stretch);
      print(e);
    }
  }
  terminal->endShortStretch(stretch);
}

bool Handler::internPen() {
  Screen& s = screen();
  auto r = s.manualStyleUpdate();
  if (r) return true;
  s.cursor.style = pen_before_;
  restoreStyleAfterFailure(r.error());
  return false;
}

void Handler::restoreStyleAfterFailure(Error err) {
  Screen& s = screen();
  if (auto again = s.manualStyleUpdate(); !again) {
    kScreenLog.warn("setAttribute error restoring old style after failure err=", again.error());
    s.cursor.style = style::Style{};
    (void)s.manualStyleUpdate();  // the default style never fails
  }
  failure(ActionTag::set_attribute, err);
}

void Handler::decaln() {
  Terminal& t = *terminal;
  Screen& s = screen();
  const style::Style old = s.cursor.style;
  style::Style pen{};
  pen.fg_color = old.fg_color;
  pen.bg_color = old.bg_color;
  s.cursor.style = pen;
  if (auto r = s.manualStyleUpdate(); !r) {
    s.cursor.style = old;
    if (!s.manualStyleUpdate()) {
      s.cursor.style = style::Style{};
      (void)s.manualStyleUpdate();
    }
    return failure(ActionTag::decaln, r.error());
  }
  t.scrolling_region =
      ScrollingRegion{0, static_cast<uint16_t>(t.rows - 1), 0, static_cast<uint16_t>(t.cols - 1)};
  t.modes.set(Mode::origin, false);
  t.setCursorPos(1, 1);
  s.clearRows(Point{PointTag::active, {0, 0}}, std::nullopt, false);
  // The cursor visits every row so that the pen's style id is the one of that row's page (the
  // active area may span pages, each with its own style set).
  for (uint16_t y = 0; y < t.rows; y++) {
    s.cursorAbsolute(0, y);
    page::Page& page = s.cursorPage();
    page::Row& row = *s.cursor.page_row;
    const style::Id id = s.cursor.style_id;
    page::Cell e{};
    e.set_codepoint('E');
    e.set_style_id(id);
    for (page::Cell& c : page.getCells(&row)) c = e;
    if (id != style::default_id) {
      page.styles.useMultiple(page.base(), id, page.size.cols);
      row.set_styled(true);
    }
    row.set_dirty(true);
  }
  t.setCursorPos(1, 1);
}

// ---------------------------------------------------------------------------------------------
// PtyWriter

void PtyWriter::flush() {
  if (len_ == 0) return;
  buf_[len_] = 0;
  handler_.writePty(std::span<const uint8_t>(buf_.data(), len_));
  len_ = 0;
}

void PtyWriter::write(std::span<const uint8_t> bytes) {
  const size_t cap = buf_.size() - 1;  // the last byte holds the 0 after the data
  while (!bytes.empty()) {
    if (len_ == cap) flush();
    const size_t n = std::min(cap - len_, bytes.size());
    std::memcpy(buf_.data() + len_, bytes.data(), n);
    len_ += n;
    bytes = bytes.subspan(n);
  }
}

size_t PtyWriter::drain(std::span<const std::span<const uint8_t>> data, size_t splat) {
  flush();
  size_t consumed = 0;
  for (size_t i = 0; i < data.size(); i++) {
    const bool last = i + 1 == data.size();
    const size_t times = last ? splat : 1;
    for (size_t k = 0; k < times; k++) {
      write(data[i]);
      consumed += data[i].size();
    }
    flush();
  }
  return consumed;
}

}  // namespace brivant::terminal::stream_terminal
