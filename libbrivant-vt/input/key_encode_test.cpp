/*
 * Checks the encoder against exact byte strings: two tables of named cases, one for the legacy
 * path and one for kitty, then loops that run lists of keys under many modifier sets. Apart from
 * the control byte table, every check goes through encodeChecked, which tests the sizing along
 * with the bytes. Events come from ev, which consumed and composing can wrap, and options come
 * from legacy or kitty; non-zero kitty flags are what send encode down the other path. Expected
 * strings are spelled out or built with param, the tests' own modifier sum.
 */
#include "input/key_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivant::input::key_encode {
namespace {

using key::Key;
using key::KeyAction;
using key::KeyEvent;
namespace m = mods;

// Encodes into an exact-size buffer, one byte less and a size query; all must agree.
std::string encodeChecked(const KeyEvent& ev, const Options& o) {
  // A null buffer of size 0 works as the size query: the writer goes on counting in size() after
  // it is full, so this pass yields the length the other two are held to.
  BoundedWriter count(nullptr, 0);
  encode(count, ev, o);
  const size_t n = count.size();
  std::string exact(n, '\0');
  BoundedWriter w(reinterpret_cast<uint8_t*>(exact.data()), n);
  // The second pass gets the same event and options, so a different size here would mean that the
  // encoder depends on something besides its arguments or on the room left in the buffer.
  encode(w, ev, o);
  EXPECT_FALSE(w.overflowed());
  EXPECT_EQ(w.size(), n);
  // For an event that sends nothing, n - 1 would wrap to a huge size_t, so the short pass is
  // skipped.
  if (n > 0) {
    std::string small(n - 1, '\0');
    BoundedWriter s(reinterpret_cast<uint8_t*>(small.data()), n - 1);
    encode(s, ev, o);
    // One missing byte must be reported as overflow, yet size() must still tell the full n, so
    // that a caller can learn the needed size from a failed attempt.
    EXPECT_TRUE(s.overflowed());
    EXPECT_EQ(s.size(), n);
  }
  // EXPECT does not end the function, so after a failure above the caller still compares the
  // bytes.
  return exact;
}

// The defaults make a bare press without text. Kitty cases for letter keys pass unshifted too,
// because with 0 such a key has no code and can send nothing but its text. A literal given as text
// ends at its first NUL, so text containing one would need a view with an explicit length.
KeyEvent ev(Key k, uint16_t mods = 0, std::string_view text = {}, uint32_t unshifted = 0,
            KeyAction action = KeyAction::press) {
  KeyEvent e;
  e.key = k;
  e.mods = mods;
  e.text = text;
  e.unshifted_codepoint = unshifted;
  e.action = action;
  return e;
}

// Works on a copy, so it can wrap ev(...) in place. The modifiers given here should be held in the
// event as well: the encoder only subtracts them from the held ones.
KeyEvent consumed(KeyEvent e, uint16_t mods) {
  e.consumed_mods = mods;
  return e;
}

// Such events want empty output on both paths, except for modifier and lock keys under kitty flag
// 8.
KeyEvent composing(KeyEvent e) {
  e.composing = true;
  return e;
}

// flags is a sum of the protocol bits: 13 is 1 + 4 + 8, disambiguate with alternates and all keys,
// and 25 is 1 + 8 + 16, which adds text instead of alternates. 0 would give the legacy path.
Options kitty(uint8_t flags) {
  Options o;
  o.kitty_flags = flags;
  return o;
}

// The arguments are positional, and the tables write 0 for false, so legacy(0, 0, 0, 0, true)
// turns on modifyOtherKeys alone. kitty_flags stays 0, which keeps encode on the legacy path.
Options legacy(bool cursor = false, bool keypad = false, bool bs = false, bool ignore = false,
               bool mok = false) {
  Options o;
  o.cursor_keys = cursor;
  o.keypad_keys = keypad;
  o.backarrow_sends_backspace = bs;
  o.ignore_keypad_with_numlock = ignore;
  o.modify_other_keys = mok;
  return o;
}

struct Case {
  // Ends up in the test's name through caseName, so it must be unique within its suite and made of
  // letters, digits and underscores. The same name may appear in both suites, as f1 does.
  const char* name;
  KeyEvent event;
  Options options;
  // A std::string can hold the NUL that ctrl+space sends. It has to be built as std::string(1,
  // '\0'), because converting the literal "\0" would give an empty string.
  std::string want;
};
// googletest finds this overload by the argument's type and prints the case name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyEncode : public testing::TestWithParam<Case> {};

// One body serves both suites, since the options in each case already decide which encoder runs.
TEST_P(KeyEncode, Bytes) {
  const Case& c = GetParam();
  EXPECT_EQ(encodeChecked(c.event, c.options), c.want);
}

// Replaces googletest's default suffixes 0, 1, 2 and so on, so that a single case can be picked by
// name in a filter.
std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

const Key A = key::letter('a');
const Key C = key::letter('c');
// Used for a letter without a control byte: ctrl+i would be 9, the byte of Tab, so the legacy case
// wants ESC [ 105 ; 5 u.
const Key I = key::letter('i');

// Legacy: what the text, modifiers and xterm's own modes change.
INSTANTIATE_TEST_SUITE_P(
    Legacy, KeyEncode,
    testing::Values(
        Case{"fresh_event", KeyEvent{}, Options{}, ""},
        Case{"plain_letter", ev(A, 0, "a"), legacy(), "a"},
        Case{"release", ev(A, 0, "a", 97, KeyAction::release), legacy(), ""},
        Case{"repeat", ev(A, 0, "a", 97, KeyAction::repeat), legacy(), "a"},
        Case{"composing", composing(ev(A, 0, "a")), legacy(), ""},
        Case{"up", ev(Key::arrow_up), legacy(), "\x1b[A"},
        Case{"up_decckm", ev(Key::arrow_up), legacy(true), "\x1bOA"},
        Case{"shift_up", ev(Key::arrow_up, m::shift), legacy(), "\x1b[1;2A"},
        Case{"shift_up_decckm", ev(Key::arrow_up, m::shift), legacy(true), "\x1b[1;2A"},
        Case{"numpad_5", ev(key::numpad(5), 0, "5"), legacy(), "5"},
        Case{"numpad_5_app", ev(key::numpad(5), 0, "5"), legacy(false, true), "\x1bOu"},
        Case{"numpad_5_app_1035", ev(key::numpad(5), 0, "5"), legacy(false, true, false, true),
             "5"},
        Case{"numpad_0_ctrl_app", ev(key::numpad(0), m::ctrl), legacy(false, true), "\x1bO5p"},
        Case{"numpad_enter_app", ev(Key::numpad_enter, 0, "\r"), legacy(false, true), "\x1bOM"},
        Case{"numpad_ctrl_plus_numeric", ev(Key::numpad_add, m::ctrl, "+"), legacy(), "+"},
        Case{"backspace", ev(Key::backspace), legacy(), "\x7f"},
        Case{"backspace_67", ev(Key::backspace), legacy(false, false, true), "\x08"},
        Case{"ctrl_backspace", ev(Key::backspace, m::ctrl), legacy(), "\x08"},
        Case{"ctrl_backspace_67", ev(Key::backspace, m::ctrl), legacy(false, false, true), "\x7f"},
        Case{"alt_backspace", ev(Key::backspace, m::alt), legacy(), "\x1b\x7f"},
        Case{"ctrl_alt_backspace", ev(Key::backspace, m::ctrl | m::alt), legacy(), "\x1b\x08"},
        Case{"shift_backspace_mok", ev(Key::backspace, m::shift), legacy(0, 0, 0, 0, true),
             "\x1b[27;2;127~"},
        Case{"backspace_control_text", ev(Key::backspace, 0, "\x7f"), legacy(), "\x7f"},
        Case{"backspace_printable_text", ev(Key::backspace, 0, "a"), legacy(), ""},
        Case{"ctrl_c", ev(C, m::ctrl, "c"), legacy(), "\x03"},
        Case{"ctrl_alt_c", ev(C, m::ctrl | m::alt, "c"), legacy(), "\x1b\x03"},
        Case{"ctrl_alt_c_alt_consumed", consumed(ev(C, m::ctrl | m::alt, "c"), m::alt), legacy(),
             "\x03"},
        Case{"ctrl_i", ev(I, m::ctrl, "i"), legacy(), "\x1b[105;5u"},
        Case{"ctrl_m", ev(key::letter('m'), m::ctrl, "m"), legacy(), "\x1b[109;5u"},
        Case{"ctrl_semicolon", ev(Key::semicolon, m::ctrl, ";"), legacy(), "\x1b[59;5u"},
        Case{"ctrl_text_already_control", ev(C, m::ctrl, "\x03"), legacy(), "\x1b[3;5u"},
        Case{"ctrl_2", ev(key::digit(2), m::ctrl, "2"), legacy(), std::string(1, '\0')},
        Case{"ctrl_space", ev(Key::space, m::ctrl, " "), legacy(), std::string(1, '\0')},
        Case{"ctrl_4_backslash", ev(Key::backslash, m::ctrl, "\\"), legacy(), "\x1c"},
        Case{"ctrl_slash", ev(Key::slash, m::ctrl, "/"), legacy(), "\x1f"},
        Case{"ctrl_8", ev(key::digit(8), m::ctrl, "8"), legacy(), "\x7f"},
        Case{"ctrl_9_itself", ev(key::digit(9), m::ctrl, "9"), legacy(), "9"},
        Case{"ctrl_caps_a", ev(A, m::ctrl | m::caps_lock, "A", 'a'), legacy(), "\x01"},
        Case{"ctrl_shift_a", ev(A, m::ctrl | m::shift, "A", 'a'), legacy(), "\x1b[97;6u"},
        Case{"ctrl_alt_shift_a", ev(A, m::ctrl | m::alt | m::shift, "A", 'a'), legacy(),
             "\x1b[97;8u"},
        Case{"ctrl_shift_at", ev(key::digit(2), m::ctrl | m::shift, "@"), legacy(), "\x1b[64;5u"},
        Case{"ctrl_shift_bang", ev(key::digit(1), m::ctrl | m::shift, "!"), legacy(), "\x1b[33;5u"},
        Case{"ctrl_no_text_own_codepoint", ev(A, m::ctrl), legacy(), "\x01"},
        Case{"ctrl_shift_no_text", ev(A, m::ctrl | m::shift), legacy(), ""},
        Case{"ctrl_super_a", ev(A, m::ctrl | m::super, "a"), legacy(), "\x1b[97;5u"},
        Case{"super_letter", ev(A, m::super, "a"), legacy(), ""},
        Case{"alt_letter_no_prefix", ev(A, m::alt, "a"), legacy(), "a"},
        Case{"mok_shift_A", ev(A, m::shift, "A"), legacy(0, 0, 0, 0, true), "\x1b[27;2;65~"},
        Case{"mok_shift_bang", ev(key::digit(1), m::shift, "!"), legacy(0, 0, 0, 0, true), "!"},
        Case{"mok_ctrl_bang", ev(key::digit(1), m::ctrl, "!"), legacy(0, 0, 0, 0, true),
             "\x1b[27;5;33~"},
        Case{"mok_shift_space", ev(Key::space, m::shift, " "), legacy(0, 0, 0, 0, true),
             "\x1b[27;2;32~"},
        Case{"mok_alt_a", ev(A, m::alt, "a"), legacy(0, 0, 0, 0, true), "a"},
        Case{"mok_ctrl_c", ev(C, m::ctrl, "c"), legacy(0, 0, 0, 0, true), "\x1b[27;5;99~"},
        Case{"escape", ev(Key::escape, 0, "\x1b"), legacy(), "\x1b"},
        Case{"alt_escape", ev(Key::escape, m::alt), legacy(), "\x1b\x1b"},
        Case{"alt_escape_mok", ev(Key::escape, m::alt), legacy(0, 0, 0, 0, true), "\x1b[27;3;27~"},
        Case{"ctrl_escape", ev(Key::escape, m::ctrl), legacy(), "\x1b[27;5;27~"},
        Case{"enter", ev(Key::enter, 0, "\r"), legacy(), "\r"},
        Case{"alt_enter", ev(Key::enter, m::alt, "\r"), legacy(), "\x1b\r"},
        Case{"alt_enter_mok", ev(Key::enter, m::alt), legacy(0, 0, 0, 0, true), "\x1b[27;3;13~"},
        Case{"shift_enter", ev(Key::enter, m::shift), legacy(), "\x1b[27;2;13~"},
        Case{"enter_printable_text", ev(Key::enter, 0, "x"), legacy(), "x"},
        Case{"tab", ev(Key::tab, 0, "\t"), legacy(), "\t"},
        Case{"shift_tab", ev(Key::tab, m::shift), legacy(), "\x1b[Z"},
        Case{"shift_tab_mok", ev(Key::tab, m::shift), legacy(0, 0, 0, 0, true), "\x1b[27;2;9~"},
        Case{"alt_tab", ev(Key::tab, m::alt), legacy(), "\x1b\t"},
        Case{"ctrl_tab", ev(Key::tab, m::ctrl), legacy(), "\x1b[27;5;9~"},
        Case{"f1", ev(Key::f1), legacy(), "\x1bOP"},
        Case{"ctrl_f1", ev(Key::f1, m::ctrl), legacy(), "\x1b[1;5P"},
        Case{"f3", ev(Key::f3), legacy(), "\x1bOR"},
        Case{"shift_f3", ev(Key::f3, m::shift), legacy(), "\x1b[13;2~"},
        Case{"f12_alt", ev(Key::f12, m::alt), legacy(), "\x1b[24;3~"},
        Case{"delete_ctrl", ev(Key::delete_, m::ctrl), legacy(), "\x1b[3;5~"},
        Case{"sequence_ignores_text", ev(Key::delete_, 0, "x"), legacy(), "\x1b[3~"},
        Case{"further_key_text", ev(static_cast<Key>(160), 0, "x"), legacy(), "x"},
        Case{"numpad_equal_text", ev(Key::numpad_equal, 0, "="), legacy(), "="}),
    caseName);

// Kitty: what each of the five flags changes, with the protocol's own examples.
INSTANTIATE_TEST_SUITE_P(
    Kitty, KeyEncode,
    testing::Values(
        Case{"enter_stays_cr", ev(Key::enter, 0, "\r"), kitty(1), "\r"},
        Case{"tab_stays_tab", ev(Key::tab, 0, "\t"), kitty(1), "\t"},
        Case{"backspace_stays_del", ev(Key::backspace), kitty(1), "\x7f"},
        Case{"escape", ev(Key::escape, 0, "\x1b"), kitty(1), "\x1b[27u"},
        Case{"plain_a", ev(A, 0, "a", 97), kitty(1), "a"},
        Case{"lone_shift", ev(Key::shift_left, m::shift), kitty(1), ""},
        Case{"lone_shift_all", ev(Key::shift_left, m::shift), kitty(9), "\x1b[57441;2u"},
        Case{"up_event_types", ev(Key::arrow_up), kitty(3), "\x1b[1;1:1A"},
        Case{"up", ev(Key::arrow_up), kitty(1), "\x1b[A"},
        Case{"ctrl_up", ev(Key::arrow_up, m::ctrl), kitty(1), "\x1b[1;5A"},
        Case{"up_release", ev(Key::arrow_up, 0, {}, 0, KeyAction::release), kitty(3),
             "\x1b[1;1:3A"},
        Case{"ctrl_a_event_types", ev(A, m::ctrl, "a", 97), kitty(3), "\x1b[97;5u"},
        Case{"ctrl_a", ev(A, m::ctrl, "a", 97), kitty(1), "\x1b[97;5u"},
        Case{"release_without_events", ev(A, 0, "a", 97, KeyAction::release), kitty(1), ""},
        Case{"release_a", ev(A, 0, "a", 97, KeyAction::release), kitty(3), "\x1b[97;1:3u"},
        Case{"repeat_a_text", ev(A, 0, "a", 97, KeyAction::repeat), kitty(3), "a"},
        Case{"repeat_a_all", ev(A, 0, "a", 97, KeyAction::repeat), kitty(11), "\x1b[97;1:2u"},
        Case{"release_enter_no_all", ev(Key::enter, 0, {}, 0, KeyAction::release), kitty(3), ""},
        Case{"release_enter_all", ev(Key::enter, 0, {}, 0, KeyAction::release), kitty(11),
             "\x1b[13;1:3u"},
        Case{"composing_a", composing(ev(A, 0, "a", 97)), kitty(31), ""},
        Case{"composing_shift_no_all", composing(ev(Key::shift_left, m::shift)), kitty(1), ""},
        Case{"composing_shift_all", composing(ev(Key::shift_left, m::shift)), kitty(8),
             "\x1b[57441;2u"},
        Case{"caps_ctrl_a", ev(A, m::ctrl | m::caps_lock, "a", 97), kitty(1), "\x1b[97;69u"},
        Case{"caps_a_text", ev(A, m::caps_lock, "A", 97), kitty(1), "A"},
        Case{"no_code_ctrl_text", ev(A, m::ctrl, "a", 0), kitty(1), "a"},
        Case{"shift_alternate", ev(A, m::shift, "A", 97), kitty(13), "\x1b[97:65;2u"},
        Case{"base_layout", ev(A, 0, "\xd1\x84", 0x444), kitty(13), "\x1b[1092::97u"},
        Case{"shift_and_base", ev(A, m::shift, "\xd0\xa4", 0x444), kitty(13),
             "\x1b[1092:1060:97;2u"},
        Case{"base_layout_no_text", ev(A, 0, {}, 0x444), kitty(12), "\x1b[1092::97u"},
        Case{"base_layout_two_codepoints", ev(A, 0, "\xd1\x84\xd1\x84", 0x444), kitty(12),
             "\x1b[1092u"},
        Case{"alternates_invalid_text", ev(A, m::shift, "\xff", 0x444), kitty(12), "\x1b[1092;2u"},
        Case{"alternates_same_as_code", ev(A, m::shift, "a", 97), kitty(12), "\x1b[97;2u"},
        Case{"text_no_mods", ev(A, 0, "a", 97), kitty(25), "\x1b[97;;97u"},
        Case{"text_alt_kept", ev(A, m::alt, "a", 97), kitty(17), "\x1b[97;3;97u"},
        Case{"text_ctrl_dropped", ev(A, m::ctrl, "a", 97), kitty(25), "\x1b[97;5u"},
        Case{"text_release_dropped", ev(A, 0, "a", 97, KeyAction::release), kitty(27),
             "\x1b[97;1:3u"},
        Case{"text_two_codepoints", ev(A, 0, "ab", 97), kitty(25), "\x1b[97;;97:98u"},
        Case{"text_control_skipped", ev(A, 0, "a\x01", 97), kitty(25), "\x1b[97;;97u"},
        Case{"text_invalid_utf8", ev(A, 0, "\xff", 97), kitty(25), "\x1b[97u"},
        Case{"insert_ctrl", ev(Key::insert, m::ctrl), kitty(1), "\x1b[2;5~"},
        Case{"f1", ev(Key::f1), kitty(1), "\x1b[P"},
        Case{"shift_f1", ev(Key::f1, m::shift), kitty(1), "\x1b[1;2P"},
        Case{"f3", ev(Key::f3), kitty(1), "\x1b[13~"},
        Case{"f13", ev(Key::f13), kitty(1), "\x1b[57376u"},
        Case{"f25", ev(Key::f25, m::alt), kitty(1), "\x1b[57388;3u"},
        Case{"all_keys_a", ev(A, 0, "a", 97), kitty(8), "\x1b[97u"},
        Case{"all_keys_enter", ev(Key::enter, 0, "\r"), kitty(8), "\x1b[13u"},
        Case{"shift_enter", ev(Key::enter, m::shift, "\r"), kitty(1), "\x1b[13;2u"},
        Case{"backspace_printable_text", ev(Key::backspace, 0, "a"), kitty(1), ""},
        Case{"enter_long_text", ev(Key::enter, 0, "ab"), kitty(1), "ab"},
        Case{"numpad_1_numlock", ev(key::numpad(1), m::num_lock, "1"), kitty(1), "1"},
        Case{"numpad_1_numlock_all", ev(key::numpad(1), m::num_lock, "1"), kitty(8),
             "\x1b[57400;129u"},
        Case{"caps_lock_all", ev(Key::caps_lock, m::caps_lock), kitty(8), "\x1b[57358;65u"},
        Case{"scroll_lock_no_mark", ev(Key::scroll_lock), kitty(1), "\x1b[57359u"},
        Case{"escape_release", ev(Key::escape, 0, {}, 0, KeyAction::release), kitty(3),
             "\x1b[27;1:3u"},
        Case{"shift_a_consumed", consumed(ev(A, m::shift, "A", 97), m::shift), kitty(1), "A"},
        Case{"further_key_text", ev(static_cast<Key>(160), m::ctrl, "x"), kitty(1), "x"},
        Case{"further_key_release", ev(static_cast<Key>(160), 0, "x", 0, KeyAction::release),
             kitty(3), ""},
        Case{"super_a", ev(A, m::super, "a", 97), kitty(1), "\x1b[97;9u"}),
    caseName);

// Every key of the legacy table under every combination of the four modifiers.
uint32_t param(uint16_t mods) {
  // Repeats the encoder's sum on purpose of independence: taking it from there would let one
  // mistake cancel out on both sides. Ctrl+alt gives 1 + 2 + 4 = 7. The & binds tighter than ?:,
  // so each term tests its bit before choosing.
  return 1 + (mods & m::shift ? 1 : 0) + (mods & m::alt ? 2 : 0) + (mods & m::ctrl ? 4 : 0) +
         (mods & m::super ? 8 : 0);
}

std::vector<uint16_t> modifierSets() {
  std::vector<uint16_t> sets;
  // Counting from 1 to 15 reaches every mix of shift, alt, ctrl and super only while these are the
  // four lowest bits of the mask. The empty set is left out because a bare key has a different
  // form, without the parameter.
  for (uint16_t s = 1; s < 16; s++) sets.push_back(s);
  return sets;
}

TEST(KeyEncodeLegacyTable, TildeKeys) {
  // The numbers have gaps, with no 16, 22, 27 or 30 and a jump from 34 to 42, so each key is
  // listed with its own. Some keys share one: help and F15 both send 28, context_menu and F16 both
  // send 29, and the keypad's Insert, Delete and page keys send the same as the main ones.
  const std::pair<Key, int> keys[] = {{Key::insert, 2},
                                      {Key::delete_, 3},
                                      {Key::page_up, 5},
                                      {Key::page_down, 6},
                                      {Key::help, 28},
                                      {Key::context_menu, 29},
                                      {Key::f5, 15},
                                      {Key::f6, 17},
                                      {Key::f7, 18},
                                      {Key::f8, 19},
                                      {Key::f9, 20},
                                      {Key::f10, 21},
                                      {Key::f11, 23},
                                      {Key::f12, 24},
                                      {Key::f13, 25},
                                      {Key::f14, 26},
                                      {Key::f15, 28},
                                      {Key::f16, 29},
                                      {Key::f17, 31},
                                      {Key::f18, 32},
                                      {Key::f19, 33},
                                      {Key::f20, 34},
                                      {Key::f21, 42},
                                      {Key::f22, 43},
                                      {Key::f23, 44},
                                      {Key::f24, 45},
                                      {Key::f25, 46},
                                      {Key::numpad_insert, 2},
                                      {Key::numpad_delete, 3},
                                      {Key::numpad_page_up, 5},
                                      {Key::numpad_page_down, 6}};
  for (const auto& [k, n] : keys) {
    // The second set turns on application cursor keys and application keypad. Neither may change a
    // tilde key, and that includes the keypad keys in the list.
    for (const Options& o : {legacy(), legacy(true, true)}) {
      // Adds the key's numeric value to a failure message, which would otherwise name only the
      // source line shared by all keys.
      SCOPED_TRACE(static_cast<int>(k));
      EXPECT_EQ(encodeChecked(ev(k), o), "\x1b[" + std::to_string(n) + "~");
      for (uint16_t s : modifierSets()) {
        // Shift+F5, for example, wants ESC [ 15 ; 2 ~: the key's number stays first and the
        // modifier follows it.
        EXPECT_EQ(encodeChecked(ev(k, s), o),
                  "\x1b[" + std::to_string(n) + ";" + std::to_string(param(s)) + "~");
      }
    }
  }
}

TEST(KeyEncodeLegacyTable, CursorKeys) {
  // The keypad keys send the same letters as the main ones. numpad_begin has no such partner here
  // and is the only key with E.
  const std::pair<Key, char> keys[] = {
      {Key::arrow_up, 'A'},     {Key::arrow_down, 'B'},  {Key::arrow_right, 'C'},
      {Key::arrow_left, 'D'},   {Key::home, 'H'},        {Key::end, 'F'},
      {Key::numpad_begin, 'E'}, {Key::numpad_up, 'A'},   {Key::numpad_down, 'B'},
      {Key::numpad_right, 'C'}, {Key::numpad_left, 'D'}, {Key::numpad_home, 'H'},
      {Key::numpad_end, 'F'}};
  for (const auto& [k, x] : keys) {
    SCOPED_TRACE(static_cast<int>(k));
    EXPECT_EQ(encodeChecked(ev(k), legacy()), std::string("\x1b[") + x);
    // Application cursor keys change the bare key alone, from ESC [ to ESC O.
    EXPECT_EQ(encodeChecked(ev(k), legacy(true)), std::string("\x1bO") + x);
    for (uint16_t s : modifierSets()) {
      // x is a char, so + appends the letter itself; passing it through std::to_string would
      // append its character code instead.
      const std::string want = "\x1b[1;" + std::to_string(param(s)) + x;
      EXPECT_EQ(encodeChecked(ev(k, s), legacy()), want);
      // The same string is wanted in application mode: any held modifier brings the key back to
      // the ESC [ 1 ; form.
      EXPECT_EQ(encodeChecked(ev(k, s), legacy(true)), want);
    }
  }
}

TEST(KeyEncodeLegacyTable, F1ToF4) {
  // F3 is checked apart below, because with modifiers it changes from a letter to a tilde
  // sequence.
  const std::pair<Key, char> keys[] = {{Key::f1, 'P'}, {Key::f2, 'Q'}, {Key::f4, 'S'}};
  for (const auto& [k, x] : keys) {
    // Cursor key mode is off here and ESC O is still wanted, as these keys do not follow that
    // mode.
    EXPECT_EQ(encodeChecked(ev(k), legacy()), std::string("\x1bO") + x);
    for (uint16_t s : modifierSets()) {
      EXPECT_EQ(encodeChecked(ev(k, s), legacy()), "\x1b[1;" + std::to_string(param(s)) + x);
    }
  }
  EXPECT_EQ(encodeChecked(ev(Key::f3), legacy()), "\x1bOR");
  for (uint16_t s : modifierSets()) {
    // Ctrl+F3 wants ESC [ 13 ; 5 ~, with the modifier in the second place as for the other tilde
    // keys.
    EXPECT_EQ(encodeChecked(ev(Key::f3, s), legacy()), "\x1b[13;" + std::to_string(param(s)) + "~");
  }
}

TEST(KeyEncodeLegacyTable, KeypadKeys) {
  struct K {
    Key key;
    char app;
    // Sent when application keypad is off, or overridden by DEC 1035.
    const char* numeric;
  };
  // numpad_equal and numpad_separator are not added: the legacy table has no entry for them, so
  // they can send only their text.
  std::vector<K> keys;
  static const char* digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // The letters run in step with the digits: keypad 0 is 'p' and keypad 9 is 'p' + 9 = 'y'. K
  // stores bare pointers, which stay valid because they point to string literals.
  for (unsigned d = 0; d < 10; d++) keys.push_back({key::numpad(d), char('p' + d), digits[d]});
  keys.push_back({Key::numpad_add, 'k', "+"});
  keys.push_back({Key::numpad_decimal, 'n', "."});
  keys.push_back({Key::numpad_divide, 'o', "/"});
  keys.push_back({Key::numpad_enter, 'M', "\r"});
  keys.push_back({Key::numpad_multiply, 'j', "*"});
  keys.push_back({Key::numpad_subtract, 'm', "-"});
  for (const K& k : keys) {
    SCOPED_TRACE(static_cast<int>(k.key));
    // The event carries no text, so the character has to come from the key itself.
    EXPECT_EQ(encodeChecked(ev(k.key), legacy()), k.numeric);
    EXPECT_EQ(encodeChecked(ev(k.key), legacy(false, true)), std::string("\x1bO") + k.app);
    // With DEC 1035 set as well, application keypad has no effect and the plain character returns.
    EXPECT_EQ(encodeChecked(ev(k.key), legacy(false, true, false, true)), k.numeric);
    for (uint16_t s : modifierSets()) {
      // In numeric mode modifiers are lost: even ctrl with keypad 1 is a plain 1.
      EXPECT_EQ(encodeChecked(ev(k.key, s), legacy()), k.numeric);
      // The parameter stands between O and the letter with no leading 1 and semicolon: shift with
      // keypad Enter is ESC O 2 M.
      EXPECT_EQ(encodeChecked(ev(k.key, s), legacy(false, true)),
                "\x1bO" + std::to_string(param(s)) + k.app);
    }
  }
}

TEST(KeyEncodeLegacyTable, EscapeEnterTabBackspace) {
  // Each number does double duty: it is the code inside the CSI 27 form and also the single byte
  // that follows ESC when alt alone is held.
  const std::pair<Key, int> keys[] = {
      {Key::escape, 27}, {Key::enter, 13}, {Key::tab, 9}, {Key::backspace, 127}};
  for (const auto& [k, code] : keys) {
    for (uint16_t s : modifierSets()) {
      SCOPED_TRACE(std::to_string(static_cast<int>(k)) + " mods " + std::to_string(s));
      // The modifier comes before the key's code, so ctrl+Enter is ESC [ 27 ; 5 ; 13 ~.
      const std::string csi =
          "\x1b[27;" + std::to_string(param(s)) + ";" + std::to_string(code) + "~";
      // With modifyOtherKeys every modifier combination of these keys is the CSI 27 form,
      // except ctrl+Backspace.
      if (!(k == Key::backspace && s == m::ctrl)) {
        EXPECT_EQ(encodeChecked(ev(k, s), legacy(0, 0, 0, 0, true)), csi);
      }
      // Starts as the CSI 27 form and is replaced only for the combinations that have an older,
      // shorter one when modifyOtherKeys is off.
      std::string off = csi;
      if (k == Key::backspace) {
        // Backspace has no CSI 27 form in this mode. Alt adds ESC and ctrl picks 0x08 over 0x7F,
        // while shift and super leave no trace: ctrl+alt+shift is ESC 0x08.
        off = std::string(s & m::alt ? "\x1b" : "") + ((s & m::ctrl) ? "\x08" : "\x7f");
      } else if (s == m::alt) {
        // Holds for alt by itself only. Alt+shift+Tab keeps the CSI 27 form, ESC [ 27 ; 4 ; 9 ~.
        off = std::string("\x1b") + static_cast<char>(code);
      } else if (k == Key::tab && s == m::shift) {
        // The usual back-tab sequence, again for shift alone.
        off = "\x1b[Z";
      }
      EXPECT_EQ(encodeChecked(ev(k, s), legacy()), off);
    }
  }
}

TEST(KeyEncodeControlBytes, Table) {
  // The whole table goes into one string, so that an entry that is changed, missing or added shows
  // up in a single comparison.
  std::string have;
  // Counting upwards puts the entries in codepoint order, which the expected string has to follow.
  for (uint32_t c = 0x20; c <= 0x7E; c++) {
    const int b = controlByte(c);
    // Characters without a control byte are skipped, so the capitals, i, m and [ must not turn up
    // in the string.
    if (b >= 0) have += std::string(1, static_cast<char>(c)) + "=" + std::to_string(b) + " ";
  }
  // Values are decimal: 3=27 is ESC and 8=127 is DEL. 0, 1 and 9 map to their own codes, 48, 49
  // and 57.
  EXPECT_EQ(have,
            " =0 /=31 0=48 1=49 2=0 3=27 4=28 5=29 6=30 7=31 8=127 9=57 ?=127 @=0 \\=28 ]=29 "
            "^=30 _=31 a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 j=10 k=11 l=12 n=14 o=15 p=16 q=17 r=18 "
            "s=19 t=20 u=21 v=22 w=23 x=24 y=25 z=26 ~=30 ");
}

// Kitty: every functional key alone and with ctrl under flag 1, and with flag 8.
TEST(KeyEncodeKittyTable, FunctionalKeys) {
  struct K {
    Key key;
    const char* plain;  // flag 1, no modifiers
    const char* ctrl;   // flag 1, ctrl
  };
  // Enter, Tab and Backspace are not listed because under flag 1 and without modifiers they stay
  // single bytes; named kitty cases check them. For the letter finals a modifier also brings in
  // the leading 1, so ESC [ A becomes ESC [ 1 ; 5 A.
  const K keys[] = {
      {Key::escape, "\x1b[27u", "\x1b[27;5u"},
      {Key::insert, "\x1b[2~", "\x1b[2;5~"},
      {Key::delete_, "\x1b[3~", "\x1b[3;5~"},
      {Key::page_up, "\x1b[5~", "\x1b[5;5~"},
      {Key::page_down, "\x1b[6~", "\x1b[6;5~"},
      {Key::arrow_left, "\x1b[D", "\x1b[1;5D"},
      {Key::arrow_right, "\x1b[C", "\x1b[1;5C"},
      {Key::arrow_up, "\x1b[A", "\x1b[1;5A"},
      {Key::arrow_down, "\x1b[B", "\x1b[1;5B"},
      {Key::home, "\x1b[H", "\x1b[1;5H"},
      {Key::end, "\x1b[F", "\x1b[1;5F"},
      {Key::scroll_lock, "\x1b[57359u", "\x1b[57359;5u"},
      {Key::print_screen, "\x1b[57361u", "\x1b[57361;5u"},
      {Key::pause, "\x1b[57362u", "\x1b[57362;5u"},
      {Key::f1, "\x1b[P", "\x1b[1;5P"},
      {Key::f2, "\x1b[Q", "\x1b[1;5Q"},
      {Key::f3, "\x1b[13~", "\x1b[13;5~"},
      {Key::f4, "\x1b[S", "\x1b[1;5S"},
      {Key::f5, "\x1b[15~", "\x1b[15;5~"},
      {Key::f6, "\x1b[17~", "\x1b[17;5~"},
      {Key::f7, "\x1b[18~", "\x1b[18;5~"},
      {Key::f8, "\x1b[19~", "\x1b[19;5~"},
      {Key::f9, "\x1b[20~", "\x1b[20;5~"},
      {Key::f10, "\x1b[21~", "\x1b[21;5~"},
      {Key::f11, "\x1b[23~", "\x1b[23;5~"},
      {Key::f12, "\x1b[24~", "\x1b[24;5~"},
      {Key::numpad_decimal, "\x1b[57409u", "\x1b[57409;5u"},
      {Key::numpad_divide, "\x1b[57410u", "\x1b[57410;5u"},
      {Key::numpad_multiply, "\x1b[57411u", "\x1b[57411;5u"},
      {Key::numpad_subtract, "\x1b[57412u", "\x1b[57412;5u"},
      {Key::numpad_add, "\x1b[57413u", "\x1b[57413;5u"},
      {Key::numpad_enter, "\x1b[57414u", "\x1b[57414;5u"},
      {Key::numpad_equal, "\x1b[57415u", "\x1b[57415;5u"},
      {Key::numpad_separator, "\x1b[57416u", "\x1b[57416;5u"},
      {Key::numpad_left, "\x1b[57417u", "\x1b[57417;5u"},
      {Key::numpad_right, "\x1b[57418u", "\x1b[57418;5u"},
      {Key::numpad_up, "\x1b[57419u", "\x1b[57419;5u"},
      {Key::numpad_down, "\x1b[57420u", "\x1b[57420;5u"},
      {Key::numpad_page_up, "\x1b[57421u", "\x1b[57421;5u"},
      {Key::numpad_page_down, "\x1b[57422u", "\x1b[57422;5u"},
      {Key::numpad_home, "\x1b[57423u", "\x1b[57423;5u"},
      {Key::numpad_end, "\x1b[57424u", "\x1b[57424;5u"},
      {Key::numpad_insert, "\x1b[57425u", "\x1b[57425;5u"},
      {Key::numpad_delete, "\x1b[57426u", "\x1b[57426;5u"},
      {Key::numpad_begin, "\x1b[57427u", "\x1b[57427;5u"},
  };
  for (const K& k : keys) {
    SCOPED_TRACE(static_cast<int>(k.key));
    // These events have no text, which is why the keypad operators give their codes under flag 1.
    // With text and no modifiers the encoder would send that text instead.
    EXPECT_EQ(encodeChecked(ev(k.key), kitty(1)), k.plain);
    EXPECT_EQ(encodeChecked(ev(k.key, m::ctrl), kitty(1)), k.ctrl);
  }
  for (unsigned n = 13; n <= 25; n++) {
    // The codes are consecutive: F20 gives 57376 + 20 - 13 = 57383.
    EXPECT_EQ(encodeChecked(ev(key::function(n)), kitty(1)),
              "\x1b[" + std::to_string(57376 + n - 13) + "u");
  }
  for (unsigned d = 0; d < 10; d++) {
    // Shift is 1 in the protocol and sent as 2, so keypad 4 wants ESC [ 57403 ; 2 u.
    EXPECT_EQ(encodeChecked(ev(key::numpad(d), m::shift), kitty(1)),
              "\x1b[" + std::to_string(57399 + d) + ";2u");
  }
  // The modifier and lock keys speak only with flag 8.
  const std::pair<Key, int> marked[] = {{Key::caps_lock, 57358},   {Key::num_lock, 57360},
                                        {Key::shift_left, 57441},  {Key::control_left, 57442},
                                        {Key::alt_left, 57443},    {Key::meta_left, 57444},
                                        {Key::shift_right, 57447}, {Key::control_right, 57448},
                                        {Key::alt_right, 57449},   {Key::meta_right, 57450}};
  for (const auto& [k, code] : marked) {
    // Nothing at all may be written here, not even for the locks.
    EXPECT_EQ(encodeChecked(ev(k), kitty(1)), "");
    EXPECT_EQ(encodeChecked(ev(k), kitty(8)), "\x1b[" + std::to_string(code) + "u");
    // 10 is report_all 8 plus report_events 2: the first lets the key through, the second its
    // release. The 1 before :3 means no modifiers and is needed to carry the type.
    EXPECT_EQ(encodeChecked(ev(k, 0, {}, 0, KeyAction::release), kitty(10)),
              "\x1b[" + std::to_string(code) + ";1:3u");
  }
}

// Each modifier alone gives its kitty value + 1, the locks included.
TEST(KeyEncodeKittyTable, ModifierValues) {
  // The value sent is the modifier's bit plus one, so num lock is 128 + 1 = 129. mods::four holds
  // shift, alt, ctrl and super together: 1 + 2 + 4 + 8 + 1 = 16.
  const std::pair<uint16_t, int> values[] = {{m::shift, 2}, {m::alt, 3},        {m::ctrl, 5},
                                             {m::super, 9}, {m::caps_lock, 65}, {m::num_lock, 129},
                                             {m::four, 16}};
  for (const auto& [mods, v] : values) {
    // Flag 8 and the missing text leave the escape form as the only outcome, and the unshifted
    // codepoint 97 supplies its code.
    EXPECT_EQ(encodeChecked(ev(A, mods, {}, 97), kitty(8)), "\x1b[97;" + std::to_string(v) + "u");
  }
}

}  // namespace
}  // namespace brivant::input::key_encode
