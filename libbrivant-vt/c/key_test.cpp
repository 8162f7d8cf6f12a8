/*
 * Drives the C key functions and compares the encoder's bytes with literal sequences. Objects owns
 * one event and one encoder, and its encode helper makes a size query followed by a write into a
 * buffer of that exact length. The mode cases send escape sequences to a CTerminal, copy its state
 * into the encoder, and then encode. That copy has to follow the terminal write, because the
 * encoder works from a snapshot. Other cases cover failed allocation, refused setter values, null
 * arguments and buffers that are too short.
 */
#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string>

#include "c/terminal_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace {

using brivant::lib::FailingAllocator;
using brivant::lib::LogCapture;
using brivant::terminal::c::terminal::CTerminal;

struct Objects {
  // Uses EXPECT_EQ because the fatal ASSERT macros of gtest return from the enclosing function and
  // cannot be used in a constructor.
  Objects() {
    EXPECT_EQ(brivant_key_event_new(nullptr, &event), BRIVANT_SUCCESS);
    EXPECT_EQ(brivant_key_encoder_new(nullptr, &encoder), BRIVANT_SUCCESS);
  }
  ~Objects() {
    brivant_key_event_free(event);
    brivant_key_encoder_free(encoder);
  }
  // The encoding through a size query, then a buffer of exactly that size.
  std::string encode() {
    // Starts at a value the cases do not expect, so a call that fails to store the length is
    // noticed.
    size_t need = 99;
    const BrivantResultCode rc = brivant_key_encoder_encode(encoder, event, nullptr, 0, &need);
    // An empty encoding fits even a zero-capacity buffer, so the size query succeeds when nothing
    // is needed; otherwise it must report lack of space.
    EXPECT_EQ(rc, need == 0 ? BRIVANT_SUCCESS : BRIVANT_OUT_OF_SPACE);
    std::string out(need, '\0');
    size_t len = 99;
    // The capacity equals the queried length, so this also checks that an exact fit does not count
    // as overflow.
    EXPECT_EQ(brivant_key_encoder_encode(encoder, event, reinterpret_cast<uint8_t*>(out.data()),
                                         need, &len),
              BRIVANT_SUCCESS);
    EXPECT_EQ(len, need);
    return out;
  }
  void text(std::string_view s) {
    brivant_key_event_set_utf8(event, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  BrivantKeyEvent* event = nullptr;
  BrivantKeyEncoder* encoder = nullptr;
};

// With no key, text or modifiers set, the encoding is empty. That is a success with length 0, both
// with a real buffer and with none.
TEST(KeyC, FreshObjectsEncodeNothing) {
  Objects o;
  size_t len = 99;
  uint8_t buf[8];
  EXPECT_EQ(brivant_key_encoder_encode(o.encoder, o.event, buf, sizeof buf, &len), BRIVANT_SUCCESS);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(brivant_key_encoder_encode(o.encoder, o.event, nullptr, 0, &len), BRIVANT_SUCCESS);
  EXPECT_EQ(len, 0u);
}

TEST(KeyC, NewReportsFailedAllocation) {
  FailingAllocator fa;
  fa.failAt(0);
  // A non-null marker shows that a failed creation overwrites the output pointer with null. The
  // marker is never dereferenced.
  BrivantKeyEvent* e = reinterpret_cast<BrivantKeyEvent*>(1);
  EXPECT_EQ(brivant_key_event_new(fa.cAllocator(), &e), BRIVANT_OUT_OF_MEMORY);
  EXPECT_EQ(e, nullptr);
  fa.failAt(0);
  BrivantKeyEncoder* k = reinterpret_cast<BrivantKeyEncoder*>(1);
  EXPECT_EQ(brivant_key_encoder_new(fa.cAllocator(), &k), BRIVANT_OUT_OF_MEMORY);
  EXPECT_EQ(k, nullptr);
  // With no place to store the result, creation is refused as an invalid value, not as an
  // allocation failure.
  EXPECT_EQ(brivant_key_event_new(nullptr, nullptr), BRIVANT_INVALID_VALUE);
  fa.neverFail();
  ASSERT_EQ(brivant_key_encoder_new(fa.cAllocator(), &k), BRIVANT_SUCCESS);
  // The encoder takes exactly one block from the caller's allocator, and the free below must
  // return it there.
  EXPECT_EQ(fa.liveBlocks(), 1u);
  brivant_key_encoder_free(k);
  EXPECT_EQ(fa.liveBlocks(), 0u);
  // Freeing null must be harmless for both object types.
  brivant_key_encoder_free(nullptr);
  brivant_key_event_free(nullptr);
}

TEST(KeyC, RefusedValuesKeepTheEventAndWarn) {
  LogCapture log;
  Objects o;
  brivant_key_event_set_key(o.event, BRIVANT_KEY_ARROW_UP);
  // 176 is the first value past the end, as 175 is the last key. The earlier Up must survive, and
  // so must the default action when 3 is refused.
  brivant_key_event_set_key(o.event, 176);
  brivant_key_event_set_action(o.event, 3);
  EXPECT_EQ(o.encode(), "\x1b[A");  // still a press of Up
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].scope, "key_event");
  EXPECT_EQ(log.lines()[0].level, 1u);
  EXPECT_EQ(log.lines()[0].message, "set_key invalid key value=176");
  EXPECT_EQ(log.lines()[1].scope, "key_event");
  EXPECT_EQ(log.lines()[1].message, "set_action invalid action value=3");
  brivant_key_event_set_key(o.event, 175);  // the last key has no sequence
  EXPECT_EQ(o.encode(), "");
}

