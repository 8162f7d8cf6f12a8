/*
 * Feeds CSI sequences to the dispatcher as text and compares the resulting actions and log
 * messages, in order. The tables hold rows of input, expected actions and expected messages, and
 * one parameterised test runs them all. The tests after the tables look at what a row cannot
 * express: log scope and level, formatting cost, a directly built sequence, and agreement between
 * the table-driven and final-byte paths. Some warnings are logged only once per distinct value,
 * and that memory outlives a single driver, so tests that depend on it call
 * logUnsupportedOnce::resetForTesting first.
 */
#include "parser/csi_dispatch.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/LogCapture_test_util.h"
#include "parser/DispatchCase_test_util.h"

namespace brivant::terminal::stream {
namespace {

using testing::DispatchCase;

// Holds no state of its own. It gives the tables below a common suite name, so each needs a
// different prefix such as Entry or Movement.
class Csi : public ::testing::TestWithParam<DispatchCase> {};
// The only test body for all the tables; a new sequence is covered by adding a row, not code.
TEST_P(Csi, Dispatch) { testing::expectCase(GetParam()); }

// The body carries parameters, intermediates and the final byte. Several results are often joined
// into one input, so a row can also show that a rejected sequence leaves the following one
// unaffected.
std::string csi(std::string body) { return "\x1b[" + body; }
// Each semicolon stores one parameter, 0 when no digits came before it, and nothing is stored for
// the empty place after the last one. So 23 semicolons and H give 23 zeros, which reach the CUP
// check, while 24 fill the parameter list and the sequence is dropped without a message.
std::string semicolons(int n) { return std::string(static_cast<size_t>(n), ';'); }
// With "1;" as the unit, each repetition completes one parameter, and digits added after the
// result form one more that is still pending when the final byte arrives.
std::string repeated(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += unit;
  return s;
}

// Covers the rules applied before or regardless of the final byte. A colon is rejected for
// anything but 'm', and too many parameters drop the sequence silently, because that check comes
// before any logging. Large numbers stop at the 16-bit maximum instead of wrapping: 99999 and
// 70000 both become 65535. Final bytes with no family, such as '~' and 'N', produce the generic
// message. In the checksum request the second parameter is left out of the action, so 1;0;2;3;4;5
// arrives as 1,2,3,4,5.
INSTANTIATE_TEST_SUITE_P(
    Entry, Csi,
    ::testing::Values(
        DispatchCase{csi("1:2H"),
                     {},
                     {"CSI colon or mixed separators only allowed for 'm' command, got: "
                      "ESC [  { 1, 2 } H"}},
        DispatchCase{csi("1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25H"), {}},
        DispatchCase{csi(semicolons(24) + "H"), {}},
        DispatchCase{csi(semicolons(23) + "H"),
                     {},
                     {"invalid CUP command: ESC [  { 0, 0, 0, "
                      "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                      "0, 0, 0, 0, 0, 0 } H"}},
        DispatchCase{csi("99999A") + csi("99999;70000H"),
                     {"cursor_up 65535", "cursor_pos 65535,65535"}},
        // 24 parameters are dispatched; a 25th drops the sequence.
        DispatchCase{csi(repeated("1;", 23) + "3m"),
                     [] {
                       // Each parameter yields its own action: 23 bolds from the stored ones, then
                       // italic from the 3 that was still pending at the final byte. If that last
                       // parameter were not stored before dispatch, the italic would be absent.
                       std::vector<std::string> v(23, "set_attribute bold");
                       v.push_back("set_attribute italic");
                       return v;
                     }()},
        DispatchCase{csi(repeated("1;", 24) + "3m"), {}},
        DispatchCase{
            csi("~") + csi("1~") + csi("N"),
            {},
            {"unimplemented CSI action: ESC [  {  } ~", "unimplemented CSI action: ESC [  { 1 } ~",
             "unimplemented CSI action: ESC [  {  } N"}},
        // Intermediates reach the dispatcher through the parser's own event, with the
        // pending parameter stored once.
        DispatchCase{csi("?5$p") + csi("?2026$p") + csi("6 q") + csi("1\"q") + csi("!p"),
                     {"request_mode dec 5", "request_mode dec 2026", "cursor_style 6",
                      "protected_mode_dec", "soft_reset"}},
        DispatchCase{csi("1;0;2;3;4;5*y") + csi("40#y"),
                     {"rectangle_checksum 1,2,3,4,5", "checksum_extension 8"}}));

// Aliases share a case with their main form, so 'k' acts as 'A' and its warning also names CSI A;
// 'j' and '`' do the same for 'D' and 'G'. 'E' and 'F' give two actions, the move and then
// carriage_return. Cursor position does not turn an explicit 0 into 1: ";3H" gives 0,3, whereas
// "5;H" stores one parameter and gives 5,1. In the warning for " I" the second space is the
// intermediate itself, so it must not be trimmed.
INSTANTIATE_TEST_SUITE_P(
    Movement, Csi,
    ::testing::Values(
        DispatchCase{csi("A") + csi("0A") + csi("3k") + csi("0@") + csi("@") + csi("4@"),
                     {"cursor_up 1", "cursor_up 1", "cursor_up 3", "insert_blanks 1",
                      "insert_blanks 1", "insert_blanks 4"}},
        DispatchCase{csi("1;2A"), {}, {"invalid cursor up command: ESC [  { 1, 2 } A"}},
        DispatchCase{csi("?A") + csi(">k"),
                     {},
                     {"ignoring unimplemented CSI A with intermediates: ?",
                      "ignoring unimplemented CSI A with intermediates: >"}},
        DispatchCase{csi("?@") + csi("1;2@"),
                     {},
                     {"ignoring unimplemented CSI @: ESC [ ? {  } @",
                      "invalid ICH command: ESC [  { 1, 2 } @"}},
        DispatchCase{csi("7B") + csi("7C") + csi("7D") + csi("7j") + csi("7G") + csi("7`") +
                         csi("7I") + csi("7L") + csi("7M") + csi("7P") + csi("7S") + csi("7T") +
                         csi("7X") + csi("7Z") + csi("7a") + csi("7b") + csi("7d") + csi("7e"),
                     {"cursor_down 7", "cursor_right 7", "cursor_left 7", "cursor_left 7",
                      "cursor_col 7", "cursor_col 7", "horizontal_tab 7", "insert_lines 7",
                      "delete_lines 7", "delete_chars 7", "scroll_up 7", "scroll_down 7",
                      "erase_chars 7", "horizontal_tab_back 7", "cursor_col_relative 7",
                      "print_repeat 7", "cursor_row 7", "cursor_row_relative 7"}},
        // An explicit 0 is the default 1 for every counted control.
        DispatchCase{
            csi("0B") + csi("0C") + csi("0D") + csi("0j") + csi("0G") + csi("0`") + csi("0I") +
                csi("0L") + csi("0M") + csi("0P") + csi("0S") + csi("0T") + csi("0X") + csi("0Z") +
                csi("0a") + csi("0b") + csi("0d") + csi("0e") + csi("0E") + csi("0F") + csi("0k") +
                csi("00S"),
            {"cursor_down 1",  "cursor_right 1",        "cursor_left 1",         "cursor_left 1",
             "cursor_col 1",   "cursor_col 1",          "horizontal_tab 1",      "insert_lines 1",
             "delete_lines 1", "delete_chars 1",        "scroll_up 1",           "scroll_down 1",
             "erase_chars 1",  "horizontal_tab_back 1", "cursor_col_relative 1", "print_repeat 1",
             "cursor_row 1",   "cursor_row_relative 1", "cursor_down 1",         "carriage_return",
             "cursor_up 1",    "carriage_return",       "cursor_up 1",           "scroll_up 1"}},
        // Where 0 has a meaning of its own it is passed on: erase modes, tab clear, margins,
        // cursor style, kitty keyboard pop, cursor position.
        DispatchCase{csi("0J") + csi("0K") + csi("0g") + csi("0W") + csi("0;0r") + csi("0 q") +
                         csi("<0u") + csi("0;0H"),
                     {"erase_display_below false", "erase_line_right false", "tab_clear_current",
                      "tab_set", "top_and_bottom_margin 0,0", "cursor_style 0",
                      "kitty_keyboard_pop 0", "cursor_pos 0,0"}},
        DispatchCase{
            csi("1;1B") + csi("1;1C") + csi("1;1D") + csi("1;1E") + csi("1;1F") + csi("1;1G") +
                csi("1;1I") + csi("1;1L") + csi("1;1M") + csi("1;1P") + csi("1;1S") + csi("1;1T") +
                csi("1;1X") + csi("1;1Z") + csi("1;1a") + csi("1;1b") + csi("1;1d") + csi("1;1e"),
            {},
            {"invalid cursor down command: ESC [  { 1, 1 } B",
             "invalid cursor right command: ESC [  { 1, 1 } C",
             "invalid cursor left command: ESC [  { 1, 1 } D",
             "invalid cursor down command: ESC [  { 1, 1 } E",
             "invalid cursor up command: ESC [  { 1, 1 } F",
             "invalid HPA command: ESC [  { 1, 1 } G",
             "invalid horizontal tab command: ESC [  { 1, 1 } I",
             "invalid IL command: ESC [  { 1, 1 } L", "invalid DL command: ESC [  { 1, 1 } M",
             "invalid delete characters command: ESC [  { 1, 1 } P",
             "invalid scroll up command: ESC [  { 1, 1 } S",
             "invalid scroll down command: ESC [  { 1, 1 } T",
             "invalid erase characters command: ESC [  { 1, 1 } X",
             "invalid horizontal tab back command: ESC [  { 1, 1 } Z",
             "invalid HPR command: ESC [  { 1, 1 } a",
             "invalid print repeat command: ESC [  { 1, 1 } b",
             "invalid VPA command: ESC [  { 1, 1 } d", "invalid VPR command: ESC [  { 1, 1 } e"}},
        DispatchCase{csi(">B") + csi(">j") + csi(">E") + csi("=F") + csi("?`") + csi(" I") +
                         csi("?L") + csi("?M") + csi("?P") + csi("?S") + csi("?T") + csi("?X") +
                         csi("?Z") + csi("?a") + csi("?b") + csi("?d") + csi("?e") + csi("?C"),
                     {},
                     {"ignoring unimplemented CSI B with intermediates: >",
                      "ignoring unimplemented CSI D with intermediates: >",
                      "ignoring unimplemented CSI E with intermediates: >",
                      "ignoring unimplemented CSI F with intermediates: =",
                      "ignoring unimplemented CSI G with intermediates: ?",
                      "ignoring unimplemented CSI I with intermediates:  ",
                      "ignoring unimplemented CSI L with intermediates: ?",
                      "ignoring unimplemented CSI M with intermediates: ?",
                      "ignoring unimplemented CSI P with intermediates: ?",
                      "ignoring unimplemented CSI S with intermediates: ?",
                      "ignoring unimplemented CSI T with intermediates: ?",
                      "ignoring unimplemented CSI X with intermediates: ?",
                      "ignoring unimplemented CSI Z with intermediates: ?",
                      "ignoring unimplemented CSI a with intermediates: ?",
                      "ignoring unimplemented CSI b with intermediates: ?",
                      "ignoring unimplemented CSI d with intermediates: ?",
                      "ignoring unimplemented CSI e with intermediates: ?",
                      "ignoring unimplemented CSI C with intermediates: ?"}},
        DispatchCase{csi("2E") + csi("F"),
                     {"cursor_down 2", "carriage_return", "cursor_up 1", "carriage_return"}},
        DispatchCase{csi("5;3H") + csi(";3H") + csi("5;H") + csi("H") + csi("0;0f") + csi("9f"),
                     {"cursor_pos 5,3", "cursor_pos 0,3", "cursor_pos 5,1", "cursor_pos 1,1",
                      "cursor_pos 0,0", "cursor_pos 9,1"}},
        DispatchCase{csi("1;2;3H") + csi("?H") + csi("$f"),
                     {},
                     {"invalid CUP command: ESC [  { 1, 2, 3 } H",
                      "ignoring unimplemented CSI H with intermediates: ?",
                      "ignoring unimplemented CSI H with intermediates: $"}}));

// No parameter means mode 0, and the flag after each action is true only for the '?' form. Display
// and line modes differ: 3 is valid for J but rejected for K, and 22 is accepted while its
// neighbour 23 is not. The '?' must be the sole intermediate, so "?$J" is rejected, as is a second
// parameter even when both values would be valid alone.
INSTANTIATE_TEST_SUITE_P(
    Erase, Csi,
    ::testing::Values(
        DispatchCase{csi("J") + csi("1J") + csi("2J") + csi("3J") + csi("22J") + csi("?2J"),
                     {"erase_display_below false", "erase_display_above false",
                      "erase_display_complete false", "erase_display_scrollback false",
                      "erase_display_scroll_complete false", "erase_display_complete true"}},
        DispatchCase{csi("4J") + csi(">J") + csi("1;1J") + csi("23J") + csi("?$J"),
                     {},
                     {"invalid erase display command: ESC [  { 4 } J",
                      "invalid erase display command: ESC [ > {  } J",
                      "invalid erase display command: ESC [  { 1, 1 } J",
                      "invalid erase display command: ESC [  { 23 } J",
                      "invalid erase display command: ESC [ ?$ {  } J"}},
        DispatchCase{
            csi("K") + csi("1K") + csi("?2K"),
            {"erase_line_right false", "erase_line_left false", "erase_line_complete true"}},
        DispatchCase{csi("3K") + csi("1;2K"),
                     {},
                     {"invalid erase line command: ESC [  { 3 } K",
                      "invalid erase line command: ESC [  { 1, 2 } K"}}));

// The same numbers mean different things for the two final bytes: 0 sets a stop with W but clears
// the current one with g, and clearing all is 5 for W and 3 for g. Reset needs exactly "?5W"; "?W"
// has no parameter and "?5;5W" has two, so both fail. For g, an unknown value below 256 such as 2
// is printed in the unnamed-mode form, while 300 is printed as a plain number with another
// message.
INSTANTIATE_TEST_SUITE_P(
    Tabs, Csi,
    ::testing::Values(
        DispatchCase{csi("W") + csi("0W") + csi("2W") + csi("5W") + csi("?5W"),
                     {"tab_set", "tab_set", "tab_clear_current", "tab_clear_all", "tab_reset"}},
        DispatchCase{csi("?W") + csi("1W") + csi("0;0W") + csi(">5W") + csi("?5;5W") + csi("?$W"),
                     {},
                     {"invalid cursor tabulation control: ESC [ ? {  } W",
                      "invalid cursor tabulation control: ESC [  { 1 } W",
                      "invalid cursor tabulation control: ESC [  { 0, 0 } W",
                      "invalid cursor tabulation control: ESC [ > { 5 } W",
                      "invalid cursor tabulation control: ESC [ ? { 5, 5 } W",
                      "ignoring unimplemented CSI W with intermediates: ?$"}},
        DispatchCase{csi("g") + csi("0g") + csi("3g"),
                     {"tab_clear_current", "tab_clear_current", "tab_clear_all"}},
        DispatchCase{csi("2g") + csi("300g") + csi("3;0g") + csi("?g"),
                     {},
                     {"unknown tab clear mode: @fromBackingInt(2)", "invalid tab clear mode: 300",
                      "invalid tab clear command: ESC [  { 3, 0 } g",
                      "ignoring unimplemented CSI g with intermediates: ?"}}));

// One sequence may carry several modes, each handled separately: in "?25;9999;1049h" the unknown
// 9999 is logged and 1049 is still set. The '?' selects the dec set, so 4 and ?4 are different
// modes. An unknown mode is reported once for set and reset, which is why the repeated ?40000l
// adds no line, but the save form reports each time, as with ?2s. A request for an unknown mode is
// not logged; it reaches the handler as request_mode_unknown, which keeps the number and the set.
INSTANTIATE_TEST_SUITE_P(
    Modes, Csi,
    ::testing::Values(
        DispatchCase{csi("?25;9999;1049h") + csi("?9999l"),
                     {"set_mode dec 25", "set_mode dec 1049"},
                     {"unimplemented mode: 9999"}},
        DispatchCase{csi("4h") + csi("?4h") + csi("4l") + csi("20;2l"),
                     {"set_mode ansi 4", "set_mode dec 4", "reset_mode ansi 4",
                      "reset_mode ansi 20", "reset_mode ansi 2"}},
        DispatchCase{csi(">4h") + csi("?$l"),
                     {},
                     {"invalid set mode command: ESC [ > { 4 } h",
                      "invalid set mode command: ESC [ ?$ {  } l"}},
        DispatchCase{csi("?h") + csi("h"), {}},
        DispatchCase{csi("?40000l") + csi("1h") + csi("?40000l"),
                     {},
                     {"unimplemented mode: 40000", "unimplemented mode: 1"}},
        DispatchCase{csi("?2s") + csi("?2s") + csi("?1049;2004s") + csi("?2004;3r"),
                     {"save_mode dec 1049", "save_mode dec 2004", "restore_mode dec 2004",
                      "restore_mode dec 3"},
                     {"unimplemented save mode: 2", "unimplemented save mode: 2"}},
        DispatchCase{csi("?4r") + csi("?99r") + csi("?s") + csi("?r"),
                     {"restore_mode dec 4"},
                     {"unimplemented restore mode: 99"}},
        DispatchCase{
            csi("2$p") + csi("?2026$p") + csi("?7777$p") + csi("4$p") + csi("1$p"),
            {"request_mode ansi 2", "request_mode dec 2026", "request_mode_unknown 7777 dec",
             "request_mode ansi 4", "request_mode_unknown 1 ansi"}},
        DispatchCase{
            csi("$p") + csi("1;2$p") + csi("0!p") + csi("p") + csi("?p") + csi("$!p"),
            {},
            {"invalid DECRQM command: ESC [ $ {  } p", "invalid DECRQM command: ESC [ $ { 1, 2 } p",
             "invalid DECSTR command: ESC [ ! { 0 } p",
             "ignoring unimplemented CSI p with intermediates: ",
             "ignoring unimplemented CSI p with intermediates: ?",
             "ignoring unimplemented CSI p with intermediates: $!"}}));

// Absent margins are passed on as 0, so "5r" gives 5,0 and ";10r" gives 0,10. A bare "s" can mean
// either margins or saving the cursor, so it has its own ambiguous action and the choice is left
// to the handler; any parameter makes it a margin request. With '>' the same final byte controls
// mouse shift capture, where no parameter equals 0 and values above 1 are rejected.
INSTANTIATE_TEST_SUITE_P(
    Margins, Csi,
    ::testing::Values(
        DispatchCase{csi("r") + csi("5r") + csi("5;10r") + csi(";10r"),
                     {"top_and_bottom_margin 0,0", "top_and_bottom_margin 5,0",
                      "top_and_bottom_margin 5,10", "top_and_bottom_margin 0,10"}},
        DispatchCase{csi("1;2;3r") + csi(">r"),
                     {},
                     {"invalid DECSTBM command: ESC [  { 1, 2, 3 } r",
                      "ignoring unimplemented CSI r with intermediates: ESC [ > {  } r"}},
        DispatchCase{csi("s") + csi("2;40s") + csi("7s"),
                     {"left_and_right_margin_ambiguous", "left_and_right_margin 2,40",
                      "left_and_right_margin 7,0"}},
        DispatchCase{
            csi(">s") + csi(">0s") + csi(">1s"),
            {"mouse_shift_capture false", "mouse_shift_capture false", "mouse_shift_capture true"}},
        DispatchCase{csi("1;2;3s") + csi(">2s") + csi(">1;1s") + csi("=s") + csi("?$s"),
                     {},
                     {"invalid DECSLRM command: ESC [  { 1, 2, 3 } s",
                      "invalid XTSHIFTESCAPE command: ESC [ > { 2 } s",
                      "invalid XTSHIFTESCAPE command: ESC [ > { 1, 1 } s",
                      "unknown CSI s with intermediate: ESC [ = {  } s",
                      "ignoring unimplemented CSI s with intermediates: ESC [ ?$ {  } s"}}));

// Device status with '?' is reported as the number plus 32768, so ?6 becomes 32774 and cannot be
// confused with plain 6. The two forms also accept different numbers: 5 is valid only without '?'.
// Device attributes ignore the parameter, hence 5c gives the same action as c. The repeated "<c"
// expects one line because that warning is logged once per distinct sequence. A stray intermediate
// is printed as its character code, 61 for '='. The last input, "?$6n", adds no message, since a
// digit after an intermediate makes the parser discard the sequence.
INSTANTIATE_TEST_SUITE_P(
    Reports, Csi,
    ::testing::Values(DispatchCase{csi("5n") + csi("6n") + csi("?6n") + csi("?996n") +
                                       csi("?998n") + csi(">1n") + csi(">n"),
                                   {"device_status 5", "device_status 6", "device_status 32774",
                                    "device_status 33764", "device_status 33766",
                                    "modify_key_format false", "modify_key_format false"}},
                      DispatchCase{csi("7n") + csi("n") + csi("?5n") + csi("5;5n") + csi("?$n") +
                                       csi("=6n") + csi(" !n") + csi("?$6n"),
                                   {},
                                   {"invalid device status report command: ESC [  { 7 } n",
                                    "invalid device status report command: ESC [  {  } n",
                                    "invalid device status report command: ESC [ ? { 5 } n",
                                    "invalid device status report command: ESC [  { 5, 5 } n",
                                    "invalid device status report command: ESC [ ?$ {  } n",
                                    "unknown CSI n with intermediate: 61",
                                    "ignoring unimplemented CSI n with intermediates:  !"}},
                      DispatchCase{
                          csi("c") + csi("0c") + csi("5c") + csi(">c") + csi("=c"),
                          {"device_attributes 0", "device_attributes 0", "device_attributes 0",
                           "device_attributes 1", "device_attributes 2"}},
                      DispatchCase{csi("<c") + csi("<c") + csi("<7c"),
                                   {},
                                   {"invalid device attributes command: ESC [ < {  } c",
                                    "invalid device attributes command: ESC [ < { 7 } c"}},
                      DispatchCase{csi(" q") + csi("6 q") + csi("0 q"),
                                   {"cursor_style 0", "cursor_style 6", "cursor_style 0"}},
                      DispatchCase{csi("7 q") + csi("1;2 q"),
                                   {},
                                   {"invalid cursor style value: 7",
                                    "invalid set cursor style command: ESC [   { 1, 2 } q"}},
                      DispatchCase{csi("1\"q") + csi("2\"q") + csi("\"q") + csi("0\"q"),
                                   {"protected_mode_dec", "protected_mode_off",
                                    "protected_mode_off", "protected_mode_off"}},
                      DispatchCase{csi("3\"q") + csi("1;1\"q"),
                                   {},
                                   {"invalid set protected mode command: ESC [ \" { 3 } q",
                                    "invalid set protected mode command: ESC [ \" { 1, 1 } q"}},
                      DispatchCase{csi(">q") + csi(">0q"), {"xtversion", "xtversion"}},
                      DispatchCase{csi("q") + csi("?q") + csi("? q"),
                                   {},
                                   {"ignoring unimplemented CSI q with intermediates: ",
                                    "ignoring unimplemented CSI q with intermediates: ?",
                                    "ignoring unimplemented CSI q with intermediates: ? "}}));

// The size requests 14, 16, 18, 19 and 21 map to consecutive report values 0 to 4 and take no
// further parameter. Resize fills absent values with 0. Title push and pop need a second parameter
// of 0 or 2, and a third is tolerated. The row with 22t and 22;1t expects one line for both
// because the warning is remembered by its first number; 23;1t has another number and logs again.
// The same holds for 99t and 99;1t.
INSTANTIATE_TEST_SUITE_P(
    Window, Csi,
    ::testing::Values(
        DispatchCase{
            csi("14t") + csi("16t") + csi("18t") + csi("19t") + csi("21t"),
            {"size_report 0", "size_report 1", "size_report 2", "size_report 3", "size_report 4"}},
        DispatchCase{csi("18;1t") + csi("14;1t") + csi(">t"),
                     {},
                     {"ignoring CSI 18 t with extra parameters: ESC [  { 18, 1 } t",
                      "ignoring CSI 14 t with extra parameters: ESC [  { 14, 1 } t",
                      "ignoring unimplemented CSI t with intermediates: ESC [ > {  } t"}},
        DispatchCase{csi("8;24;80t") + csi("8t") + csi("8;5t"),
                     {"resize_window 24,80", "resize_window 0,0", "resize_window 5,0"}},
        DispatchCase{csi("8;1;2;3t"),
                     {},
                     {"ignoring CSI 8 t with extra parameters: "
                      "ESC [  { 8, 1, 2, 3 } t"}},
        DispatchCase{csi("22;0t") + csi("23;2t") + csi("22;0;1t"),
                     {"title_push", "title_pop", "title_push"}},
        DispatchCase{csi("22t") + csi("22;1t") + csi("23;1t"),
                     {},
                     {"ignoring CSI 22/23 t with extra parameters: ESC [  { 22 } t",
                      "ignoring CSI 22/23 t with extra parameters: ESC [  { 23, 1 } t"}},
        DispatchCase{csi("99t") + csi("99;1t"),
                     {},
                     {"ignoring CSI t with unimplemented parameter: ESC [  { 99 } t"}},
        DispatchCase{csi("*y") + csi("1;2;3;4;5;6;7*y") + csi("1;2#y") + csi("y") + csi("$y"),
                     {"rectangle_checksum 0,0,0,0,0"},
                     {"invalid DECRQCRA command: ESC [ * { 1, 2, 3, 4, 5, 6, 7 } y",
                      "invalid XTCHECKSUM command: ESC [ # { 1, 2 } y",
                      "ignoring unimplemented CSI y: ESC [  {  } y",
                      "ignoring unimplemented CSI y: ESC [ $ {  } y"}},
        DispatchCase{
            csi("#y") + csi("1$}") + csi("0$}"),
            {"checksum_extension 0", "active_status_display 1", "active_status_display 0"}},
        DispatchCase{csi("$}") + csi("2$}") + csi("}"),
                     {},
                     {"unimplemented CSI callback: ESC [ $ {  } }",
                      "unimplemented CSI callback: ESC [ $ { 2 } }",
                      "unimplemented CSI callback: ESC [  {  } }"}}));

// Colon colours may have an empty slot before the components, so 38:2::255:0:0 still gives
// 255,0,0, and both separators can appear in one sequence. Only the pair 4 and 2 enables the
// modified key format. For the keyboard flags, push and set accept values up to 31, which is why
// 32 and 40 fail. Pop defaults to 1 when nothing is given but keeps an explicit 0. The second
// parameter of '=' picks replace, or, or not for 1, 2 and 3; a third is ignored.
INSTANTIATE_TEST_SUITE_P(
    SgrAndKeyboard, Csi,
    ::testing::Values(
        DispatchCase{csi("m"), {"set_attribute unset"}},
        DispatchCase{csi("1;31m"), {"set_attribute bold", "set_attribute fg_8 1"}},
        DispatchCase{csi("38:2::255:0:0m"), {"set_attribute direct_color_fg 255,0,0"}},
        DispatchCase{csi("38;2;1;2;3;48:5:9m"),
                     {"set_attribute direct_color_fg 1,2,3", "set_attribute bg_256 9"}},
        DispatchCase{csi(">4;2m") + csi(">4:2m"),
                     {"modify_key_format true", "modify_key_format true"}},
        DispatchCase{
            csi(">4m") + csi(">4;1m") + csi(">1m") + csi(">m") + csi(">0;5m"),
            {"modify_key_format false", "modify_key_format false", "modify_key_format false",
             "modify_key_format false", "modify_key_format false"}},
        DispatchCase{csi(">3m") + csi(">4;2;0m"),
                     {},
                     {"invalid setModifyKeyFormat: ESC [ > { 3 } m",
                      "invalid setModifyKeyFormat: ESC [ > { 4, 2, 0 } m"}},
        DispatchCase{csi("<1m") + csi("<1m") + csi("?$m"),
                     {},
                     {"unknown CSI m with intermediate: 60",
                      "ignoring unimplemented CSI m with intermediates: ?$"}},
        DispatchCase{csi("u") + csi("3u"), {"restore_cursor", "restore_cursor"}},
        DispatchCase{csi("?u") + csi("?5u"), {"kitty_keyboard_query", "kitty_keyboard_query"}},
        DispatchCase{csi(">31u") + csi(">u") + csi(">1;2u"),
                     {"kitty_keyboard_push 31", "kitty_keyboard_push 0", "kitty_keyboard_push 0"}},
        DispatchCase{csi(">32u"), {}, {"invalid pushKittyKeyboard command: ESC [ > { 32 } u"}},
        DispatchCase{csi("<u") + csi("<3u") + csi("<0u") + csi("<1;2u"),
                     {"kitty_keyboard_pop 1", "kitty_keyboard_pop 3", "kitty_keyboard_pop 0",
                      "kitty_keyboard_pop 1"}},
        DispatchCase{csi("=5u") + csi("=5;2u") + csi("=5;3u") + csi("=u") + csi("=5;1;9u"),
                     {"kitty_keyboard_set 5", "kitty_keyboard_set_or 5", "kitty_keyboard_set_not 5",
                      "kitty_keyboard_set 0", "kitty_keyboard_set 5"}},
        DispatchCase{csi("=5;4u") + csi("=40u") + csi("?$u") + csi("$u"),
                     {},
                     {"invalid setKittyKeyboard command: ESC [ = { 5, 4 } u",
                      "invalid setKittyKeyboard command: ESC [ = { 40 } u",
                      "ignoring unimplemented CSI u: ESC [ ?$ {  } u",
                      "ignoring unimplemented CSI u: ESC [ $ {  } u"}}));

// A second private marker sends the parser to csi_ignore, so such a sequence is dropped
// silently before it could reach the dispatcher; the dispatcher still rejects the form.
TEST(CsiDirect, TwoPrivateMarkers) {
  // The capture has to exist before anything is fed, or messages logged earlier would be lost.
  lib::LogCapture capture;
  testing::FinalByteDriver d;
  // Covers three orders the parser refuses: a marker after a marker, a marker after an
  // intermediate, and a digit after an intermediate.
  d.feed(csi("?>u") + csi("$?6n") + csi("?$6n"));
  EXPECT_TRUE(capture.lines().empty());

  // The bytes sit in a named array so that they stay alive while the sequence refers to them.
  const uint8_t im[] = {'?', '>'};
  // Bypasses the parser. The separator value 0 means no colons, so the sequence passes the colon
  // check and is routed by 'u'.
  csiDispatch(d.handler, CsiSequence{im, {}, 0, 'u'});
  EXPECT_TRUE(d.handler.actions.empty());
  // Comparing the whole list also proves that the direct call logged exactly one line.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"ignoring unimplemented CSI u: ESC [ ?> {  } u"}));
}

TEST(CsiLog, WarningsUseStreamScopeAndCsiTWithoutParametersIsAnError) {
  lib::LogCapture capture;
  testing::FinalByteDriver d;
  // The first sequence is an ordinary rejected one and gives the warning to compare with; the
  // second takes the separate path for 't' without parameters.
  d.feed(csi("1;2A") + csi("t"));
  // An assertion, not an expectation, because the lines are indexed next and a short list would be
  // read out of bounds.
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].scope, "stream");
  EXPECT_EQ(capture.lines()[0].level, 1u);
  EXPECT_EQ(capture.lines()[1].message, "ignoring CSI t with no parameters: ESC [  {  } t");
  // Lower numbers are more severe: the warning above has level 1 and this error has 0.
  EXPECT_EQ(capture.lines()[1].level, 0u);
}

// The colon check logs under "parser" on the table path and under "stream" on the final-byte
// path; the message is the same.
TEST(CsiLog, ColonCheckScopeFollowsThePath) {
  // A single capture serves both drivers, so the order of the two feeds fixes which line belongs
  // to which path.
  lib::LogCapture capture;
  testing::TableDriver table;
  table.feed(csi("1:2H"));
  testing::FinalByteDriver bulk;
  bulk.feed(csi("1:2H"));
  // Two lines also show that this warning is not limited to one report per distinct sequence.
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].scope, "parser");
  EXPECT_EQ(capture.lines()[1].scope, "stream");
  EXPECT_EQ(capture.lines()[0].message, capture.lines()[1].message);
}

