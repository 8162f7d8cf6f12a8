// The terminal's 43 modes: their keys, the packed word that holds one bit per mode in a fixed
// order (snapshots store that word, so the order never changes), the three words a terminal
// keeps, lookup of a received mode number, and the DECRQM report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/FixedWriter.h"
#include "lib/error.h"

namespace brivant::terminal::modes {

constexpr uint16_t kAnsiBit = 0x8000;

// A mode key: the mode number, with bit 15 set for an ANSI mode.
enum class Mode : uint16_t {
  // ANSI modes (CSI Pn h/l).
  disable_keyboard = kAnsiBit | 2,    // KAM
  insert = kAnsiBit | 4,              // IRM
  send_receive_mode = kAnsiBit | 12,  // SRM
  linefeed = kAnsiBit | 20,           // LNM
  // DEC private modes (CSI ? Pn h/l).
  cursor_keys = 1,
  column_132 = 3,
  slow_scroll = 4,
  reverse_colors = 5,
  origin = 6,
  wraparound = 7,
  autorepeat = 8,
  mouse_event_x10 = 9,
  cursor_blinking = 12,
  cursor_visible = 25,
  enable_mode_3 = 40,
  reverse_wrap = 45,
  alt_screen_legacy = 47,
  keypad_keys = 66,
  backarrow_sends_backspace = 67,
  enable_left_and_right_margin = 69,
  mouse_event_normal = 1000,
  mouse_event_button = 1002,
  mouse_event_any = 1003,
  focus_event = 1004,
  mouse_format_utf8 = 1005,
  mouse_format_sgr = 1006,
  mouse_alternate_scroll = 1007,
  mouse_format_urxvt = 1015,
  mouse_format_sgr_pixels = 1016,
  ignore_keypad_with_numlock = 1035,
  alt_esc_prefix = 1036,
  alt_sends_escape = 1039,
  reverse_wrap_extended = 1045,
  alt_screen = 1047,
  save_cursor = 1048,
  alt_screen_save_cursor_clear_enter = 1049,
  bracketed_paste = 2004,
  synchronized_output = 2026,
  grapheme_cluster = 2027,
  report_color_scheme = 2031,
  report_visibility = 2033,
  in_band_size_reports = 2048,
  kitty_clipboard_events = 5522,
};

constexpr size_t kModeCount = 43;

// The modes in bit order: bit i of the packed word belongs to kBitOrder[i].
inline constexpr std::array<Mode, kModeCount> kBitOrder = {
    Mode::disable_keyboard,
    Mode::insert,
    Mode::send_receive_mode,
    Mode::linefeed,
    Mode::cursor_keys,
    Mode::column_132,
    Mode::slow_scroll,
    Mode::reverse_colors,
    Mode::origin,
    Mode::wraparound,
    Mode::autorepeat,
    Mode::mouse_event_x10,
    Mode::cursor_blinking,
    Mode::cursor_visible,
    Mode::enable_mode_3,
    Mode::reverse_wrap,
    Mode::alt_screen_legacy,
    Mode::keypad_keys,
    Mode::backarrow_sends_backspace,
    Mode::enable_left_and_right_margin,
    Mode::mouse_event_normal,
    Mode::mouse_event_button,
    Mode::mouse_event_any,
    Mode::focus_event,
    Mode::mouse_format_utf8,
    Mode::mouse_format_sgr,
    Mode::mouse_alternate_scroll,
    Mode::mouse_format_urxvt,
    Mode::mouse_format_sgr_pixels,
    Mode::ignore_keypad_with_numlock,
    Mode::alt_esc_prefix,
    Mode::alt_sends_escape,
    Mode::reverse_wrap_extended,
    Mode::alt_screen,
    Mode::save_cursor,
    Mode::alt_screen_save_cursor_clear_enter,
    Mode::bracketed_paste,
    Mode::synchronized_output,
    Mode::grapheme_cluster,
    Mode::report_color_scheme,
    Mode::report_visibility,
    Mode::in_band_size_reports,
    Mode::kitty_clipboard_events,
};

// The built-in default word: ANSI 12 and DEC 7, 25, 1007, 1035, 1036 set.
constexpr uint64_t kBuiltinDefaults = 0x64002204;
// Bits 0-42: the only bits a packed word may have set.
constexpr uint64_t kPackedMask = (uint64_t{1} << kModeCount) - 1;

constexpr uint16_t number(Mode m) { return static_cast<uint16_t>(m) & ~kAnsiBit; }
constexpr bool isAnsi(Mode m) { return (static_cast<uint16_t>(m) & kAnsiBit) != 0; }

// The mode's bit index in the packed word.
constexpr unsigned bitIndex(Mode m) {
  for (unsigned i = 0; i < kModeCount; i++) {
    if (kBitOrder[i] == m) return i;
  }
  return kModeCount;  // not a mode; never reached for a valid key
}

// The Mode for a received number; none for an unknown number or one with bit 15 set.
std::optional<Mode> modeFromInt(uint16_t value, bool ansi);

constexpr bool getPacked(uint64_t packed, Mode m) { return (packed >> bitIndex(m)) & 1; }
constexpr void setPacked(uint64_t& packed, Mode m, bool value) {
  const uint64_t bit = uint64_t{1} << bitIndex(m);
  packed = value ? (packed | bit) : (packed & ~bit);
}

// The DECRQM reply.
struct Report {
  enum class State : uint8_t {
    not_recognized = 0,
    set = 1,
    reset = 2,
    permanently_reset = 4,
  };

  uint16_t value = 0;
  bool ansi = false;
  State state = State::not_recognized;

  // ESC [ (? for DEC) number ; state $ y. The longest reply is 12 bytes.
  template <class W>
  [[nodiscard]] Result<void> encode(W& w) const {
    TRY(w.writeAll(ansi ? "\x1b[" : "\x1b[?"));
    TRY(lib::writeDecimal(w, value));
    TRY(w.writeAll(";"));
    TRY(lib::writeDecimal(w, static_cast<uint8_t>(state)));
    return w.writeAll("$y");
  }
};

// The three packed words a terminal keeps.
struct ModeState {
  uint64_t values = kBuiltinDefaults;
  uint64_t saved = kBuiltinDefaults;  // XTSAVE / XTRESTORE
  uint64_t defaults = kBuiltinDefaults;

  bool get(Mode m) const { return getPacked(values, m); }
  void set(Mode m, bool v) { setPacked(values, m, v); }
  void save(Mode m) { setPacked(saved, m, get(m)); }
  // Restores the saved value into the current values and returns it.
  bool restore(Mode m) {
    const bool v = getPacked(saved, m);
    set(m, v);
    return v;
  }
  void reset() { values = defaults; }

  static Report getReport(uint16_t value, bool ansi, uint64_t packed);
};

}  // namespace brivant::terminal::modes
