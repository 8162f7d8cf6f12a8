// Key events to the bytes a program in the terminal reads: the kitty keyboard protocol whenever
// the terminal's kitty flags are non-zero, the xterm-style legacy encoding otherwise. The options
// are a copy of the terminal's keyboard state; encoding changes nothing and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/BoundedWriter.h"
#include "input/key.h"

namespace brivant::input::key_encode {

// Kitty keyboard protocol flags (CSI > flags u).
namespace kitty_flags {
inline constexpr uint8_t disambiguate = 1;
inline constexpr uint8_t report_events = 2;
inline constexpr uint8_t report_alternates = 4;
inline constexpr uint8_t report_all = 8;
inline constexpr uint8_t report_text = 16;
}  // namespace kitty_flags

struct Options {
  bool cursor_keys = false;                 // DEC 1: cursor keys application mode
  bool keypad_keys = false;                 // DEC 66: application keypad
  bool backarrow_sends_backspace = false;   // DEC 67
  bool ignore_keypad_with_numlock = false;  // DEC 1035
  bool alt_esc_prefix = false;              // DEC 1036: copied; Alt never turns into ESC here
  bool modify_other_keys = false;           // XTMODKEYS level 2
  uint8_t kitty_flags = 0;                  // 5 bits
};

void encode(BoundedWriter& w, const key::KeyEvent& event, const Options& options);
void encodeKitty(BoundedWriter& w, const key::KeyEvent& event, uint8_t flags);
void encodeLegacy(BoundedWriter& w, const key::KeyEvent& event, const Options& options);

// The control byte of a character from 0x20 to 0x7E under ctrl, or -1 when it has none.
int controlByte(uint32_t c);

}  // namespace brivant::input::key_encode