TEST(CsiLog, NothingIsFormattedWithoutASink) {
  // Sequences that each log a warning: without a sink not one piece of a line is formatted;
  // with one, the same input formats its lines.
  const std::string input = csi("1;2A") + csi("2g") + csi("99t") + csi(">32u");
  // Forgets warnings reported by earlier tests. Otherwise a once-only message could be skipped for
  // that reason, and the unchanged counter would prove nothing about the absent sink.
  logUnsupportedOnce::resetForTesting();
  // The counter is cumulative across the process, so only its change is meaningful.
  const uint64_t before = c::sys::piecesFormatted();
  testing::FinalByteDriver quiet;
  quiet.feed(input);
  EXPECT_EQ(c::sys::piecesFormatted(), before);
  // Confirms that the input consists of rejected sequences, so dispatch took the warning branches
  // even though nothing was formatted.
  EXPECT_TRUE(quiet.handler.actions.empty());

  // The quiet run may have marked the once-only messages as reported, so they are forgotten again
  // before the same input is repeated.
  logUnsupportedOnce::resetForTesting();
  lib::LogCapture capture;
  testing::FinalByteDriver logged;
  logged.feed(input);
  // The earlier value is still a valid base, because the quiet run was shown not to move the
  // counter.
  EXPECT_GT(c::sys::piecesFormatted(), before);
  EXPECT_FALSE(capture.lines().empty());
}

}  // namespace
}  // namespace brivant::terminal::stream

