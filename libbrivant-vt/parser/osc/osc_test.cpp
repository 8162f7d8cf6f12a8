/*
 * Feeds bodies of operating system commands to the OSC parser and compares the outcome, written
 * out as text, with what is expected. Most checks are table rows: each row is parsed in several
 * feeding modes, and the command, the log lines, the views and the memory balance must come out
 * the same in every mode. The remaining tests drive a capture directly, make allocations fail one
 * after another, and check the number trie against its state names. Commands hold views into the
 * parser's capture, so each test reads or describes a result before the parser is reset or fed
 * again. The allocator helper outlives the parser in each test that uses it, so that its live
 * block count can be read once the parser has let go.
 */
#include "parser/osc/osc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "parser/osc/osc_test_util.h"

namespace brivant::terminal::osc {
namespace {

using testing::describe;
using testing::feedBytes;
using testing::feedRuns;

// Ending with BEL shows up as "bel" in the expected text and ending with ESC as "st", for the
// commands that keep their terminator.
constexpr int kBel = 0x07;
constexpr int kEsc = 0x1B;
// Outside the range of a byte, so it cannot be mistaken for a terminator that was really received.
constexpr int kNone = -1;

// Parser settings for one row. The two limits default to the parser's own defaults, but an
// allocator is given by default here, whereas a Parser built without arguments has none.
struct Config {
  bool alloc = true;
  uint64_t max_bytes = 8388608;
  uint64_t max_unknown = 0;
};
constexpr Config kNoAlloc{false, 8388608, 0};
// 100 bytes is more than any body in the rows that use it, so those rows show unknown commands
// captured whole. Rows about truncation set their own smaller limit.
constexpr Config kUnknown100{true, 8388608, 100};

// The rows fill this by position, so the order of the members matters. A row that only wants
// another terminator writes {} for logs and cfg to reach end, as in TitleEndedByEsc.
struct Case {
  const char* name;
  std::string body;
  std::string expect;                  // describe() of the command, "" for none
  std::vector<std::string> logs = {};  // "scope: message"
  Config cfg = {};
  // An int and not a byte so that it can also hold kNone.
  int end = kBel;
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the same namespace
// as Case. A failing row is then reported by its name instead of a dump of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Turns kNone into "no terminator byte" and anything else into the byte itself, so 0x18 reaches
// the parser as CAN and -1 as nullopt.
std::optional<uint8_t> endByte(int end) {
  if (end == kNone) return std::nullopt;
  return static_cast<uint8_t>(end);
}

// Holds copies only. The command's views end with the reset inside parseCase, so nothing here may
// point into the parser.
struct Outcome {
  std::string command;
  std::vector<std::string> logs;
  // Stays empty when all is well. It collects the complaint from the view check and, after it, a
  // note if blocks are still live after the reset.
  std::string fault;
};

// Parses the case with one feeding mode (run 0 = byte by byte) and checks the parser gives
// back every byte it took once reset.
Outcome parseCase(const Case& c, size_t run) {
  // Declared before the parser so that it is destroyed after it: the parser's destructor calls
  // reset, which may still give memory back.
  lib::FailingAllocator fa;
  Outcome out;
  {
    lib::LogCapture logs;
    // Both arms of the conditional need a common type, hence the spelled-out optional. Without an
    // allocator the parser refuses the colour commands and keeps every capture in its fixed
    // buffer.
    Parser p(c.cfg.alloc ? std::optional<Allocator>(fa.allocator()) : std::nullopt);
    // Both limits are in place before the first byte is fed, because a Capture carries a limit of
    // its own from the moment it is made.
    p.max_bytes = c.cfg.max_bytes;
    p.max_unknown_bytes = c.cfg.max_unknown;
    OscCommand* cmd =
        run == 0 ? feedBytes(p, c.body, endByte(c.end)) : feedRuns(p, c.body, endByte(c.end), run);
    // Must run before p.reset(), since the command's texts are views into the capture and its
    // request lists are freed by the reset.
    out.command = describe(cmd);
    out.fault = testing::checkViews(p, cmd);
    // Scope and message are joined into one string to match the rows. The level is left out here,
    // so a row cannot check it.
    for (const auto& l : logs.lines()) out.logs.push_back(l.scope + ": " + l.message);
    // The explicit reset comes before the count. The command just described may still own a
    // request list or a grown capture, and the destructor would free these only after the check.
    p.reset();
    if (fa.liveBlocks() != 0) out.fault += " leaked after reset";
  }
  return out;
}

// One fixture and one test body serve six instantiations: Recognition, Color, Classic, Extended,
// Kitty and Limits. A new row in any of those tables runs through all checks without further code.
class OscTable : public ::testing::TestWithParam<Case> {};

TEST_P(OscTable, ParsesTheSameInEveryFeedingMode) {
  const Case& c = GetParam();
  // 0 selects feedBytes and the others are run lengths for feedRuns. Run 1 also hands over single
  // bytes, but by the run path, so a difference between the two paths shows even at the smallest
  // length.
  for (size_t run : {0, 1, 3, 64}) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Outcome o = parseCase(c, run);
    EXPECT_EQ(o.command, c.expect);
    // Compared as a whole list, so an extra line, a missing one or another order fails the row.
    // Rows without logs demand silence.
    EXPECT_EQ(o.logs, c.logs);
    EXPECT_EQ(o.fault, "");
  }
}

// The row name becomes part of the test name, so it must be unique within its table and made of
// letters and digits, which is all GoogleTest accepts besides the underscore.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// ---- Number recognition, capture and unknown commands ------------------------------------

const Case kRecognition[] = {
    {"EmptyBody", "", ""},
    {"TitleWithoutSemicolon", "0", ""},
    {"EmptyTitle", "0;", "change_window_title \"\""},
    {"Title0", "0;hello", "change_window_title \"hello\""},
    {"Title2KeepsSemicolons", "2;a;b", "change_window_title \"a;b\""},
    {"TitleEndedByEsc", "2;x", "change_window_title \"x\"", {}, {}, kEsc},
    {"TitleWithoutTerminator", "2;x", "change_window_title \"x\"", {}, {}, kNone},
    {"CancelledByCan", "0;x", "", {}, {}, 0x18},
    {"CancelledBySub", "0;x", "", {}, {}, 0x1A},
    {"UnknownNotCaptured", "3;x", ""},
    {"UnknownCaptured", "3;x", "unknown \"3;x\" bel", {}, kUnknown100},
    {"UnknownTruncated", "123456", "unknown \"1234\" truncated bel", {}, {true, 8388608, 4}},
    {"UnknownLoneSemicolon", ";", "unknown \";\" bel", {}, kUnknown100},
    {"UnknownAfterKnownPrefix", "4x", "unknown \"4x\" bel", {}, kUnknown100},
    {"UnknownLetters", "abc", "unknown \"abc\" st", {}, kUnknown100, kEsc},
    {"PrefixAloneIsUnknown", "3", "unknown \"3\" bel", {}, kUnknown100},
    {"LongerPrefixAloneIsUnknown", "750", "unknown \"750\" bel", {}, kUnknown100},
    {"PrefixAloneNotCaptured", "30", ""},
    {"PrefixWithSemicolon", "6;abc", "unknown \"6;abc\" bel", {}, kUnknown100},
    {"TooManyDigits", "12345;x", "unknown \"12345;x\" bel", {}, kUnknown100},
    {"Osc1337RoutesToIterm2", "1337;currentdir=/tmp", "report_pwd \"/tmp\""},
    {"Osc133RoutesToSemanticPrompt", "133;A", "semantic_prompt A \"\""},
    {"Osc13IsDynamicColor", "13;red", "color_operation op=5 bel [set d13 255,0,0]"},
    {"Osc104WithoutPayload", "104", "color_operation op=12 bel [reset_palette]"},
    {"Osc4WithoutPayload", "4", "color_operation op=0 bel"},
    {"Osc52WithoutPayload", "52", ""},
    {"ColorNeedsAllocator",
     "4;1;red",
     "",
     {"osc: An allocator is required to process OSC 4 but none was provided."},
     kNoAlloc},
    {"KittyColorNeedsAllocator",
     "21;cursor=?",
     "",
     {"osc: An allocator is required to process OSC 21 but none was provided."},
     kNoAlloc},
    {"ColorWithoutSemicolonNoAllocator", "11", "", {}, kNoAlloc},
    {"ClipboardWithoutAllocator", "52;c;aGk=", "clipboard_contents c \"aGk=\" bel", {}, kNoAlloc},
    {"ClipboardTerminatorSt", "52;c;?", "clipboard_contents c \"?\" st", {}, {}, kEsc},
};
// UnknownTruncated shows how the digits come back. In 123456, the 1 and 2 only move the trie; no
// known number continues 12 with 3, so "12" is captured first and then the 3. With a limit of 4
// the next digit still fits and the last two do not, leaving "1234" marked truncated. The rows
// ending in "Alone" show that a bare prefix such as 750 becomes unknown only at the end. CAN and
// SUB drop even a complete command.
INSTANTIATE_TEST_SUITE_P(Recognition, OscTable, ::testing::ValuesIn(kRecognition), caseName);

// ---- Colour commands -----------------------------------------------------------------------

const Case kColor[] = {
    {"SetAndQuery", "4;1;rgb:ff/00/00;2;?", "color_operation op=0 bel [set p1 255,0,0] [query p2]"},
    {"BadColorStopsFirstPair", "4;1;nonsense;2;?", "color_operation op=0 bel"},
    {"SpecialThroughOsc4", "4;258;?", "color_operation op=0 bel [query s2]"},
    {"IndexTooLarge", "4;300;?", "color_operation op=0 bel"},
    {"BadNumber", "4;1x;?", "color_operation op=0 bel"},
    {"MissingColor", "4;1", "color_operation op=0 bel"},
    {"EmptyTokensSkipped", "4;1;;red", "color_operation op=0 bel [set p1 255,0,0]"},
    {"ThirdRequestAllocates", "4;1;red;2;#102030;3;?",
     "color_operation op=0 bel [set p1 255,0,0] [set p2 16,32,48] [query p3]"},
    {"ReadingStopsAtBadSecondPair", "4;1;?;999;?;2;?", "color_operation op=0 bel [query p1]"},
    {"Osc5", "5;1;?", "color_operation op=1 bel [query s1]"},
    {"Osc5OutOfRange", "5;5;?", "color_operation op=1 bel"},
    {"ResetPaletteEmpty", "104", "color_operation op=12 bel [reset_palette]"},
    {"ResetPaletteOnlyBad", "104;x", "color_operation op=12 bel [reset_palette]"},
    {"ResetSomeEntries", "104;1;x;3", "color_operation op=12 bel [reset p1] [reset p3]"},
    {"ResetSpecialThroughOsc104", "104;257;600", "color_operation op=12 bel [reset s1]"},
    {"ResetSpecialAll", "105;9", "color_operation op=13 bel [reset_special]"},
    {"ResetSpecialOne", "105;2", "color_operation op=13 bel [reset s2]"},
    {"ResetDynamic", "112", "color_operation op=16 bel [reset d12]"},
    {"ResetDynamicWithToken", "112;0", "color_operation op=16 bel"},
    {"QueryTwoDynamic", "10;?;?", "color_operation op=2 bel [query d10] [query d11]"},
    {"SetCursorColor", "12;red", "color_operation op=4 bel [set d12 255,0,0]"},
    {"DynamicStopsAtBadColor", "10;?;nonsense;?", "color_operation op=2 bel [query d10]"},
    {"DynamicStopsAfter19", "11;?;?;?;?;?;?;?;?;?;?",
     "color_operation op=3 bel [query d11] [query d12] [query d13] [query d14] [query d15] "
     "[query d16] [query d17] [query d18] [query d19]"},
    {"TerminatorKept", "10;?", "color_operation op=2 st [query d10]", {}, {}, kEsc},
};
// Entry numbers from 256 on mean special colours, so 258 gives s2 (258 - 256) and 300 is out of
// range. A bad token ends the reading of a set or query, keeping the requests before it, while the
// resets skip it: 104;1;x;3 still resets 1 and 3. If no token of a 104 is usable, the whole
// palette is reset. Dynamic colours count up from the command's number: 11 with ten queries yields
// d11 to d19, and the tenth is dropped.
INSTANTIATE_TEST_SUITE_P(Color, OscTable, ::testing::ValuesIn(kColor), caseName);

// ---- Hyperlinks, texts, clipboard ------------------------------------------------------------

const Case kClassic[] = {
    {"HyperlinkWithoutId", "8;;some-uri", "hyperlink_start id=none \"some-uri\""},
    {"HyperlinkWithId",
     "8;id=a:foo=b;some-uri",
     "hyperlink_start id=\"a\" \"some-uri\"",
     {"osc_hyperlink: unknown hyperlink option: 'foo'"}},
    {"HyperlinkEnd", "8;;", "hyperlink_end"},
    {"HyperlinkEmptyUriWithId", "8;id=a;", ""},
    {"HyperlinkUriKeepsSemicolons", "8;;http://x;y", "hyperlink_start id=none \"http://x;y\""},
    {"HyperlinkNoSemicolon", "8;uri", ""},
    {"HyperlinkNoCapture", "8", ""},
    {"HyperlinkEmptyIdIgnored", "8;id=;u", "hyperlink_start id=none \"u\""},
    {"HyperlinkLaterIdWins", "8;id=a:id=b;u", "hyperlink_start id=\"b\" \"u\""},
    {"HyperlinkPieceWithoutEqualsEndsScan", "8;x:id=a;u", "hyperlink_start id=none \"u\""},
    {"HyperlinkEmptyPiecesSkipped", "8;::id=a:;u", "hyperlink_start id=\"a\" \"u\""},
    {"Icon", "1;icon", "change_window_icon \"icon\""},
    {"Pwd", "7;file:///tmp", "report_pwd \"file:///tmp\""},
    {"PwdNoCapture", "7", ""},
    {"MouseShape", "22;pointer", "mouse_shape \"pointer\""},
    {"MouseShapeEmpty", "22;", "mouse_shape \"\""},
    {"ClipboardDefaultSelection", "52;;aGk=", "clipboard_contents c \"aGk=\" bel"},
    {"ClipboardQuery", "52;p;?", "clipboard_contents p \"?\" bel"},
    {"ClipboardNoData", "52;c", ""},
    {"ClipboardTwoSelectionBytes", "52;cp;x", ""},
    {"ClipboardEmptyPayload", "52;", ""},
    {"ClipboardEmptyData", "52;c;", "clipboard_contents c \"\" bel"},
};
INSTANTIATE_TEST_SUITE_P(Classic, OscTable, ::testing::ValuesIn(kClassic), caseName);

// ---- OSC 9, 133, 1337, 777 -------------------------------------------------------------------

const Case kExtended[] = {
    {"ProgressClamped", "9;4;1;150", "conemu_progress_report 1 100"},
    {"ProgressSetDefault", "9;4;1", "conemu_progress_report 1 0"},
    {"ProgressError", "9;4;2", "conemu_progress_report 2 none"},
    {"ProgressErrorValue", "9;4;2;40", "conemu_progress_report 2 40"},
    {"ProgressPause", "9;4;4;30", "conemu_progress_report 4 30"},
    {"ProgressRemoveIgnoresRest", "9;4;0;50", "conemu_progress_report 0 none"},
    {"ProgressIndeterminate", "9;4;3;50", "conemu_progress_report 3 none"},
    {"ProgressEmptyValue", "9;4;1;", "conemu_progress_report 1 none"},
    {"ProgressBadValue", "9;4;1;x", "conemu_progress_report 1 none"},
    {"ProgressOverflow", "9;4;1;99999999999999999999999", "conemu_progress_report 1 none"},
    {"ProgressLeadingZeros", "9;4;1;000000000000000000000042", "conemu_progress_report 1 42"},
    {"ProgressBadState", "9;4;7", "show_desktop_notification \"\" \"4;7\""},
    {"ProgressAlone", "9;4;", "show_desktop_notification \"\" \"4;\""},
    {"SleepTooLong", "9;1;99999", "conemu_sleep 100"},
    {"SleepClamped", "9;1;20000", "conemu_sleep 10000"},
    {"Sleep", "9;1;500", "conemu_sleep 500"},
    {"SleepNoDigits", "9;1;", "conemu_sleep 100"},
    {"SleepNonDigit", "9;1;5x", "conemu_sleep 100"},
    {"Notification", "9;hello", "show_desktop_notification \"\" \"hello\""},
    {"NotificationEmpty", "9;", "show_desktop_notification \"\" \"\""},
    {"NotificationSingleDigit", "9;2", "show_desktop_notification \"\" \"2\""},
    {"XtermEmulation", "9;10", "conemu_xterm_emulation true true"},
    {"XtermEmulation0", "9;10;0", "conemu_xterm_emulation false false"},
    {"XtermEmulation1", "9;10;1", "conemu_xterm_emulation true true"},
    {"XtermEmulation2", "9;10;2", "conemu_xterm_emulation none false"},
    {"XtermEmulation3", "9;10;3x", "conemu_xterm_emulation none true"},
    {"XtermEmulationBad", "9;10;4", "show_desktop_notification \"\" \"10;4\""},
    {"XtermEmulationAlone", "9;10;", "show_desktop_notification \"\" \"10;\""},
    {"Comment", "9;11;hi", "conemu_comment \"hi\""},
    {"PromptMark", "9;12", "semantic_prompt A \"\""},
    {"PromptMarkAnything", "9;12;x", "semantic_prompt A \"\""},
    {"MessageBox", "9;2;msg", "conemu_show_message_box \"msg\""},
    {"TabTitleReset", "9;3;", "conemu_change_tab_title reset"},
    {"TabTitle", "9;3;T", "conemu_change_tab_title \"T\""},
    {"WaitInput", "9;5", "conemu_wait_input"},
    {"WaitInputAnything", "9;5x", "conemu_wait_input"},
    {"GuiMacro", "9;6;m", "conemu_guimacro \"m\""},
    {"RunProcess", "9;7;r", "conemu_run_process \"r\""},
    {"EnvVar", "9;8;e", "conemu_output_environment_variable \"e\""},
    {"ConemuPwd", "9;9;/tmp", "report_pwd \"/tmp\""},
    {"PromptA", "133;A", "semantic_prompt A \"\""},
    {"PromptDWithOptions", "133;D;0", "semantic_prompt D \"0\""},
    {"PromptCOptions", "133;C;cmdline=ls", "semantic_prompt C \"cmdline=ls\""},
    {"PromptLAlone", "133;L", "semantic_prompt L \"\""},
    {"PromptLWithOptions", "133;L;x", ""},
    {"PromptLetterThenJunk", "133;Ax", ""},
    {"PromptEmpty", "133;", ""},
    {"PromptUnknownLetter", "133;Z", ""},
    {"Iterm2CurrentDir", "1337;currentdir=/tmp", "report_pwd \"/tmp\""},
    {"Iterm2Copy", "1337;Copy=:aGk=", "clipboard_contents c \"aGk=\" st"},
    {"Iterm2CopyQuery", "1337;Copy=:?", ""},
    {"Iterm2CopyNoColon", "1337;Copy=x", ""},
    {"Iterm2CurrentDirEmpty", "1337;CurrentDir=", ""},
    {"Iterm2Ignored", "1337;SetMark", ""},
    {"Iterm2Unknown", "1337;Bogus=1", ""},
    {"RxvtNotify", "777;notify;T;B;C", "show_desktop_notification \"T\" \"B;C\""},
    {"RxvtMissingTitle",
     "777;notify;T",
     "",
     {"osc_rxvt_extension: rxvt notify extension is missing the title"}},
    {"RxvtUnknown", "777;other;x", "", {"osc_rxvt_extension: unknown rxvt extension: other"}},
    {"RxvtNoSemicolon", "777;notify", ""},
};
// Numbers fall into three outcomes. A sleep of 20000 is clamped to 10000, one of 99999 exceeds
// what the uint16_t duration can hold and gives 100 like any unreadable value, and progress 150
// becomes 100. Leading zeros do not count as overflow, so a long run of them before 42 still reads
// as 42. An OSC 9 body that matches no numbered form falls back to a notification with the whole
// payload as its text, as 4;7 does.
INSTANTIATE_TEST_SUITE_P(Extended, OscTable, ::testing::ValuesIn(kExtended), caseName);

// ---- Kitty and extension commands --------------------------------------------------------------

const std::string kTooLongTitle(257, 'A');

// Has to stay below kTooLongTitle. Both are initialised at run time in the order they are defined,
// and a row here copies that string, which would not be constructed yet if the order were turned
// round.
const Case kKitty[] = {
    {"KittyColorMixed", "21;foreground=?;background=#102030;5=;cursor",
     "kitty_color_protocol bel [query foreground] [set background 16,32,48] [reset 5] "
     "[reset cursor]"},
    {"KittyColorUnknownKey",
     "21;256=red",
     "kitty_color_protocol bel",
     {"osc_kitty_color: unknown key in kitty color protocol: 256"}},
    {"KittyColorTwoEmptyKeys",
     "21;;",
     "kitty_color_protocol bel",
     {"osc_kitty_color: zero length key in kitty color protocol",
      "osc_kitty_color: zero length key in kitty color protocol"}},
    {"KittyColorOneEmptyKey",
     "21;",
     "kitty_color_protocol bel",
     {"osc_kitty_color: zero length key in kitty color protocol"}},
    {"KittyColorSpacesTrimmed", "21;1= red ", "kitty_color_protocol bel [set 1 255,0,0]"},
    {"KittyColorBadColor",
     "21;1=bogus;2=?",
     "kitty_color_protocol bel [query 2]",
     {"osc_kitty_color: invalid color format in kitty color protocol: bogus"}},
    {"KittyColorSt",
     "21;cursor_text=?",
     "kitty_color_protocol st [query cursor_text]",
     {},
     {},
     kEsc},
    {"TextSizing", "66;s=2:w=3;hi", "kitty_text_sizing \"hi\" s=2 w=3 n=0 d=0 v=0 h=0"},
    {"TextSizingBadScale",
     "66;s=9;hi",
     "kitty_text_sizing \"hi\" s=1 w=0 n=0 d=0 v=0 h=0",
     {"kitty_text_sizing: invalid value for key 's': error.InvalidValue"}},
    {"TextSizingScaleZero",
     "66;s=0;t",
     "kitty_text_sizing \"t\" s=1 w=0 n=0 d=0 v=0 h=0",
     {"kitty_text_sizing: invalid value for key 's': error.InvalidValue"}},
    {"TextSizingNoSemicolon", "66;hi", "", {"kitty_text_sizing: missing semicolon before payload"}},
    {"TextSizingEmpty", "66;;", "kitty_text_sizing \"\" s=1 w=0 n=0 d=0 v=0 h=0"},
    {"TextSizingAllKeys", "66;n=15:d=3:v=2:h=1;t",
     "kitty_text_sizing \"t\" s=1 w=0 n=15 d=3 v=2 h=1"},
    {"TextSizingValueStopsAtEquals", "66;w=1=2;t",
     "kitty_text_sizing \"t\" s=1 w=1 n=0 d=0 v=0 h=0"},
    {"TextSizingFaultyPieces",
     "66;x:xy:xy=1:q=1:q=x:v=3;t",
     "kitty_text_sizing \"t\" s=1 w=0 n=0 d=0 v=0 h=0",
     {"kitty_text_sizing: missing value", "kitty_text_sizing: key must be a single character",
      "kitty_text_sizing: key must be a single character", "kitty_text_sizing: unknown key: 'q'",
      "kitty_text_sizing: invalid value for key 'q': error.InvalidValue",
      "kitty_text_sizing: invalid value for key 'v': error.InvalidValue"}},
    {"TextSizingUnsafeText",
     "66;;a\x01",
     "",
     {"kitty_text_sizing: payload is not escape code safe UTF-8"}},
    {"Notification99", "99;i=1;Hello", "kitty_desktop_notification \"i=1\" \"Hello\" bel"},
    {"Notification99NoSemicolon",
     "99;Hello",
     "",
     {"kitty_desktop_notification: missing semicolon before payload"}},
    {"Notification99UnsafeC1",
     "99;;\xc2\x85",
     "",
     {"kitty_desktop_notification: payload is not escape code safe UTF-8"}},
    {"KittyClipboardNoPayload", "5522;type=read",
     "kitty_clipboard_protocol \"type=read\" none bel"},
    {"KittyClipboardEmptyPayload", "5522;type=read;",
     "kitty_clipboard_protocol \"type=read\" \"\" bel"},
    {"KittyClipboardNoCapture", "5522", ""},
    {"KittyDnd", "72;t=a;x;y", "kitty_dnd_protocol \"t=a\" \"x;y\" st", {}, {}, kEsc},
    {"ContextStart", "3008;start=abc;x=1", "hierarchical_context start \"abc\" \"x=1\""},
    {"ContextEnd", "3008;end=abc", "hierarchical_context end \"abc\" \"\""},
    {"ContextEmpty", "3008;", ""},
    {"ContextBadPrefix",
     "3008;stop=1",
     "",
     {"osc_hierarchical_context: OSC 3008: expected 'start=' or 'end=' prefix, got: stop=1"}},
    {"ContextBadPrefixLong",
     "3008;stopstopstop=1",
     "",
     {"osc_hierarchical_context: OSC 3008: expected 'start=' or 'end=' prefix, got: "
      "stopstopst"}},
    {"ContextMissingId",
     "3008;start=",
     "",
     {"osc_hierarchical_context: OSC 3008: missing context ID"}},
    {"ContextEmptyId",
     "3008;start=;x",
     "",
     {"osc_hierarchical_context: OSC 3008: context ID length 0 out of range (1-64)"}},
    {"ContextIdTooLong",
     "3008;end=" + std::string(65, 'i'),
     "",
     {"osc_hierarchical_context: OSC 3008: context ID length 65 out of range (1-64)"}},
    {"ContextIdLongest", "3008;end=" + std::string(64, 'i'),
     "hierarchical_context end \"" + std::string(64, 'i') + "\" \"\""},
    {"ContextIdNonAscii",
     "3008;start=\xc3\xa9",
     "",
     {"osc_hierarchical_context: OSC 3008: invalid character 0xc3 in context ID"}},
    {"ContextIdControl",
     "3008;start=a\x01",
     "",
     {"osc_hierarchical_context: OSC 3008: invalid character 0x01 in context ID"}},
    {"StatusQuery", "7501;?", "program_status query bel"},
    {"StatusQuerySt", "7501;?", "program_status query st", {}, {}, kEsc},
    {"StatusWorking", "7501;state=working", "program_status report 1 \"state=working\""},
    {"StatusTrimmed", "7501; state = done ", "program_status report 2 \" state = done \""},
    {"StatusNoState",
     "7501;app=x",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidState"}},
    {"StatusUnknownState",
     "7501;state=busy",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidState"}},
    {"StatusLastStateWins", "7501;state=idle:state=done",
     "program_status report 2 \"state=idle:state=done\""},
    {"StatusTitleTooLong",
     "7501;state=done:title=" + kTooLongTitle,
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.TooLong"}},
    {"StatusTitleDecodes", "7501;state=done:title=aGk",
     "program_status report 2 \"state=done:title=aGk\""},
    {"StatusTitleBadBase64",
     "7501;state=done:title=a",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidText"}},
    {"StatusTitleUnsafeText",
     "7501;state=done:title=AA==",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidText"}},
    {"StatusMsgBadBase64",
     "7501;state=done:msg=a.b_",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidText"}},
    {"StatusId", "7501;state=done:id=a/b.c", "program_status report 2 \"state=done:id=a/b.c\""},
    {"StatusIdEmptySegment",
     "7501;state=done:id=a//b",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidId"}},
    {"StatusIdBadByte",
     "7501;state=done:id=a b",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.InvalidId"}},
    {"StatusIdTooManySegments",
     "7501;state=done:id=a/b/c/d/e/f/g/h/i",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.TooLong"}},
    {"StatusKeyTooLong",
     "7501;averyveryverylongkey=x:state=done",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.TooLong"}},
    {"StatusKeyCheckedBeforeId",
     "7501;id=a b:averyveryverylongkey=x:state=done",
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.TooLong"}},
    {"StatusAppTooLong",
     "7501;state=done:app=" + std::string(33, 'a'),
     "",
     {"osc_program_status: invalid OSC 7501 report err=error.TooLong"}},
    {"StatusPieceWithoutEqualsIgnored", "7501;junk:state=clear",
     "program_status report 5 \"junk:state=clear\""},
};
// Faults differ in reach. A bad text sizing piece is logged and dropped while the text is still
// delivered with defaults, but one bad field of an OSC 7501 report rejects the whole report. Some
// rows fix the order of checks: q=1 is an unknown key but q=x an invalid value, so the value is
// read before the key is looked up, and StatusKeyCheckedBeforeId expects the key length error
// although the bad id comes first. The title AA== is valid base64, but decodes to a 0 byte and is
// refused.
INSTANTIATE_TEST_SUITE_P(Kitty, OscTable, ::testing::ValuesIn(kKitty), caseName);

// ---- Limits ------------------------------------------------------------------------------------

std::vector<Case> limitCases() {
  // These rows are built by code so that body and expectation come from the same string. A length
  // then has to be changed in one place only.
  std::vector<Case> v;
  // Takes the members in the order of Case but has no parameter for the terminator, so every row
  // added here ends with BEL.
  auto add = [&](const char* name, std::string body, std::string expect,
                 std::vector<std::string> logs = {}, Config cfg = {}) {
    v.push_back(Case{name, std::move(body), std::move(expect), std::move(logs), cfg});
  };
  // The longest title that works: 2047 bytes of text and the closing 0 byte fill the 2048-byte
  // buffer exactly.
  const std::string t2047(2047, 't');
  add("Title2047", "2;" + t2047, "change_window_title \"" + t2047 + "\"");
  // Every byte is captured, but the buffer is then full and payloadWithNul has no room for its 0
  // byte. The next row fails earlier, while the bytes are still coming in.
  add("Title2048", "2;" + std::string(2048, 't'), "");
  add("Title3000", "2;" + std::string(3000, 't'), "");
  // OSC 9 forms without a text need no room for the closing 0 byte.
  add("ConemuWaitInputFullBuffer", "9;5" + std::string(2047, 'x'), "conemu_wait_input");
  // The payload is "1;" and 2046 zeros, 2048 bytes in all, so the buffer is full. The value is 0
  // however many zeros spell it, so the result is a sleep of 0 and not the 100 used for unreadable
  // numbers.
  add("ConemuSleepFullBuffer", "9;1;" + std::string(2046, '0'), "conemu_sleep 0");
  // Same fill as the rows before it, but a notification carries a text and so needs the 0 byte
  // that no longer fits.
  add("NotificationFullBuffer", "9;" + std::string(2048, 'x'), "");
  // Twice the fixed buffer, so these rows need a capture that grows. The limit met here is the one
  // on the text itself, far below max_bytes, which is why going over it by one leaves a log line.
  const std::string text4096(4096, 'x');
  add("TextSizing4096", "66;;" + text4096,
      "kitty_text_sizing \"" + text4096 + "\" s=1 w=0 n=0 d=0 v=0 h=0");
  add("TextSizing4097", "66;;" + std::string(4097, 'x'), "",
      {"kitty_text_sizing: payload is too long"});
  // A plain notification payload may have 2048 bytes.
  const std::string n2048(2048, 'n');
  add("Notification2048", "99;;" + n2048, "kitty_desktop_notification \"\" \"" + n2048 + "\" bel");
  add("Notification2049", "99;;" + std::string(2049, 'n'), "",
      {"kitty_desktop_notification: payload is too large: size=2049 max=2048"});
  // With e=1 in the metadata the limit doubles to 4096, so the same 2049 bytes that were refused
  // above now pass.
  add("Notification2049Base64", "99;e=1;" + std::string(2049, 'n'),
      "kitty_desktop_notification \"e=1\" \"" + std::string(2049, 'n') + "\" bel");
  // The spaces around key and value do not hide the e=1: the logged limit is 4096 and not 2048.
  add("Notification4097Base64", "99; e = 1 ;" + std::string(4097, 'n'), "",
      {"kitty_desktop_notification: payload is too large: size=4097 max=4096"});
  // Only the value 1 raises the limit; another value of e leaves it at 2048.
  add("Notification2049OtherEncoding", "99;e=2;" + std::string(2049, 'n'), "",
      {"kitty_desktop_notification: payload is too large: size=2049 max=2048"});
  // "state=idle:x=" is 13 bytes long, so filling up with 4087 - 13 bytes makes the payload 4087
  // bytes, the longest report accepted. The filler sits under a key of its own, so the report
  // stays valid whatever its length.
  const std::string s4087 = "state=idle:x=" + std::string(4087 - 13, 'x');
  add("Status4087", "7501;" + s4087, "program_status report 0 \"" + s4087 + "\"");
  add("Status4088", "7501;" + s4087 + "x", "",
      {"osc_program_status: OSC 7501 sequence too long len=4088"});
  // Unknown captures: the fixed buffer caps them at 2048 unless a larger allocating one applies.
  const std::string big = "9999;" + std::string(4995, 'u');
  // The body is 5 + 4995 = 5000 bytes. The limit of 2048 equals the size of the fixed buffer, and
  // the first 2048 bytes survive, the leading digits among them.
  add("UnknownFixedCap", big, "unknown \"" + big.substr(0, 2048) + "\" truncated bel", {},
      {true, 8388608, 2048});
  // A limit of 5000 is just enough for the body, so nothing is cut. With 4999 in the next row only
  // the last byte is lost, and the command is marked truncated. No 0 byte is needed here, because
  // an unknown command's data is a slice.
  add("UnknownGrowable", big, "unknown \"" + big + "\" bel", {}, {true, 8388608, 5000});
  add("UnknownGrowableTruncated", big, "unknown \"" + big.substr(0, 4999) + "\" truncated bel", {},
      {true, 8388608, 4999});
  // The limit would allow all 5000 bytes, but without an allocator the capture cannot leave the
  // fixed buffer and stops at 2048.
  add("UnknownNoAllocatorFixed", big, "unknown \"" + big.substr(0, 2048) + "\" truncated bel", {},
      {false, 8388608, 5000});
  // max_bytes bounds the allocating captures, the closing 0 byte included.
  add("MaxBytesZeroEmptyPayload", "5522;", "kitty_clipboard_protocol \"\" none bel", {},
      {true, 0, 0});
  // With a limit of 0 the first payload byte already overflows. Since 5522 is a known number, the
  // sequence goes invalid instead of being truncated.
  add("MaxBytesZeroDropsPayload", "5522;x", "", {}, {true, 0, 0});
  // "c;" takes 2 bytes, the data 93 and the closing 0 byte 1, which makes exactly 96.
  add("MaxBytesExact", "52;c;" + std::string(93, 'A'),
      "clipboard_contents c \"" + std::string(93, 'A') + "\" bel", {}, {true, 96, 0});
  // One byte more and the payload alone fills the 96 bytes, so the closing 0 byte has no place and
  // the command is dropped at the end.
  add("MaxBytesNoRoomForNul", "52;c;" + std::string(94, 'A'), "", {}, {true, 96, 0});
  // OSC 52 does work without an allocator, but only within the fixed buffer: "c;" and 2100 bytes
  // make 2102, more than 2048.
  add("ClipboardLargeWithoutAllocatorDropped", "52;c;" + std::string(2100, 'A'), "", {}, kNoAlloc);
  // 526 kitty colour pieces are accepted; a 527th drops the sequence.
  std::string k526 = "21", e526 = "kitty_color_protocol bel";
  // Each round adds two bytes to the body and one reset to the expectation, so the two stay in
  // step.
  for (int i = 0; i < 526; i++) {
    // Bare keys (resets) keep 526 pieces inside the fixed 2048-byte capture.
    k526 += ";" + std::to_string(i % 10);
    e526 += " [reset " + std::to_string(i % 10) + "]";
  }
  add("KittyColor526", k526, e526);
  // The piece too many discards the whole command, including the 526 before it that were good.
  add("KittyColor527", k526 + ";cursor", "",
      {"osc_kitty_color: exceeded limit for number of keys in kitty color protocol, ignoring"});
  // An empty piece after the last ';' counts towards the limit like any other.
  add("KittyColor527Empty", k526 + ";", "",
      {"osc_kitty_color: exceeded limit for number of keys in kitty color protocol, ignoring"});
  return v;
}
// ValuesIn copies the rows, so the vector returned by limitCases may be a temporary.
INSTANTIATE_TEST_SUITE_P(Limits, OscTable, ::testing::ValuesIn(limitCases()), caseName);

// ---- Capture growth ----------------------------------------------------------------------------

TEST(OscCapture, ClipboardGrowsByDoublingUpToMaxBytes) {
  lib::FailingAllocator fa;
  Parser p(fa.allocator());
  // Starts a sequence by hand, as the stream does at ESC ], because this test feeds the parser
  // directly.
  p.reset();
  // The capture starts at the first ';', so the digits are not in it, but "c;" is. The sizes below
  // are therefore 2 more than the data.
  for (uint8_t b : testing::bytesOf("52;c;")) p.next(b);
  ASSERT_TRUE(p.capturing());
  ASSERT_TRUE(p.capture()->isGrowable());
  EXPECT_EQ(p.capture()->capacity(), 2048u);
  EXPECT_EQ(p.capture()->limit(), 8388608u);
  // Gets an entry only when the capacity differs from the last one seen, so it lists the steps of
  // growth and not one value per chunk.
  std::vector<size_t> capacities;
  const std::string chunk(1000, 'A');
  for (int i = 0; i < 10; i++) {
    p.captureSlice(testing::bytesOf(chunk));
    if (capacities.empty() || capacities.back() != p.capture()->capacity()) {
      capacities.push_back(p.capture()->capacity());
    }
  }
  // After k chunks the capture holds 2 + 1000k bytes. 2002 still fits 2048, 3002 needs 4096, 5002
  // needs 8192, and 9002 needs 16384, which also holds the final 10002.
  EXPECT_EQ(capacities, (std::vector<size_t>{2048, 4096, 8192, 16384}));
  // A single byte through next() must land in the same capture as the runs: 10002 + 1 = 10003.
  p.next('A');
  EXPECT_EQ(p.capture()->size(), 10003u);
  p.reset();
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(OscCapture, ClipboardAtTheEightMebibyteLimit) {
  lib::FailingAllocator fa;
  Parser p(fa.allocator());
  // Equal to the parser's default max_bytes, which this test leaves untouched.
  const size_t max = 8388608;
  // Payload "c;" + data + the closing 0 byte must fit in max bytes.
  const std::string fits = "52;c;" + std::string(max - 3, 'A');
  OscCommand* cmd = feedRuns(p, fits, 0x07, 65536);
  ASSERT_NE(cmd, nullptr);
  // Two bytes for "c;", max - 3 of data and one for the closing 0 byte add up to max. This is read
  // before the parser is fed again, as cmd does not outlive that.
  EXPECT_EQ(cmd->clipboard_contents.data.size(), max - 3);
  // Doubling from 2048 twelve times gives 8388608, so the last step of growth lands exactly on the
  // limit.
  EXPECT_EQ(p.capture()->capacity(), max);
  // One more byte fills the capture completely and the end finds no room for the 0 byte. The next
  // body is longer still and overflows during the capture itself.
  EXPECT_EQ(feedRuns(p, fits + "A", 0x07, 65536), nullptr);
  EXPECT_EQ(feedRuns(p, "52;c;" + std::string(max + 1, 'A'), 0x07, 65536), nullptr);
  EXPECT_EQ(p.state(), State::invalid);
  p.reset();
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(OscCapture, ResetAfterCancelStartsClean) {
  lib::FailingAllocator fa;
  Parser p(fa.allocator());
  // "c;" and 3000 bytes exceed 2048, so the sequence cancelled by CAN leaves a grown capture
  // behind. The next body must start from an empty capture, and the old memory must be returned.
  EXPECT_EQ(feedBytes(p, "52;c;" + std::string(3000, 'A'), 0x18), nullptr);
  EXPECT_EQ(describe(feedBytes(p, "0;next", 0x07)), "change_window_title \"next\"");
  p.reset();
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(OscCapture, WriteSliceKeepsWhatFitted) {
  Parser p;
  p.reset();
  for (uint8_t b : testing::bytesOf("2;")) p.next(b);
  const std::string run(3000, 'x');
  // Writes to the capture behind the parser's back. The overflow rule is therefore not applied,
  // and a caller that works this way has to call overflow() itself when the write fails.
  auto r = p.capture()->writeSlice(testing::bytesOf(run));
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), Error::WriteFailed);
  // The capture was empty, so 2048 of the 3000 bytes went in. A failed writeSlice is not undone,
  // and truncated unknown commands depend on that.
  EXPECT_EQ(p.capture()->size(), 2048u);
}

TEST(OscCapture, UnknownOrInvalidFromOutsideTheParser) {
  // The stream's own copy of the trie and the continuation scanner hand over the byte that no
  // known number continues with.
  Parser p;
  // The limit decides between capturing and going invalid at the moment unknownOrInvalid is
  // called, so it has to be set before.
  p.max_unknown_bytes = 100;
  p.reset();
  p.next('1');
  p.next('2');
  // The digits 1 and 2 were only steps in the trie. They are written into the new capture first
  // and the x after them, which is how the body below comes out complete.
  p.unknownOrInvalid('x', true);
  EXPECT_EQ(p.state(), State::unknown);
  EXPECT_TRUE(p.capturing());
  p.captureSlice(testing::bytesOf("yz"));
  EXPECT_EQ(describe(p.end(0x07)), "unknown \"12xyz\" bel");
  // With 0 the same call takes the other branch: no capture is made, and the run that follows has
  // to be dropped without harm.
  p.max_unknown_bytes = 0;
  p.reset();
  p.next('7');
  p.unknownOrInvalid(';', true);
  EXPECT_EQ(p.state(), State::invalid);
  p.captureSlice(testing::bytesOf("ignored"));
  EXPECT_EQ(p.end(0x07), nullptr);
}

TEST(OscCapture, EndingTwiceOrDestroyingWithoutResetLeaksNothing) {
  lib::FailingAllocator fa;
  {
    // The inner scope destroys the parser before the blocks are counted, with no reset by the
    // test.
    Parser p(fa.allocator());
    ASSERT_NE(feedBytes(p, "4;1;?;2;?;3;?;4;?", 0x07), nullptr);
    // The body has already been ended once by feedBytes. Ending again must neither lose the
    // request list of the previous call nor add to it: the third result still has four queries.
    ASSERT_NE(p.end(0x07), nullptr);
    EXPECT_EQ(describe(p.end(0x07)),
              "color_operation op=0 bel [query p1] [query p2] [query p3] [query p4]");
    // Leaves a grown capture of more than 5000 bytes in the parser, so the destructor really has
    // something to free.
    feedBytes(p, "52;c;" + std::string(5000, 'A'), 0x07);
  }
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// ---- Allocation failures -----------------------------------------------------------------------

struct OomCase {
  // Carries no expected text: the test takes it from a first run in which no allocation fails.
  const char* name;
  std::string body;
  // Only max_unknown is read by this test. An allocator is always given, and max_bytes keeps the
  // parser's default.
  Config cfg;
};
void PrintTo(const OomCase& c, std::ostream* os) { *os << c.name; }

class OscOutOfMemory : public ::testing::TestWithParam<OomCase> {};

// Fails each allocation in turn (and every one after it): the parser never leaks, and the
// command is either the full result or one of the outcomes the failure rules allow.
TEST_P(OscOutOfMemory, EveryAllocationFailureIsContained) {
  const OomCase& c = GetParam();
  lib::FailingAllocator fa;
  std::string full;
  size_t allocations;
  {
    // Reference run without failures. It yields the full result and the number of allocations,
    // which sets how many failure points the loop goes through.
    Parser p(fa.allocator());
    p.max_unknown_bytes = c.cfg.max_unknown;
    full = describe(feedRuns(p, c.body, 0x07, 700));
    p.reset();
    allocations = fa.allocations();
  }
  // Without this check a body that allocates nothing would skip the loop and pass without having
  // tested anything.
  ASSERT_GT(allocations, 0u);
  for (size_t i = 0; i < allocations; i++) {
    // With false a single allocation fails and later ones succeed, so the parser may carry on
    // after the fault. With true memory stays exhausted from that point on.
    for (bool after : {false, true}) {
      SCOPED_TRACE("fail at " + std::to_string(i) + (after ? " and after" : ""));
      lib::LogCapture logs;
      Parser p(fa.allocator());
      p.max_unknown_bytes = c.cfg.max_unknown;
      fa.failAt(i, after);
      OscCommand* cmd = feedRuns(p, c.body, 0x07, 700);
      // Switched off before the checks, so that the armed failure covers the parsing alone and
      // does not reach into the next round.
      fa.neverFail();
      const std::string got = describe(cmd);
      EXPECT_EQ(testing::checkViews(p, cmd), "");
      // A result equal to the reference is accepted for every kind, because the parser may get
      // over a failed allocation. The branches below only judge results that differ.
      if (cmd && cmd->kind == Kind::color_operation && got != full) {
        // A colour command that ran out of memory carries no requests and says so.
        EXPECT_EQ(cmd->color_operation.requests.size(), 0u);
        // An ASSERT and not an EXPECT, since the lines after it read the first entry. Exactly one
        // line is allowed: the failure must not be reported once per request.
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0].scope, "osc_color");
        EXPECT_EQ(logs.lines()[0].level, 2u);
        EXPECT_TRUE(logs.lines()[0].message.starts_with("failed to parse OSC "));
        // The command number and the data differ from case to case, so only the fixed parts of the
        // message are compared.
        EXPECT_NE(logs.lines()[0].message.find(" color request err=error.OutOfMemory data="),
                  std::string::npos);
      } else if (cmd && cmd->kind == Kind::kitty_color_protocol && got != full) {
        // Unlike a colour command, this one may keep the requests it could append, so the list
        // need not be empty, and there may be more than one log line.
        EXPECT_LT(cmd->kitty_color_protocol.requests.size(), 20u);
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines()[0].message,
                  "unable to append kitty color protocol option: error.OutOfMemory");
      } else if (cmd && cmd->kind == Kind::unknown && got != full) {
        // An unknown command that cannot grow follows the overflow rule: what was captured so far
        // is delivered, marked as truncated, and must be a true beginning of the body.
        EXPECT_TRUE(cmd->unknown.truncated);
        EXPECT_TRUE(c.body.starts_with(cmd->unknown.data));
      } else if (got != full) {
        EXPECT_EQ(got, "");  // a known command that could not grow is dropped
      }
      p.reset();
      // Counted in every round, so a leak is reported with the failure point that caused it, which
      // the trace names.
      EXPECT_EQ(fa.liveBlocks(), 0u);
    }
  }
}

// Does the same as caseName, which cannot be used here because it takes the parameter type of the
// other table.
std::string oomName(const ::testing::TestParamInfo<OomCase>& info) { return info.param.name; }

// Each body has to allocate at least once, even ClipboardSmall with its six bytes of payload, or
// the check on the count fails. UnknownGrowable sets a limit of 20000, well above its 9005 bytes,
// so that only a failed allocation can truncate it.
INSTANTIATE_TEST_SUITE_P(
    Captures, OscOutOfMemory,
    ::testing::Values(
        OomCase{"Clipboard", "52;c;" + std::string(9000, 'A'), {}},
        OomCase{"ClipboardSmall", "52;c;aGk=", {}},
        OomCase{"Notification", "99;e=1;" + std::string(3000, 'n'), {}},
        OomCase{"Palette", "4;1;?;2;?;3;?;4;?;5;?;6;?;7;?;8;?;9;?;10;?;11;?", {}},
        OomCase{"Dynamic", "10;?;?;?;?;?;?;?;?;?;?", {}},
        OomCase{"Resets", "104;1;2;3;4;5;6;7;8;9;10;11;12;13;14", {}},
        OomCase{"KittyColor", "21;1=?;2=?;3=?;4=?;5=?;6=?;7=?;8=?;9=?;10=?", {}},
        OomCase{"UnknownGrowable", "9999;" + std::string(9000, 'u'), {true, 8388608, 20000}}),
    oomName);

// ---- Helpers of the sub-parsers -----------------------------------------------------------------

TEST(OscTrie, StateNamesAndDigits) {
  // The non-number states are named like their enumerators, while the number states drop the
  // leading n and are named by their digits.
  EXPECT_EQ(stateName(State::start), "start");
  EXPECT_EQ(stateName(State::unknown_truncated), "unknown_truncated");
  EXPECT_EQ(stateName(State::n5522), "5522");
  EXPECT_EQ(stateName(State::n119), "119");
  EXPECT_EQ(stateDigits(State::start), "");
  EXPECT_EQ(stateDigits(State::n1337), "1337");
  // Every number state's digits lead back to it through the trie.
  for (size_t i = static_cast<size_t>(State::n0); i < kStateCount; i++) {
    // Relies on the number states standing together at the end of the enum, from n0 to the last
    // one. A non-number state placed among them would have no digits and fail below.
    const auto s = static_cast<State>(i);
    State at = State::start;
    for (char d : stateDigits(s)) {
      // trieDigit takes the value 0 to 9 and not the character. For 1337 the walk goes from start
      // through 1, 13 and 133, each of which is a state of its own.
      auto to = trieDigit(at, static_cast<uint8_t>(d - '0'));
      // Stops the test if the trie has no such step, as the next line reads the optional.
      ASSERT_TRUE(to) << stateName(s);
      at = *to;
    }
    EXPECT_EQ(at, s);
  }
}

TEST(OscTrie, SemicolonActionOfEveryState) {
  using A = SemicolonAction;
  // States are listed by name and not by enumerator, so a failure prints the number concerned.
  // Bare prefixes such as 30 and 750 are in the first group, because a ';' after them does not
  // make a command.
  const std::pair<std::vector<std::string_view>, A> groups[] = {
      {{"start", "3", "6", "30", "300", "55", "552", "75", "750", "77"}, A::unknown},
      {{"0", "1", "2", "7", "8", "9", "22", "133", "777", "1337", "3008"}, A::fixed_capture},
      {{"4",   "5",   "10",  "11",  "12",  "13",  "14",  "15",  "16",  "17",  "18",  "19", "21",
        "104", "105", "110", "111", "112", "113", "114", "115", "116", "117", "118", "119"},
       A::allocator_required},
      {{"52", "66", "72", "99", "7501", "5522"}, A::allocating_capture},
  };
  size_t seen = 0;
  for (const auto& [names, action] : groups) {
    for (std::string_view name : names) {
      bool found = false;
      // Looks the state up by comparing names, as there is no function from a name back to its
      // state.
      for (size_t i = 0; i < kStateCount; i++) {
        const auto s = static_cast<State>(i);
        if (stateName(s) != name) continue;
        found = true;
        EXPECT_EQ(trieSemicolon(s), action) << name;
      }
      // Catches a name that matches no state, which would otherwise check nothing and still be
      // counted.
      EXPECT_TRUE(found) << name;
      seen++;
    }
  }
  // Every state but invalid, unknown and unknown_truncated is listed once.
  EXPECT_EQ(seen, kStateCount - 3);
}

TEST(OscCommandKinds, NamesFollowTheNumbers) {
  EXPECT_EQ(kindName(Kind::invalid), "invalid");
  EXPECT_EQ(kindName(Kind::kitty_text_sizing), "kitty_text_sizing");
  EXPECT_EQ(kindName(Kind::unknown), "unknown");
  EXPECT_EQ(kindName(Kind::program_status), "program_status");
  // Ties the last kind to its number. The kinds have explicit values, and the samples above check
  // that the names still belong to them.
  EXPECT_EQ(static_cast<uint32_t>(Kind::program_status), 28u);
}

}  // namespace
}  // namespace brivant::terminal::osc