TEST(KeyC, OutOfSpaceReportsTheLength) {
  Objects o;
  brivant_key_event_set_key(o.event, BRIVANT_KEY_ARROW_UP);
  brivant_key_event_set_mods(o.event, BRIVANT_MODS_CTRL);
  uint8_t buf[2];
  size_t len = 0;
  EXPECT_EQ(brivant_key_encoder_encode(o.encoder, o.event, buf, sizeof buf, &len),
            BRIVANT_OUT_OF_SPACE);
  // ESC [ 1 ; 5 A is six bytes, where 5 is 1 plus the Ctrl bit 4. The full length is reported
  // although the buffer holds two bytes, and again with no buffer at all.
  EXPECT_EQ(len, 6u);
  len = 0;
  EXPECT_EQ(brivant_key_encoder_encode(o.encoder, o.event, nullptr, 0, &len), BRIVANT_OUT_OF_SPACE);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(o.encode(), "\x1b[1;5A");
}

TEST(KeyC, EventFields) {
  Objects o;
  brivant_key_event_set_key(o.event, BRIVANT_KEY_KEY_A);
  brivant_key_event_set_mods(o.event, BRIVANT_MODS_CTRL | BRIVANT_MODS_SHIFT);
  o.text("A");
  // The unshifted codepoint keeps 21 bits: 'a' survives a high bit above them.
  brivant_key_event_set_unshifted_codepoint(o.event, 0x200000u | 'a');
  // 97 is the unshifted 'a', not the 'A' in the text, and 6 is 1 plus Shift (1) plus Ctrl (4).
  EXPECT_EQ(o.encode(), "\x1b[97;6u");
  brivant_key_event_set_mods(o.event, BRIVANT_MODS_CTRL | BRIVANT_MODS_ALT);
  brivant_key_event_set_consumed_mods(o.event, BRIVANT_MODS_ALT);
  o.text("a");
  // Alt is marked as consumed, so it adds no escape prefix and Ctrl+A alone remains, which is byte
  // 0x01.
  EXPECT_EQ(o.encode(), "\x01");
  brivant_key_event_set_composing(o.event, true);
  EXPECT_EQ(o.encode(), "");
  brivant_key_event_set_composing(o.event, false);
  // The length 5 must be ignored when the pointer is null; the event then has no text, and without
  // modifiers nothing is written.
  brivant_key_event_set_utf8(o.event, nullptr, 5);
  brivant_key_event_set_mods(o.event, 0);
  EXPECT_EQ(o.encode(), "");
  // With the encoder's default options a release produces nothing, even when the event carries
  // text.
  brivant_key_event_set_action(o.event, BRIVANT_KEY_ACTION_RELEASE);
  o.text("a");
  EXPECT_EQ(o.encode(), "");
}