namespace brivant::terminal::stream {
namespace {

// The final-byte path and the parser's own event path agree on every input: same actions, same
// messages.
TEST(CsiPaths, AgreeOnRandomInput) {
  // The seed is fixed, so a failing round can be reproduced.
  std::mt19937 rng(99);
  // Characters listed more than once, such as '[' and ';', are drawn more often, which makes
  // well-formed sequences likelier. The last two are control bytes, so sequences are also
  // interrupted part-way.
  const std::string alphabet = "\x1b[[[;;;:0123456789?>=<$ !\"#*'mmhlrspncqtyu}HJKWgA@~\x07\x18";
  size_t total_actions = 0, total_logs = 0;
  for (int round = 0; round < 200; round++) {
    std::string input;
    // Taking the remainder of the raw generator output gives the same input with any standard
    // library, which the standard distributions do not promise.
    for (int i = 0; i < 400; i++) input += alphabet[rng() % alphabet.size()];
    // Index 0 holds the results of the table driver and index 1 those of the final-byte driver.
    std::vector<std::string> actions[2], logs[2];
    for (int path = 0; path < 2; path++) {
      // Needed for each path, not just each round: the second run would otherwise omit once-only
      // messages already logged by the first, and the logs would differ.
      logUnsupportedOnce::resetForTesting();
      // Declared inside the loop so that each path gets a fresh list.
      lib::LogCapture capture;
      if (path == 0) {
        testing::TableDriver d;
        d.feed(input);
        actions[path] = d.handler.actions;
      } else {
        testing::FinalByteDriver d;
        d.feed(input);
        actions[path] = d.handler.actions;
      }
      // Only the message texts are compared, because the colon check uses a different scope on
      // each path.
      logs[path] = capture.messages();
    }
    // Stops at the first round that differs, before later rounds can bury it under more output.
    ASSERT_EQ(actions[0], actions[1]);
    ASSERT_EQ(logs[0], logs[1]);
    total_actions += actions[0].size();
    total_logs += logs[0].size();
  }
  // These totals guard against an empty agreement: if both paths did nothing, every comparison
  // would still pass. Over 200 rounds the bounds ask for more than 10 actions and 5 messages a
  // round on average.
  EXPECT_GT(total_actions, 2000u);
  EXPECT_GT(total_logs, 1000u);
  // Leaves no remembered warnings behind for tests that run afterwards.
  logUnsupportedOnce::resetForTesting();
}

}  // namespace
}  // namespace brivant::terminal::stream
