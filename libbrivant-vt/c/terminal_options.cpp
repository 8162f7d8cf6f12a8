// brivant_terminal_set and brivant_terminal_get: thin dispatchers from the numbered options and
// queries to the handle, its handler and its terminal.
#include <cstddef>
#include <cstring>

#include "c/object.h"
#include "c/result.h"
#include "c/style.h"
#include "c/terminal.h"
#include "parser/osc/parsers/semantic_prompt.h"
#include "screen/cursor_style.h"
#include "screen/mouse.h"

namespace ct = brivant::terminal::c::terminal;
using brivant::Error;

// The header's enums name the library's own values.
namespace {
namespace bt = brivant::terminal;
// Enum values cross the C boundary as plain integers: setOption casts a uint32_t to CursorStyle
// and getData casts mouse_shape back. A C++ enum reordered so that one of the checked values moves
// fails the build here instead of changing what an embedder reads.
static_assert(BRIVANT_CURSOR_BLOCK_HOLLOW == static_cast<int>(bt::CursorStyle::block_hollow));
// Two shapes are compared, so a shape inserted before text, or between text and zoom_out, shifts
// at least one of the values and is caught.
static_assert(BRIVANT_MOUSE_SHAPE_TEXT == static_cast<int>(bt::mouse::Shape::text) &&
              BRIVANT_MOUSE_SHAPE_ZOOM_OUT == static_cast<int>(bt::mouse::Shape::zoom_out));
static_assert(BRIVANT_STYLE_COLOR_RGB == static_cast<int>(bt::style::Color::Tag::rgb));
static_assert(BRIVANT_UNDERLINE_DASHED == static_cast<int>(bt::style::Underline::dashed));
static_assert(BRIVANT_PROMPT_SECONDARY ==
              static_cast<int>(bt::osc::parsers::semantic_prompt::PromptKind::secondary));
}  // namespace
using brivant::terminal::PageList;
using brivant::terminal::Screen;
using brivant::terminal::ScreenKey;
using brivant::terminal::Terminal;
using brivant::terminal::c::load;
using brivant::terminal::color::RGB;
using brivant::terminal::modes::Mode;

// load and store copy raw bytes, so these sizes are part of the contract with the caller. A
// palette is 256 entries of 3 bytes, 768 in all, with no padding.
static_assert(sizeof(BrivantRgb) == 3 && sizeof(BrivantRgbPalette) == 768);
// An 8-byte pointer followed by an 8-byte length; a target with 4-byte pointers stops at this
// line.
static_assert(sizeof(BrivantString) == 16 && offsetof(BrivantString, len) == 8);
// The mode number takes bytes 0 and 1, the flag byte 2, and one byte of padding makes 4.
static_assert(sizeof(BrivantModeValue) == 4 && offsetof(BrivantModeValue, value) == 2);
static_assert(sizeof(BrivantScrollbar) == 24);
// A 16-byte head (size, then valid) is followed by two blocks of six 8-byte counters: 16 + 48 =
// 64, and 64 + 48 = 112. Query 42 compares the caller's size with this total.
static_assert(sizeof(BrivantMemoryUsage) == 112 && offsetof(BrivantMemoryUsage, valid) == 8 &&
              offsetof(BrivantMemoryUsage, primary) == 16 &&
              offsetof(BrivantMemoryUsage, alternate) == 64);
// Colour options load an RGB straight from the caller's BrivantRgb, so the two must have the same
// size.
static_assert(sizeof(RGB) == sizeof(BrivantRgb));

