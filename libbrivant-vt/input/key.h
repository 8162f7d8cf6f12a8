// Keys as the embedder names them: the fixed key numbering (the embedder maps its platform key
// codes onto it), the modifier bits shared with mouse events, and one key event.
#pragma once

#include <cstdint>
#include <string_view>

namespace brivant::input {

// Modifier bits of key and mouse events. Bits 6 and up are carried and never read.
namespace mods {
inline constexpr uint16_t shift = 1u << 0;
inline constexpr uint16_t ctrl = 1u << 1;
inline constexpr uint16_t alt = 1u << 2;
inline constexpr uint16_t super = 1u << 3;
inline constexpr uint16_t caps_lock = 1u << 4;
inline constexpr uint16_t num_lock = 1u << 5;
// The four modifiers proper (no locks).
inline constexpr uint16_t four = shift | ctrl | alt | super;
}  // namespace mods

}  // namespace brivant::input

namespace brivant::input::key {

// 176 keys; the numbers are part of the C interface.
enum class Key : uint32_t {
  unidentified = 0,
  backquote = 1,
  backslash = 2,
  bracket_left = 3,
  bracket_right = 4,
  comma = 5,
  digit_0 = 6,  // to digit_9 = 15
  equal = 16,
  intl_backslash = 17,
  intl_ro = 18,
  intl_yen = 19,
  key_a = 20,  // to key_z = 45
  minus = 46,
  period = 47,
  quote = 48,
  semicolon = 49,
  slash = 50,
  alt_left = 51,
  alt_right = 52,
  backspace = 53,
  caps_lock = 54,
  context_menu = 55,
  control_left = 56,
  control_right = 57,
  enter = 58,
  meta_left = 59,
  meta_right = 60,
  shift_left = 61,
  shift_right = 62,
  space = 63,
  tab = 64,
  convert = 65,
  kana_mode = 66,
  non_convert = 67,
  delete_ = 68,
  end = 69,
  help = 70,
  home = 71,
  insert = 72,
  page_down = 73,
  page_up = 74,
  arrow_down = 75,
  arrow_left = 76,
  arrow_right = 77,
  arrow_up = 78,
  num_lock = 79,
  numpad_0 = 80,  // to numpad_9 = 89
  numpad_add = 90,
  numpad_backspace = 91,
  numpad_clear = 92,
  numpad_clear_entry = 93,
  numpad_comma = 94,
  numpad_decimal = 95,
  numpad_divide = 96,
  numpad_enter = 97,
  numpad_equal = 98,
  numpad_hash = 99,
  numpad_memory_add = 100,
  numpad_memory_clear = 101,
  numpad_memory_recall = 102,
  numpad_memory_store = 103,
  numpad_multiply = 104,
  numpad_paren_left = 105,
  numpad_paren_right = 106,
  numpad_subtract = 107,
  numpad_separator = 108,
  numpad_up = 109,
  numpad_down = 110,
  numpad_right = 111,
  numpad_left = 112,
  numpad_begin = 113,
  numpad_home = 114,
  numpad_end = 115,
  numpad_insert = 116,
  numpad_delete = 117,
  numpad_page_up = 118,
  numpad_page_down = 119,
  escape = 120,
  f1 = 121,
  f2 = 122,
  f3 = 123,
  f4 = 124,
  f5 = 125,
  f6 = 126,
  f7 = 127,
  f8 = 128,
  f9 = 129,
  f10 = 130,
  f11 = 131,
  f12 = 132,
  f13 = 133,
  f14 = 134,
  f15 = 135,
  f16 = 136,
  f17 = 137,
  f18 = 138,
  f19 = 139,
  f20 = 140,
  f21 = 141,
  f22 = 142,
  f23 = 143,
  f24 = 144,
  f25 = 145,
  fn = 146,
  fn_lock = 147,
  print_screen = 148,
  scroll_lock = 149,
  pause = 150,
  // 151 to 175: media, browser and similar keys without sequences of their own.
};

inline constexpr uint32_t kKeyCount = 176;

constexpr Key digit(unsigned n) { return static_cast<Key>(6 + n); }
constexpr Key letter(char c) { return static_cast<Key>(20 + (c - 'a')); }
constexpr Key numpad(unsigned n) { return static_cast<Key>(80 + n); }
constexpr Key function(unsigned n) { return static_cast<Key>(120 + n); }  // F1 = function(1)

// The key's own codepoint (what it produces on a US layout without modifiers), 0 for none.
constexpr uint32_t codepoint(Key k) {
  const auto v = static_cast<uint32_t>(k);
  if (v >= 6 && v <= 15) return '0' + (v - 6);
  if (v >= 20 && v <= 45) return 'a' + (v - 20);
  if (v >= 80 && v <= 89) return '0' + (v - 80);
  switch (k) {
    case Key::backquote:
      return '`';
    case Key::backslash:
      return '\\';
    case Key::bracket_left:
      return '[';
    case Key::bracket_right:
      return ']';
    case Key::comma:
      return ',';
    case Key::equal:
      return '=';
    case Key::minus:
      return '-';
    case Key::period:
      return '.';
    case Key::quote:
      return '\'';
    case Key::semicolon:
      return ';';
    case Key::slash:
      return '/';
    case Key::space:
      return ' ';
    case Key::tab:
      return '\t';
    case Key::numpad_add:
      return '+';
    case Key::numpad_decimal:
      return '.';
    case Key::numpad_divide:
      return '/';
    case Key::numpad_equal:
      return '=';
    case Key::numpad_multiply:
      return '*';
    case Key::numpad_subtract:
      return '-';
    default:
      return 0;
  }
}

enum class KeyAction : uint32_t { release = 0, press = 1, repeat = 2 };

// One key event. The text is borrowed: it must stay valid until the encode that reads it.
struct KeyEvent {
  std::string_view text;
  KeyAction action = KeyAction::press;
  Key key = Key::unidentified;
  uint32_t unshifted_codepoint = 0;  // 21 bits, 0 for none
  uint16_t mods = 0;
  uint16_t consumed_mods = 0;  // what the input method used to produce the text
  bool composing = false;
};

}  // namespace brivant::input::key
