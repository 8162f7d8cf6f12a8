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

// Every mode in bit order (bit i of the packed word belongs to the i-th entry): name and key
// (the mode number, with bit 15 set for an ANSI mode).
#define BRIVANT_MODES(X)                        \
  X(disable_keyboard, kAnsiBit | 2)   /* KAM */ \
  X(insert, kAnsiBit | 4)             /* IRM */ \
  X(send_receive_mode, kAnsiBit | 12) /* SRM */ \
  X(linefeed, kAnsiBit | 20)          /* LNM */ \
  X(cursor_keys, 1)                             \
  X(column_132, 3)                              \
  X(slow_scroll, 4)                             \
  X(reverse_colors, 5)                          \
  X(origin, 6)                                  \
  X(wraparound, 7)                              \
  X(autorepeat, 8)                              \
  X(mouse_event_x10, 9)                         \
  X(cursor_blinking, 12)                        \
  X(cursor_visible, 25)                         \
  X(enable_mode_3, 40)                          \
  X(reverse_wrap, 45)                           \
  X(alt_screen_legacy, 47)                      \
  X(keypad_keys, 66)                            \
  X(backarrow_sends_backspace, 67)              \
  X(enable_left_and_right_margin, 69)           \
  X(mouse_event_normal, 1000)                   \
  X(mouse_event_button, 1002)                   \
  X(mouse_event_any, 1003)                      \
  X(focus_event, 1004)                          \
  X(mouse_format_utf8, 1005)                    \
  X(mouse_format_sgr, 1006)                     \
  X(mouse_alternate_scroll, 1007)               \
  X(mouse_format_urxvt, 1015)                   \
  X(mouse_format_sgr_pixels, 1016)              \
  X(ignore_keypad_with_numlock, 1035)           \
  X(alt_esc_prefix, 1036)                       \
  X(alt_sends_escape, 1039)                     \
  X(reverse_wrap_extended, 1045)                \
  X(alt_screen, 1047)                           \
  X(save_cursor, 1048)                          \
  X(alt_screen_save_cursor_clear_enter, 1049)   \
  X(bracketed_paste, 2004)                      \
  X(synchronized_output, 2026)                  \
  X(grapheme_cluster, 2027)                     \
  X(report_color_scheme, 2031)                  \
  X(report_visibility, 2033)                    \
  X(in_band_size_reports, 2048)                 \
  X(kitty_clipboard_events, 5522)

// A mode key: the mode number, with bit 15 set for an ANSI mode. ANSI modes are set with
// CSI Pn h/l, DEC private modes with CSI ? Pn h/l.
enum class Mode : uint16_t {
#define BRIVANT_MODE_ENUM(name, key) name = (key),
  BRIVANT_MODES(BRIVANT_MODE_ENUM)
#undef BRIVANT_MODE_ENUM
};

#define BRIVANT_MODE_COUNT(name, key) +1
constexpr size_t kModeCount = 0 BRIVANT_MODES(BRIVANT_MODE_COUNT);
#undef BRIVANT_MODE_COUNT
static_assert(kModeCount == 43);

// The modes in bit order: bit i of the packed word belongs to kBitOrder[i].
inline constexpr std::array<Mode, kModeCount> kBitOrder = {
#define BRIVANT_MODE_ORDER(name, key) Mode::name,
    BRIVANT_MODES(BRIVANT_MODE_ORDER)
#undef BRIVANT_MODE_ORDER
};

// The built-in default word: ANSI 12 and DEC 7, 25, 1007, 1035, 1036 set.
constexpr uint64_t kBuiltinDefaults = 0x64002204;
// Bits 0-42: the only bits a packed word may have set.
constexpr uint64_t kPackedMask = (uint64_t{1} << kModeCount) - 1;

constexpr uint16_t number(Mode m) { return static_cast<uint16_t>(m) & ~kAnsiBit; }
constexpr bool isAnsi(Mode m) { return (static_cast<uint16_t>(m) & kAnsiBit) != 0; }

// The mode's bit index in the packed word. A switch, so that a constant key folds to a constant
// index and a received one is a table jump.
[[gnu::always_inline]] constexpr unsigned bitIndex(Mode m) {
  enum : unsigned {
#define BRIVANT_MODE_INDEX(name, key) index_##name,
    BRIVANT_MODES(BRIVANT_MODE_INDEX)
#undef BRIVANT_MODE_INDEX
  };
  switch (m) {
#define BRIVANT_MODE_CASE(name, key) \
  case Mode::name:                   \
    return index_##name;
    BRIVANT_MODES(BRIVANT_MODE_CASE)
#undef BRIVANT_MODE_CASE
  }
  return kModeCount;  // not a mode; never reached for a valid key
}

// The Mode for a received number; none for an unknown number or one with bit 15 set.
std::optional<Mode> modeFromInt(uint16_t value, bool ansi);

[[gnu::always_inline]] constexpr bool getPacked(uint64_t packed, Mode m) {
  return (packed >> bitIndex(m)) & 1;
}
[[gnu::always_inline]] constexpr void setPacked(uint64_t& packed, Mode m, bool value) {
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
    BRIVANT_TRY(w.writeAll(ansi ? "\x1b[" : "\x1b[?"));
    BRIVANT_TRY(lib::writeDecimal(w, value));
    BRIVANT_TRY(w.writeAll(";"));
    BRIVANT_TRY(lib::writeDecimal(w, static_cast<uint8_t>(state)));
    return w.writeAll("$y");
  }
};

// The three packed words a terminal keeps.
struct ModeState {
  uint64_t values = kBuiltinDefaults;
  uint64_t saved = kBuiltinDefaults;  // XTSAVE / XTRESTORE
  uint64_t defaults = kBuiltinDefaults;

  [[gnu::always_inline]] bool get(Mode m) const { return getPacked(values, m); }
  [[gnu::always_inline]] void set(Mode m, bool v) { setPacked(values, m, v); }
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