namespace {

// Highest number with a case in setOption. A new case needs this raised too, or
// brivant_terminal_set refuses the number before the switch sees it.
constexpr uint32_t kMaxOption = 47;
// The same bound for getData, where numbering starts at 1.
constexpr uint32_t kMaxData = 42;
// Longest directory option 17 accepts, in bytes: 1024 is taken, 1025 is refused.
constexpr size_t kKittyTempDirMax = 1024;
// Gives an empty string a real address, so a caller gets a pointer to a 0 byte rather than null.
constexpr uint8_t kEmpty[1] = {0};

// Writes exactly sizeof(T) bytes and knows nothing of the caller's buffer. That is why many calls
// below spell out T: it fixes the width the query promises, whatever type the field has. memcpy
// also spares the caller any alignment rule.
template <class T>
BrivantResultCode store(void* out, const T& v) {
  std::memcpy(out, &v, sizeof v);
  return BRIVANT_SUCCESS;
}

// The result borrows the bytes; it goes stale once their owner changes or frees them.
BrivantString stringOf(std::span<const uint8_t> bytes) {
  return BrivantString{bytes.empty() ? kEmpty : bytes.data(), bytes.size()};
}

// A mode of the C numbering (ANSI modes carry 0x8000), if known.
std::optional<Mode> modeOf(uint16_t number) {
  // 0x800C is ANSI mode 12, while plain 12 is the private mode of that number.
  const bool ansi = (number & brivant::terminal::modes::kAnsiBit) != 0;
  // The flag is stripped before the lookup. An unknown number gives no mode, which both callers
  // turn into BRIVANT_INVALID_VALUE.
  return brivant::terminal::modes::modeFromInt(
      static_cast<uint16_t>(number & ~brivant::terminal::modes::kAnsiBit), ansi);
}

// Modes whose default may not be changed: those with side effects a stored bit cannot give.
bool defaultRefused(Mode m) {
  // A mode not listed may have its default changed, so a new mode with side effects has to be
  // added here.
  switch (m) {
    case Mode::column_132:
    case Mode::origin:
    case Mode::mouse_event_x10:
    case Mode::cursor_blinking:
    case Mode::alt_screen_legacy:
    case Mode::enable_left_and_right_margin:
    case Mode::mouse_event_normal:
    case Mode::mouse_event_button:
    case Mode::mouse_event_any:
    case Mode::mouse_format_utf8:
    case Mode::mouse_format_sgr:
    case Mode::mouse_format_urxvt:
    case Mode::mouse_format_sgr_pixels:
    case Mode::alt_screen:
    case Mode::save_cursor:
    case Mode::alt_screen_save_cursor_clear_enter:
    case Mode::synchronized_output:
    case Mode::report_visibility:
      return true;
    default:
      return false;
  }
}

// The terminal's texts (title, working directory) hold a 0 byte after the text.
BrivantResultCode setText(brivant::datastruct::ArrayList<uint8_t>& text, const void* value) {
  // NULL empties the text, as a string of length 0 does further down.
  if (value == nullptr) {
    text.clear();
    return BRIVANT_SUCCESS;
  }
  const auto s = load<BrivantString>(value);
  // The buffer needs len + 1 bytes, which would wrap to 0 for SIZE_MAX.
  if (s.len == SIZE_MAX) return BRIVANT_OUT_OF_MEMORY;
  if (s.len != 0 && s.ptr == nullptr) return BRIVANT_INVALID_VALUE;
  if (s.len == 0) {
    text.clear();
    return BRIVANT_SUCCESS;
  }
  // A 10-byte text needs a capacity of 11, hence <= and not <. Growing comes before clear, so a
  // failed allocation leaves the old text in place, and the two appends that follow have their
  // room already, which is why their results are dropped.
  if (text.capacity() <= s.len && !text.ensureTotalCapacityPrecise(s.len + 1)) {
    return BRIVANT_OUT_OF_MEMORY;
  }
  text.clear();
  (void)text.appendSlice(std::span<const uint8_t>(s.ptr, s.len));
  (void)text.append(0);
  return BRIVANT_SUCCESS;
}

// The reported length leaves out the stored 0 byte: "hello" comes back with length 5.
BrivantString textOf(const brivant::datastruct::ArrayList<uint8_t>& text) {
  return stringOf(Terminal::storedText(text));
}

// Carries a changed default over to the live cursor, but just while the cursor still follows the
// default. A style that a program chose stays until it asks for the default again.
void applyDefaultCursor(Terminal& t) {
  if (!t.cursor_style_is_default) return;
  t.screen().cursor.visual_style = t.default_cursor_style;
  // With no blink default stored, the cursor blinks.
  t.modes.set(Mode::cursor_blinking, t.default_cursor_blink.value_or(true));
}

// The image-loading options of every screen that exists. A screen made later copies the
// primary's.
template <class F>
void forEachMedium(ct::TerminalHandle& h, F&& f) {
  Terminal& t = *h.terminal;
  for (ScreenKey key : {ScreenKey::primary, ScreenKey::alternate}) {
    // The alternate screen may not exist yet, in which case get returns null.
    if (Screen* s = t.screens.get(key)) f(s->image_storage.medium);
  }
}

using Medium = brivant::terminal::kitty::graphics_image::MediumOptions;

// Works on the primary screen even while the alternate is active. NULL lifts the limit, 0 turns
// scrollback off and drops the history, and another number trims to that many bytes.
BrivantResultCode setScrollbackBytes(Terminal& t, const void* value) {
  Screen& s = *t.screens.get(ScreenKey::primary);
  PageList& list = s.page_list;
  // The optional keeps NULL apart from an explicit 0: an empty optional does not equal 0 in the
  // test below.
  const std::optional<uint64_t> limit =
      value == nullptr ? std::nullopt : std::optional<uint64_t>(load<uint64_t>(value));
  // UINT64_MAX stands for no limit; query 34 turns it back into BRIVANT_NO_VALUE.
  list.limits.max_bytes = limit.value_or(UINT64_MAX);
  list.limits.enforce(list, PageList::Limits::Mode::bytes);
  s.image_storage.dirty++;
  if (limit == 0) {
    // The order matters. The viewport leaves the history before the rows go, images in the history
    // are erased while those rows still exist, and the cursor, which holds a pointer to its row,
    // is reloaded last.
    list.scroll(PageList::ScrollRequest::toActive());
    s.scrollback_disabled = true;
    s.image_storage.eraseHistory(s);
    list.eraseHistory();
    s.cursorReload();
  } else {
    // Lifting the limit lets history grow again but does not bring back erased rows.
    s.scrollback_disabled = false;
  }
  return BRIVANT_SUCCESS;
}

// Replaces the selection of the active screen. The end points become tracked pins, so they take
// part in the page list's bookkeeping until clearSelection releases them.
BrivantResultCode setSelection(Terminal& t, const void* value) {
  Screen& s = t.screen();
  if (value == nullptr) {
    s.clearSelection();
    s.render_dirty |= 1;
    return BRIVANT_SUCCESS;
  }
  const auto r = load<BrivantSelectionRange>(value);
  // A range without nodes is an error and not a way to clear; that takes a NULL value.
  if (r.start.node == nullptr || r.end.node == nullptr) return BRIVANT_INVALID_VALUE;
  // Pin takes y before x, the reverse of BrivantGridRef, so the order of the arguments is
  // deliberate.
  auto pin = [](const BrivantGridRef& g) {
    return PageList::Pin{static_cast<PageList::Node*>(g.node), g.y, g.x};
  };
  brivant::terminal::Selection sel =
      brivant::terminal::Selection::init(pin(r.start), pin(r.end), r.rectangle);
  // The new pins are tracked before the old selection is cleared, so running out of memory leaves
  // the old one as it was.
  if (!sel.track(s.page_list)) return BRIVANT_OUT_OF_MEMORY;
  s.clearSelection();
  s.selection = sel;
  s.render_dirty |= 1;
  return BRIVANT_SUCCESS;
}

// The option number decides what value points to. NULL mostly means the default, with exceptions:
// 16, 18 and 24 ignore it, and 33 and 34 refuse it.
BrivantResultCode setOption(ct::TerminalHandle& h, uint32_t option, const void* value) {
  Terminal& t = *h.terminal;
  ct::Handler& handler = h.handler();
  ct::Callbacks& cb = h.callbacks;
  // Here value is the function pointer itself, not the address of one. sync then brings the
  // handler's effects in line, so NULL removes the callback there too.
  auto callback = [&](auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(const_cast<void*>(value));
    ct::Effects::sync(h);
    return BRIVANT_SUCCESS;
  };
  auto u64 = [&](uint64_t fallback) { return value ? load<uint64_t>(value) : fallback; };
  auto boolean = [&](bool fallback) { return value ? load<bool>(value) : fallback; };
  // Sets the default alone. A colour that a program set by escape sequence stays the current one,
  // and the status flag goes up even if the colour is the same.
  auto colour = [&](brivant::terminal::color::DynamicRGB& c) {
    c.default_ = value ? std::optional<RGB>(load<RGB>(value)) : std::nullopt;
    t.status_flags |= Terminal::kStatusColorsChanged;
    return BRIVANT_SUCCESS;
  };
  switch (option) {
    case 0:
      // Stored as it is and handed back to the callbacks; the embedder keeps ownership.
      h.userdata = const_cast<void*>(value);
      return BRIVANT_SUCCESS;
    case 1:
      return callback(cb.write_pty);
    case 2:
      return callback(cb.bell);
    case 3:
      return callback(cb.enquiry);
    case 4:
      return callback(cb.xtversion);
    case 5:
      return callback(cb.title_changed);
    case 6:
      return callback(cb.size);
    case 7:
      return callback(cb.color_scheme);
    case 8:
      return callback(cb.device_attributes);
    case 9:
      return setText(t.title, value);
    case 10:
      return setText(t.pwd, value);
    case 11:
      return colour(t.colors.foreground);
    case 12:
      return colour(t.colors.background);
    case 13:
      return colour(t.colors.cursor);
    case 14: {
      using brivant::terminal::color::Palette;
      const Palette palette =
          value ? load<Palette>(value) : brivant::terminal::color::builtinPalette();
      // Entries that a program changed keep their colour under the new default. The status flag is
      // raised after the call succeeds, so a failure signals nothing.
      if (!t.colors.palette.changeDefault(t.alloc, palette)) return BRIVANT_OUT_OF_MEMORY;
      t.status_flags |= Terminal::kStatusColorsChanged;
      return BRIVANT_SUCCESS;
    }
    case 15: {
      const uint64_t limit = u64(0);
      for (ScreenKey key : {ScreenKey::primary, ScreenKey::alternate}) {
        if (Screen* s = t.screens.get(key)) s->image_storage.setLimit(t.alloc, *s, limit);
      }
      return BRIVANT_SUCCESS;
    }
    case 16:
      // NULL leaves the permission as it stands rather than withdrawing it.
      if (value != nullptr) {
        const bool v = load<bool>(value);
        forEachMedium(h, [v](Medium& m) { m.file = v; });
      }
      return BRIVANT_SUCCESS;
    case 17: {
      if (value == nullptr) {
        // The screens hold views into kitty_temp_dir, so those are emptied before the buffer is
        // freed.
        forEachMedium(h, [](Medium& m) { m.temp_dir = {}; });
        h.alloc.free(h.kitty_temp_dir);
        h.kitty_temp_dir = {};
        return BRIVANT_SUCCESS;
      }
      const auto s = load<BrivantString>(value);
      // A directory that is too long is reported as out of memory, unlike a long terminal name in
      // option 37, which is an invalid value.
      if (s.len > kKittyTempDirMax) return BRIVANT_OUT_OF_MEMORY;
      if (s.len != 0 && s.ptr == nullptr) return BRIVANT_INVALID_VALUE;
      std::span<uint8_t> copy;
      if (s.len != 0) {
        // The new copy is made before the old one is freed, so a failed allocation changes
        // nothing.
        auto c = h.alloc.alloc<uint8_t>(s.len);
        if (!c) return BRIVANT_OUT_OF_MEMORY;
        copy = *c;
        std::memcpy(copy.data(), s.ptr, s.len);
      }
      h.alloc.free(h.kitty_temp_dir);
      h.kitty_temp_dir = copy;
      // Both screens share this view of the handle's buffer, so it must be replaced whenever the
      // buffer is.
      const std::string_view dir(reinterpret_cast<const char*>(copy.data()), copy.size());
      forEachMedium(h, [dir](Medium& m) { m.temp_dir = dir; });
      return BRIVANT_SUCCESS;
    }
    case 18:
      if (value != nullptr) {
        const bool v = load<bool>(value);
        forEachMedium(h, [v](Medium& m) { m.shared_memory = v; });
      }
      return BRIVANT_SUCCESS;
    case 19:
      // NULL removes the limit, which differs from a limit of 0. This option sets the kitty and
      // glyph limits together while option 20 touches kitty alone, so 19 sent after 20 overrides
      // it.
      h.stream.apc.kitty_payload_limit = value ? std::optional<uint64_t>(u64(0)) : std::nullopt;
      h.stream.apc.glyph_payload_limit = h.stream.apc.kitty_payload_limit;
      return BRIVANT_SUCCESS;
    case 20:
      h.stream.apc.kitty_payload_limit = value ? std::optional<uint64_t>(u64(0)) : std::nullopt;
      return BRIVANT_SUCCESS;
    case 21:
      return setSelection(t, value);
    case 22: {
      // NULL selects style 1, the block. Values 0 to 3 are accepted; the check comes before the
      // cast so that no number outside the enum is stored.
      const uint32_t style = value ? load<uint32_t>(value) : 1;
      if (style > 3) return BRIVANT_INVALID_VALUE;
      t.default_cursor_style = static_cast<brivant::terminal::CursorStyle>(style);
      applyDefaultCursor(t);
      return BRIVANT_SUCCESS;
    }
    case 23:
      // NULL stores false rather than an empty optional, so the default cursor then stops
      // blinking.
      t.default_cursor_blink = boolean(false);
      applyDefaultCursor(t);
      return BRIVANT_SUCCESS;
    case 24:
      if (value != nullptr) {
        h.stream.apc.glyph_enabled = load<bool>(value);
        // Switching glyphs off also frees those already registered; switching them on again does
        // not restore them.
        if (!h.stream.apc.glyph_enabled) t.glossary.clearAndFree(t.alloc);
      }
      return BRIVANT_SUCCESS;
    case 25:
      return callback(cb.pwd_changed);
    case 26:
      return callback(cb.clipboard_write);
    case 27:
      return setScrollbackBytes(t, value);
    case 28: {
      Screen& s = *t.screens.get(ScreenKey::primary);
      // Unlike the byte limit, a row limit of 0 does not set scrollback_disabled.
      s.page_list.limits.max_rows = value ? load<uint64_t>(value) : UINT64_MAX;
      s.page_list.limits.enforce(s.page_list, PageList::Limits::Mode::rows);
      s.image_storage.dirty++;
      return BRIVANT_SUCCESS;
    }
    case 29:
      return callback(cb.desktop_notification);
    case 30:
      return callback(cb.progress_report);
    case 31:
      ct::setContinuationMaxBytes(h, u64(0));
      return BRIVANT_SUCCESS;
    case 32:
      handler.title_reports_allowed = boolean(false);
      return BRIVANT_SUCCESS;
    case 33:
    case 34: {
      // 33 and 34 share the lookup and both set the current bit; 33 also stores it as the default
      // that a full reset restores. Just the bit changes: setting 1049 here does not switch
      // screens.
      if (value == nullptr) return BRIVANT_INVALID_VALUE;
      const auto mv = load<BrivantModeValue>(value);
      const auto mode = modeOf(mv.mode);
      if (!mode || (option == 33 && defaultRefused(*mode))) return BRIVANT_INVALID_VALUE;
      t.modes.set(*mode, mv.value);
      if (option == 33) brivant::terminal::modes::setPacked(t.modes.defaults, *mode, mv.value);
      return BRIVANT_SUCCESS;
    }
    case 35:
      return callback(cb.unknown_sequence);
    case 36: {
      // One number bounds the capture in both the APC and the OSC parser.
      const uint64_t limit = u64(0);
      h.stream.apc.unknown_capture_limit = limit;
      h.stream.osc_parser.max_unknown_bytes = limit;
      return BRIVANT_SUCCESS;
    }
    case 37: {
      // NULL and length 0 both leave name empty, so either clears the terminal name.
      std::string_view name;
      if (value != nullptr) {
        const auto s = load<BrivantString>(value);
        if (s.len > ct::Handler::kTerminalNameMax) return BRIVANT_INVALID_VALUE;
        if (s.len != 0 && s.ptr == nullptr) return BRIVANT_INVALID_VALUE;
        if (s.len != 0) name = std::string_view(reinterpret_cast<const char*>(s.ptr), s.len);
      }
      return handler.setTerminalName(name) ? BRIVANT_SUCCESS : BRIVANT_INVALID_VALUE;
    }
    case 38:
      return callback(cb.clipboard_read);
    case 39:
      handler.kitty_clipboard_limit = u64(ct::Handler::kDefaultKittyClipboardLimit);
      return BRIVANT_SUCCESS;
    case 40:
      // NULL means true here, while the other boolean options fall back to false.
      h.terminal_flag = boolean(true);
      return BRIVANT_SUCCESS;
    case 41:
      return callback(cb.render_hold);
    case 42:
      return callback(cb.semantic_prompt);
    case 43:
      return callback(cb.reset);
    case 44:
      handler.checksum_reports_allowed = boolean(false);
      return BRIVANT_SUCCESS;
    case 45: {
      // Five bits, so 31 is the highest value. It becomes the default and takes effect at once.
      const uint8_t bits = value ? load<uint8_t>(value) : 0;
      if (bits > 31) return BRIVANT_INVALID_VALUE;
      t.default_checksum_extensions = bits;
      t.setChecksumExtensions(bits);
      return BRIVANT_SUCCESS;
    }
    case 46:
      return callback(cb.program_status);
    case 47:
      return callback(cb.resize_window);
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

BrivantScrollbar scrollbar(Screen& s) {
  PageList& list = s.page_list;
  const uint64_t rows = s.rows();
  // Without scrollback the bar covers its whole track: offset 0, and total equal to len.
  if (list.limits.max_bytes == 0 || s.scrollback_disabled) return {rows, 0, rows};
  const uint64_t total = list.total_rows;
  uint64_t offset = 0;
  switch (list.viewport) {
    case PageList::Viewport::active:
      // At the bottom, 51 rows in total on a 5-row screen give offset 46.
      offset = total - rows;
      break;
    case PageList::Viewport::top:
      offset = 0;
      break;
    case PageList::Viewport::pin:
      // Finding the row of a pin is done once and cached in the list. Code that moves the pin has
      // to drop or update viewport_offset, or the bar shows the old place.
      if (!list.viewport_offset) {
        const auto pt = list.pointFromPin(brivant::terminal::PointTag::screen, *list.viewport_pin);
        list.viewport_offset = pt ? pt->coord.y : 0;
      }
      offset = *list.viewport_offset;
      break;
  }
  return {total, offset, rows};
}

BrivantResultCode getColour(const std::optional<RGB>& c, void* out) {
  // On this path out is left untouched.
  if (!c) return BRIVANT_NO_VALUE;
  return store(out, *c);
}

BrivantScreenMemory memoryOf(const Screen* s) {
  // A screen that does not exist reports zeros rather than an error.
  if (s == nullptr) return {};
  const brivant::terminal::ScreenMemoryUsage u = s->memoryUsage();
  return {u.page_count,       u.reserved_bytes, u.resident_bytes, u.compressed_page_count,
          u.compressed_bytes, u.image_bytes};
}

// Most queries answer for the active screen; 34 and 35 read the primary. Queries 37 and 42 also
// read out before writing it, so the caller must fill it in first. Strings and the pointer of
// query 30 are borrowed from the terminal.
BrivantResultCode getData(ct::TerminalHandle& h, uint32_t kind, void* out) {
  Terminal& t = *h.terminal;
  Screen& s = t.screen();
  switch (kind) {
    case 1:
      return store<uint16_t>(out, t.cols);
    case 2:
      return store<uint16_t>(out, t.rows);
    case 3:
      return store<uint16_t>(out, s.cursor.x);
    case 4:
      return store<uint16_t>(out, s.cursor.y);
    case 5:
      return store<bool>(out, s.cursor.pending_wrap);
    case 6:
      return store<uint32_t>(out, static_cast<uint32_t>(t.screens.active_key));
    case 7:
      return store<bool>(out, t.modes.get(Mode::cursor_visible));
    case 8:
      // Reads the entry that idx marks as current and keeps its low five bits.
      return store<uint8_t>(out, s.keyboard_flags.stack[s.keyboard_flags.idx] & 0x1F);
    case 9:
      return store(out, scrollbar(s));
    case 10:
      brivant::terminal::c::style::write(s.cursor.style, out);
      return BRIVANT_SUCCESS;
    case 11:
      // The tracking the mouse encoder copies: resetting any one of the tracking modes ends it
      // although the others stay set, and a press must not be routed to a program that gets none.
      return store<bool>(out, t.mouseEvent() != Terminal::MouseEvent::none);
    case 12:
      return store(out, textOf(t.title));
    case 13:
      return store(out, textOf(t.pwd));
    case 14:
      return store<uint64_t>(out, s.page_list.total_rows);
    case 15:
      return store<uint64_t>(out, s.page_list.total_rows - s.rows());
    case 16:
      return store<uint32_t>(out, t.width_px);
    case 17:
      return store<uint32_t>(out, t.height_px);
    case 18:
      return getColour(t.colors.foreground.get(), out);
    case 19:
      return getColour(t.colors.background.get(), out);
    case 20:
      return getColour(t.colors.cursor.get(), out);
    case 21:
      return store(out, t.colors.palette.current);
    case 22:
      return getColour(t.colors.foreground.default_, out);
    case 23:
      return getColour(t.colors.background.default_, out);
    case 24:
      return getColour(t.colors.cursor.default_, out);
    case 25:
      return store(out, *t.colors.palette.default_palette);
    case 26:
      return store<uint64_t>(out, s.image_storage.total_limit);
    case 27:
      return store<bool>(out, s.image_storage.medium.file);
    case 28: {
      const std::string_view dir = s.image_storage.medium.temp_dir;
      return store(out,
                   stringOf(std::span(reinterpret_cast<const uint8_t*>(dir.data()), dir.size())));
    }
    case 29:
      return store<bool>(out, s.image_storage.medium.shared_memory);
    case 30:
      return store<void*>(out, &s.image_storage);
    case 31: {
      // A stale selection is dropped first, so this query can change the screen.
      s.dropStaleSelection();
      if (!s.selection) return BRIVANT_NO_VALUE;
      const PageList::Pin a = s.selection->start();
      const PageList::Pin b = s.selection->end();
      BrivantSelectionRange r{};
      // Each record carries its own size: 24 for a reference, 64 for the range.
      r.size = sizeof r;
      r.start = BrivantGridRef{sizeof(BrivantGridRef), a.node, a.x, a.y};
      r.end = BrivantGridRef{sizeof(BrivantGridRef), b.node, b.x, b.y};
      r.rectangle = s.selection->rectangle;
      return store(out, r);
    }
    case 32:
      return store<bool>(out, s.page_list.viewport == PageList::Viewport::active);
    case 33:
      return store<bool>(out, h.handler().failed);
    case 34: {
      const uint64_t v = t.screens.get(ScreenKey::primary)->page_list.limits.max_bytes;
      if (v == UINT64_MAX) return BRIVANT_NO_VALUE;
      return store(out, v);
    }
    case 35: {
      const uint64_t v = t.screens.get(ScreenKey::primary)->page_list.limits.max_rows;
      if (v == UINT64_MAX) return BRIVANT_NO_VALUE;
      return store(out, v);
    }
    case 36:
      return store<uint64_t>(out, h.continuation_max_bytes);
    case 37: {
      // The caller puts the mode number into the record, and the answer comes back in the same
      // record.
      auto mv = load<BrivantModeValue>(out);
      const auto mode = modeOf(mv.mode);
      if (!mode) return BRIVANT_INVALID_VALUE;
      mv.value = t.modes.get(*mode);
      return store(out, mv);
    }
    case 38:
      // Both must be at rest: "\x1b[3" leaves the parser inside a sequence, and a lone 0xE4 leaves
      // a character unfinished.
      return store<bool>(out, h.stream.parser.state == brivant::terminal::ParserState::ground &&
                                  !h.stream.utf8.pending());
    case 39: {
      // The alternate screen answers false whatever its rows hold.
      if (!t.isPrimary()) return store<bool>(out, false);
      using brivant::terminal::page::RowPromptKind;
      using brivant::terminal::page::SemanticContent;
      const bool prompt_row = s.cursor.page_row->semantic_prompt() != RowPromptKind::none;
      const bool content = s.cursor.semantic_content == SemanticContent::prompt ||
                           s.cursor.semantic_content == SemanticContent::input;
      return store<bool>(out, prompt_row || content);
    }
    case 40:
      return store<uint64_t>(out, h.handler().kitty_clipboard_limit);
    case 41:
      return store<uint32_t>(out, static_cast<uint32_t>(t.mouse_shape));
    case 42: {
      // The caller states its buffer size in the first 8 bytes. 104 is refused, since 112 bytes
      // are about to be written; a larger size is accepted and returned, with the bytes past 112
      // left alone.
      const uint64_t size = load<uint64_t>(out);
      if (size < sizeof(BrivantMemoryUsage)) return BRIVANT_INVALID_VALUE;
      BrivantMemoryUsage u{};
      u.size = size;
      u.valid = true;
      u.primary = memoryOf(t.screens.get(ScreenKey::primary));
      u.alternate = memoryOf(t.screens.get(ScreenKey::alternate));
      return store(out, u);
    }
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

}  // namespace

extern "C" {

// Checks the handle and the range, then leaves the meaning of value to setOption. A null handle is
// refused silently, a number above 47 with a warning.
BRIVANT_API BrivantResultCode brivant_terminal_set(BrivantTerminal* terminal, uint32_t option,
                                                   const void* value) {
  if (terminal == nullptr) return BRIVANT_INVALID_VALUE;
  if (option > kMaxOption) {
    ct::kLog.warn("terminal_set invalid option value=", option);
    return BRIVANT_INVALID_VALUE;
  }
  return setOption(*ct::fromC(terminal), option, value);
}

BRIVANT_API BrivantResultCode brivant_terminal_get(BrivantTerminal* terminal, uint32_t kind,
                                                   void* out) {
  // Kind 0 is refused here without a warning, so the log line below stands for numbers above 42.
  if (terminal == nullptr || out == nullptr || kind == 0) return BRIVANT_INVALID_VALUE;
  if (kind > kMaxData) {
    ct::kLog.warn("terminal_get invalid data value=", kind);
    return BRIVANT_INVALID_VALUE;
  }
  return getData(*ct::fromC(terminal), kind, out);
}

}  // extern "C"