// Associated text is written as decimal codepoints: a long text makes an encoding several times
// its length, and the size query and the buffer follow it however long it is.
TEST(KeyC, LongAssociatedText) {
  CTerminal t;
  Objects o;
  t.write("\x1b[=25u");  // disambiguate, all keys as escape codes, associated text
  brivant_key_encoder_setopt_from_terminal(o.encoder, t.t);
  brivant_key_event_set_key(o.event, BRIVANT_KEY_KEY_A);
  brivant_key_event_set_unshifted_codepoint(o.event, 'a');
  std::string text, want = "\x1b[97;;";
  for (int i = 0; i < 1000; i++) {
    text += "\xf0\x9f\x98\x80";  // U+1F600
    // Codepoints are joined by colons, so the first has none. The 4000 bytes of text become 6
    // bytes of prefix, 6000 digits, 999 colons and the final u: 7006 bytes.
    want += i == 0 ? "128512" : ":128512";
  }
  want += "u";
  o.text(text);
  EXPECT_EQ(o.encode(), want);
}

// A program puts the terminal into a mode with real bytes; the next encode follows it.
struct ModeCase {
  const char* name;
  const char* stream;
  uint32_t key;
  uint16_t mods;
  const char* text;
  std::string want;
};
// gtest finds this overload by argument lookup and shows the case name in failure messages in
// place of the struct's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class KeyFromTerminal : public testing::TestWithParam<ModeCase> {};

TEST_P(KeyFromTerminal, NextEncodeFollows) {
  const ModeCase& c = GetParam();
  CTerminal t;
  Objects o;
  // Loads the options before the stream is written, so the encoder already holds defaults that the
  // second copy below has to replace.
  brivant_key_encoder_setopt_from_terminal(o.encoder, t.t);
  t.write(c.stream);
  brivant_key_event_set_key(o.event, c.key);
  brivant_key_event_set_mods(o.event, c.mods);
  // Only text starting at or above 'a' supplies an unshifted codepoint. "a" gives 97, while "A",
  // "5" and the empty string give 0.
  brivant_key_event_set_unshifted_codepoint(o.event, c.text[0] >= 'a' ? c.text[0] : 0);
  o.text(c.text);
  brivant_key_encoder_setopt_from_terminal(o.encoder, t.t);
  EXPECT_EQ(o.encode(), c.want);
}

