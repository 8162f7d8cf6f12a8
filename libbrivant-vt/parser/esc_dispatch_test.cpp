/*
 * Feeds raw bytes to the terminal's stream dispatch and compares the resulting actions and log
 * messages with expected lists. Each DispatchCase holds the input, the actions and, where given,
 * the messages; one parameterized test hands it to expectCase, and three suites supply C0
 * controls, escape sequences and 8-bit C1 controls. The last test drives the stream by hand to see
 * a message's level and scope, which the lists do not carry.
 */
#include "parser/esc_dispatch.h"

#include <gtest/gtest.h>

#include "lib/LogCapture_test_util.h"
#include "parser/DispatchCase_test_util.h"

namespace brivant::terminal::stream {
namespace {

using testing::DispatchCase;

// Has no state of its own. The cases 0x03 0x03 and 0x03 0x04 both expect the 0x3 message, which
// works only if the process-wide table of logged keys is empty when each one starts.
class C0AndEsc : public ::testing::TestWithParam<DispatchCase> {};
// Without leading colons, testing is this project's namespace, found before GoogleTest's
// ::testing.
TEST_P(C0AndEsc, Dispatch) { testing::expectCase(GetParam()); }

// Literals are split where a hex escape would swallow the next character, as 0x18 would the A. The
// input with NUL is a std::string of length 3, since a plain literal would end at its first byte.
// A repeated 0x03 logs once because the byte is the key. After CAN the A is plain text and prints
// as 65; after CR it is still the final byte, so the parameter 2 survives.
INSTANTIATE_TEST_SUITE_P(
    C0, C0AndEsc,
    ::testing::Values(DispatchCase{"\x05\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
                                   {"enquiry", "bell", "backspace", "horizontal_tab 1", "linefeed",
                                    "linefeed", "linefeed", "carriage_return",
                                    "invoke_charset GL G1 locking",
                                    "invoke_charset GL G0 locking"}},
                      DispatchCase{std::string("\x00\x01\x02", 3), {}},
                      DispatchCase{"\x03\x03", {}, {"invalid C0 character, ignoring: 0x3"}},
                      DispatchCase{"\x03\x04",
                                   {},
                                   {"invalid C0 character, ignoring: 0x3",
                                    "invalid C0 character, ignoring: 0x4"}},
                      DispatchCase{"\x10\x1a\x1f",
                                   {},
                                   {"invalid C0 character, ignoring: 0x10",
                                    "invalid C0 character, ignoring: 0x1a",
                                    "invalid C0 character, ignoring: 0x1f"}},
                      // CAN ends the sequence without a dispatch and is reported as a C0 character.
                      DispatchCase{"\x1b[12\x18"
                                   "A",
                                   {"print 65"},
                                   {"invalid C0 character, ignoring: 0x18"}},
                      // A C0 control inside a sequence is executed and the sequence goes on.
                      DispatchCase{"\x1b[2\x0d"
                                   "A",
                                   {"carriage_return", "cursor_up 2"}}));

// Messages show intermediates as decimal bytes: - is 45 and ( is 40, so ESC ( ( B reports { 40, 40
// }. ESC 0 is a charset final without an intermediate, hence the empty braces. The unimplemented
// action message is logged once per final byte: the second ESC # 3 is silent, and so is ESC # y
// after ESC y. Putting # before a final such as D or c turns its action into a message.
INSTANTIATE_TEST_SUITE_P(
    Esc, C0AndEsc,
    ::testing::Values(
        DispatchCase{"\x1b(0\x1b)B\x1b*A\x1b+0",
                     {"configure_charset G0 3", "configure_charset G1 1", "configure_charset G2 2",
                      "configure_charset G3 3"}},
        DispatchCase{"\x1b-A", {}, {"invalid charset intermediate: { 45 }"}},
        DispatchCase{
            "\x1b"
            "0\x1b((B",
            {},
            {"invalid charset intermediate: {  }", "invalid charset intermediate: { 40, 40 }"}},
        DispatchCase{"\x1b#8", {"decaln"}},
        DispatchCase{"\x1b#3\x1b#3", {}, {"unimplemented ESC action: ESC # 3"}},
        DispatchCase{"\x1b"
                     "7\x1b"
                     "8",
                     {"save_cursor", "restore_cursor"}},
        DispatchCase{"\x1b(7", {}, {"invalid command: ESC ( 7"}},
        DispatchCase{"\x1b=\x1b>", {"set_mode dec 66", "reset_mode dec 66"}},
        DispatchCase{"\x1b(=\x1b(>",
                     {},
                     {"unimplemented setMode: ESC ( =", "unimplemented setMode: ESC ( >"}},
        DispatchCase{"\x1b\\", {}}, DispatchCase{"\x1b#\\", {}},
        DispatchCase{"\x1b~\x1b}\x1b|\x1bn\x1bo\x1bN\x1bO",
                     {"invoke_charset GR G1 locking", "invoke_charset GR G2 locking",
                      "invoke_charset GR G3 locking", "invoke_charset GL G2 locking",
                      "invoke_charset GL G3 locking", "invoke_charset GL G2 single",
                      "invoke_charset GL G3 single"}},
        DispatchCase{"\x1b"
                     "D\x1b"
                     "E\x1bH\x1bM\x1b"
                     "c\x1bV\x1bW\x1bZ",
                     {"index", "next_line", "tab_set", "reverse_index", "full_reset",
                      "protected_mode_iso", "protected_mode_off", "device_attributes 0"}},
        DispatchCase{
            "\x1b#D\x1b#E\x1b#H\x1b#M\x1b#N\x1b#O\x1b#c\x1b#n\x1b#o",
            {},
            {"invalid index command: ESC # D", "invalid next line command: ESC # E",
             "invalid tab set command: ESC # H", "invalid reverse index command: ESC # M",
             "invalid single shift 2 command: ESC # N", "invalid single shift 3 command: ESC # O",
             "invalid full reset command: ESC # c", "invalid single shift 2 command: ESC # n",
             "invalid single shift 3 command: ESC # o"}},
        DispatchCase{"\x1b#|\x1b#}\x1b#~\x1b#V\x1b#W\x1b#Z",
                     {},
                     {"invalid locking shift 3 right command: ESC # |",
                      "invalid locking shift 2 right command: ESC # }",
                      "invalid locking shift 1 right command: ESC # ~",
                      "unimplemented ESC callback: ESC # V", "unimplemented ESC callback: ESC # W",
                      "unimplemented ESC callback: ESC # Z"}},
        DispatchCase{"\x1by\x1b#y", {}, {"unimplemented ESC action: ESC  y"}}));

// A C1 byte runs as ESC plus the byte minus 0x40: 0x84 gives 0x44, which is D. The notice about
// this is logged every time, but the unimplemented message once per final byte, so the second 0x80
// adds just its notice. 0x81 becomes ESC A, a charset final without an intermediate, and fails
// like ESC 0.
INSTANTIATE_TEST_SUITE_P(
    C1, C0AndEsc,
    ::testing::Values(
        // A raw NEL inside a CSI ends it and performs a next line.
        DispatchCase{"\x1b[12\x85", {"next_line"}, {"executing C1 0x85 as ESC E"}},
        DispatchCase{"\x84\x88\x8d\x8e\x8f",
                     {"index", "tab_set", "reverse_index", "invoke_charset GL G2 single",
                      "invoke_charset GL G3 single"},
                     {"executing C1 0x84 as ESC D", "executing C1 0x88 as ESC H",
                      "executing C1 0x8d as ESC M", "executing C1 0x8e as ESC N",
                      "executing C1 0x8f as ESC O"}},
        DispatchCase{"\x96\x97\x9a",
                     {"protected_mode_iso", "protected_mode_off", "device_attributes 0"},
                     {"executing C1 0x96 as ESC V", "executing C1 0x97 as ESC W",
                      "executing C1 0x9a as ESC Z"}},
        DispatchCase{"\x81\x80\x80",
                     {},
                     {"executing C1 0x81 as ESC A", "invalid charset intermediate: {  }",
                      "executing C1 0x80 as ESC @", "unimplemented ESC action: ESC  @",
                      "executing C1 0x80 as ESC @"}}));

TEST(C1, InfoLevelWithStreamScope) {
  lib::LogCapture capture;
  testing::TableDriver d;
  d.feed("\x84");
  // Ends the test if the count is wrong, because the next lines index the first entry.
  ASSERT_EQ(capture.lines().size(), 1u);
  // Warnings carry level 1, so 2 shows that the notice is not logged as one.
  EXPECT_EQ(capture.lines()[0].level, 2u);
  EXPECT_EQ(capture.lines()[0].scope, "stream");
}

}  // namespace
}  // namespace brivant::terminal::stream