// Each case gives a stream, a key press and the expected bytes. The numeric keypad sends ESC O u
// only once mode 1035 is reset, since that mode is on by default. In the xtmodkeys result 27;2;65,
// 2 is 1 plus Shift and 65 is 'A'. The Kitty cases show that the two screens keep separate stacks:
// flags pushed on the primary are absent on the alternate and back in force after leaving it. The
// closing lambda turns each case name into the gtest name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Modes, KeyFromTerminal,
    testing::Values(
        ModeCase{"default_up", "", BRIVANT_KEY_ARROW_UP, 0, "", "\x1b[A"},
        ModeCase{"decckm", "\x1b[?1h", BRIVANT_KEY_ARROW_UP, 0, "", "\x1bOA"},
        ModeCase{"decckm_reset", "\x1b[?1h\x1b[?1l", BRIVANT_KEY_ARROW_UP, 0, "", "\x1b[A"},
        ModeCase{"keypad_1035_default_on", "\x1b[?66h", BRIVANT_KEY_NUMPAD_5, 0, "5", "5"},
        ModeCase{"keypad_app", "\x1b[?66h\x1b[?1035l", BRIVANT_KEY_NUMPAD_5, 0, "5", "\x1bOu"},
        ModeCase{"keypad_deckpam", "\x1b[?1035l\x1b=", BRIVANT_KEY_NUMPAD_5, 0, "5", "\x1bOu"},
        ModeCase{"keypad_1035_set_again", "\x1b[?66h\x1b[?1035l\x1b[?1035h", BRIVANT_KEY_NUMPAD_5,
                 0, "5", "5"},
        ModeCase{"backarrow", "\x1b[?67h", BRIVANT_KEY_BACKSPACE, 0, "", "\x08"},
        ModeCase{"backarrow_ctrl", "\x1b[?67h", BRIVANT_KEY_BACKSPACE, BRIVANT_MODS_CTRL, "",
                 "\x7f"},
        ModeCase{"alt_esc_1036_no_effect", "\x1b[?1036h", BRIVANT_KEY_KEY_A, BRIVANT_MODS_ALT, "a",
                 "a"},
        ModeCase{"xtmodkeys", "\x1b[>4;2m", BRIVANT_KEY_KEY_A, BRIVANT_MODS_SHIFT, "A",
                 "\x1b[27;2;65~"},
        ModeCase{"xtmodkeys_off", "\x1b[>4;2m\x1b[>4;1m", BRIVANT_KEY_KEY_A, BRIVANT_MODS_SHIFT,
                 "A", "A"},
        ModeCase{"xtmodkeys_alt_escape", "\x1b[>4;2m", BRIVANT_KEY_ESCAPE, BRIVANT_MODS_ALT, "",
                 "\x1b[27;3;27~"},
        ModeCase{"kitty_push", "\x1b[>1u", BRIVANT_KEY_ESCAPE, 0, "", "\x1b[27u"},
        ModeCase{"kitty_all_keys", "\x1b[>9u", BRIVANT_KEY_KEY_A, 0, "a", "\x1b[97u"},
        ModeCase{"kitty_set", "\x1b[=3;1u", BRIVANT_KEY_ARROW_UP, 0, "", "\x1b[1;1:1A"},
        ModeCase{"kitty_pop", "\x1b[>1u\x1b[<u", BRIVANT_KEY_ESCAPE, 0, "", "\x1b"},
        ModeCase{"kitty_masked_to_5_bits", "\x1b[>31u", BRIVANT_KEY_KEY_A, 0, "a", "\x1b[97;;97u"},
        ModeCase{"kitty_alternate_screen_own_stack", "\x1b[>1u\x1b[?1049h", BRIVANT_KEY_ESCAPE, 0,
                 "", "\x1b"},
        ModeCase{"kitty_alternate_screen_push", "\x1b[?1049h\x1b[>1u", BRIVANT_KEY_ESCAPE, 0, "",
                 "\x1b[27u"},
        ModeCase{"kitty_back_to_primary", "\x1b[>1u\x1b[?1049h\x1b[>8u\x1b[?1049l",
                 BRIVANT_KEY_ESCAPE, 0, "", "\x1b[27u"},
        ModeCase{"kitty_over_legacy_modes", "\x1b[?1h\x1b[>1u", BRIVANT_KEY_ARROW_UP, 0, "",
                 "\x1b[A"}),
    [](const testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST(KeyC, SetoptFromTerminalIgnoresNull) {
  CTerminal t;
  Objects o;
  // Turns on application cursor keys, so a copy that wrongly took place would make Up encode as
  // ESC O A. The expected ESC [ A shows the options are still the defaults.
  t.write("\x1b[?1h");
  brivant_key_encoder_setopt_from_terminal(nullptr, t.t);
  brivant_key_encoder_setopt_from_terminal(o.encoder, nullptr);
  brivant_key_event_set_key(o.event, BRIVANT_KEY_ARROW_UP);
  EXPECT_EQ(o.encode(), "\x1b[A");
}

}  // namespace
