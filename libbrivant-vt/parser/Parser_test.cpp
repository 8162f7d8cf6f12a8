/*
 * Checks the escape-sequence parser from three sides: its transition table entry by entry, the
 * events it sends for given input, and the bounds on its counters under random input. The table
 * test compares each byte and state with a second, branch-by-branch statement of the rules. The
 * event tests push bytes one at a time through Parser::next with an OSC collector and a handler
 * that writes each event, and the parser's state at that moment, as text. The remaining tests join
 * the real OSC parser to such a handler and check the logged form of CSI and ESC sequences.
 */
#include "parser/Parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/LogCapture_test_util.h"
#include "parser/RecordingHandler_test_util.h"
#include "parser/osc/osc.h"

namespace brivant::terminal {
namespace {

using S = ParserState;
using A = ParserAction;

// The transition rules written a second way, row by row, to check the built table against.
ParserTransition expected(unsigned b, S s) {
  // Leaves out 0x18, 0x1A and 0x1B, which the next two checks take before any row sees them.
  const bool c0 = b <= 0x17 || b == 0x19 || (b >= 0x1C && b <= 0x1F);
  auto in = [b](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  // Both checks hold in all states, so they stand before the switch. After ESC [ 1 2, a 0x18 goes
  // to ground with execute and the half-read CSI is never dispatched.
  if (b == 0x18 || b == 0x1A) return {S::ground, A::execute};
  if (b == 0x1B) return {S::escape, A::none};
  // In these three states 0x80 to 0x9F belong to the string, so 0x9C does not end an OSC or a DCS
  // payload. Elsewhere such a byte is handled the same way whatever the state, hence the test
  // ahead of the rows.
  const bool c1_states = s != S::dcs_passthrough && s != S::dcs_ignore && s != S::osc_string;
  if (c1_states && in(0x80, 0x9F)) {
    if (b == 0x90) return {S::dcs_entry, A::none};
    if (b == 0x98 || b == 0x9E || b == 0x9F) return {S::sos_pm_apc_string, A::none};
    if (b == 0x9B) return {S::csi_entry, A::none};
    if (b == 0x9C) return {S::ground, A::none};
    if (b == 0x9D) return {S::osc_string, A::none};
    return {S::ground, A::execute};
  }
  const bool high = in(0xA0, 0xFF);
  switch (s) {
    case S::ground:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x7E)) return {s, A::print};
      if (b == 0x7F) return {s, A::ignore};
      return {s, A::none};
    case S::escape:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x2F)) return {S::escape_intermediate, A::collect};
      // The introducers lie inside 0x30 to 0x7E, so they must be tested before the closing
      // esc_dispatch, which takes what is left of that range. Otherwise 'P' would finish an ESC
      // sequence instead of opening a DCS.
      if (b == 'P') return {S::dcs_entry, A::none};
      if (b == 'X' || b == '^' || b == '_') return {S::sos_pm_apc_string, A::none};
      if (b == '[') return {S::csi_entry, A::none};
      if (b == ']') return {S::osc_string, A::none};
      if (b == 0x7F) return {s, A::ignore};
      if (high) return {s, A::none};
      return {S::ground, A::esc_dispatch};
    case S::escape_intermediate:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x2F)) return {s, A::collect};
      if (in(0x30, 0x7E)) return {S::ground, A::esc_dispatch};
      if (b == 0x7F) return {s, A::ignore};
      return {s, A::none};
    case S::csi_entry:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x2F)) return {S::csi_intermediate, A::collect};
      if (in(0x30, 0x39) || b == 0x3B) return {S::csi_param, A::param};
      // A colon is refused only as the first byte: ESC [ : leads to csi_ignore, while csi_param
      // takes it as a separator, so ESC [ 4 : 3 m is read in full.
      if (b == 0x3A) return {S::csi_ignore, A::none};
      if (in(0x3C, 0x3F)) return {S::csi_param, A::collect};
      if (in(0x40, 0x7E)) return {S::ground, A::csi_dispatch};
      if (b == 0x7F) return {s, A::ignore};
      return {s, A::none};
    case S::csi_intermediate:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x2F)) return {s, A::collect};
      // Parameters cannot follow an intermediate: ESC [ $ 5 p is swallowed up to and including its
      // final byte.
      if (in(0x30, 0x3F)) return {S::csi_ignore, A::none};
      if (in(0x40, 0x7E)) return {S::ground, A::csi_dispatch};
      if (b == 0x7F) return {s, A::ignore};
      return {s, A::none};
    case S::csi_param:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x2F)) return {S::csi_intermediate, A::collect};
      if (in(0x30, 0x3B)) return {s, A::param};
      if (in(0x3C, 0x3F)) return {S::csi_ignore, A::none};
      if (in(0x40, 0x7E)) return {S::ground, A::csi_dispatch};
      if (b == 0x7F) return {s, A::ignore};
      return {s, A::none};
    case S::csi_ignore:
      if (c0) return {s, A::execute};
      if (in(0x20, 0x3F) || b == 0x7F) return {s, A::ignore};
      // The final byte still has to return the parser to ground, though nothing is dispatched;
      // otherwise the text after a malformed CSI would be swallowed too.
      if (in(0x40, 0x7E)) return {S::ground, A::none};
      return {s, A::none};
    case S::dcs_entry:
    case S::dcs_param:
    case S::dcs_intermediate:
      if (c0 || b == 0x7F) return {s, A::ignore};
      if (in(0x20, 0x2F)) return {S::dcs_intermediate, A::collect};
      if (in(0x40, 0x7E)) return {S::dcs_passthrough, A::none};
      if (high) return {s, A::none};
      // Only 0x30 to 0x3F is left here. After an intermediate none of it is accepted; the lines
      // below sort out the other two states, where 0x3C to 0x3F is a marker directly after the
      // introducer and an error later.
      if (s == S::dcs_intermediate) return {S::dcs_ignore, A::none};
      if (in(0x30, 0x39) || b == 0x3B) return {S::dcs_param, A::param};
      if (b == 0x3A) return {S::dcs_ignore, A::none};
      return s == S::dcs_entry ? ParserTransition{S::dcs_param, A::collect}
                               : ParserTransition{S::dcs_ignore, A::none};
    case S::dcs_passthrough:
      // C0 bytes are payload here, not executed. The string is left through ESC, CAN or SUB, which
      // were taken above.
      return {s, b == 0x7F ? A::ignore : A::put};
    case S::dcs_ignore:
      return {s, c0 || b >= 0x80 ? A::ignore : A::none};
    case S::osc_string:
      // Must come before the c0 test: 0x07 is part of c0 and would be ignored, leaving the string
      // open.
      if (b == 0x07) return {S::ground, A::none};
      if (c0) return {s, A::ignore};
      // Takes 0x20 to 0xFF, so UTF-8 text whose bytes include 0x9C (C3 9C, for example) passes
      // through whole.
      return {s, A::osc_put};
    case S::sos_pm_apc_string:
      if (c0 || in(0x20, 0x7F)) return {s, A::apc_put};
      return {s, A::none};
  }
  return {s, A::none};
}

TEST(ParserTable, MatchesTheRowsEntryByEntry) {
  // 256 bytes * 14 states * 2 one-byte fields = 7168. A wider field, padding or a new state stops
  // the build here.
  static_assert(sizeof(Parser::table) == 7168);
  for (unsigned b = 0; b < 256; b++) {
    for (size_t i = 0; i < kParserStateCount; i++) {
      const auto s = static_cast<S>(i);
      const ParserTransition want = expected(b, s);
      const ParserTransition got = Parser::table[b][i];
      ASSERT_EQ(got.next, want.next) << "byte " << b << " state " << i;
      ASSERT_EQ(got.action, want.action) << "byte " << b << " state " << i;
    }
  }
  // Byte offset (b * 14 + s) * 2 holds {next, action}.
  const auto* raw = reinterpret_cast<const uint8_t*>(&Parser::table);
  // These two checks pin the memory layout, which the field comparison above cannot see. '[' is 91
  // and escape is state 1, so next is at (91 * 14 + 1) * 2 = 2550; an action is the odd byte after
  // its next, as in (65 * 14 + 5) * 2 + 1 = 1831.
  EXPECT_EQ(raw[(0x5B * 14 + 1) * 2], static_cast<uint8_t>(S::csi_entry));
  EXPECT_EQ(raw[(0x41 * 14 + 5) * 2 + 1], static_cast<uint8_t>(A::csi_dispatch));
}

// Records the parser's events (and the state seen while handling each) as text.
struct EventLog {
  // Not owned. It must point at the parser being driven before the first event, because add reads
  // the state through it.
  const Parser* parser = nullptr;
  std::vector<std::string> events;

  void add(std::string e) {
    // The state is already the new one when an event arrives: an OSC ended by BEL is logged with
    // @0, one ended by ESC with @1.
    events.push_back(e + " @" + std::to_string(static_cast<int>(parser->state)));
  }
  void print(uint32_t cp) { add("print " + std::to_string(cp)); }
  void execute(uint8_t c) { add("execute " + std::to_string(c)); }
  void csiDispatch(const CsiSequence& s) {
    // params_sep is printed as a number whose bits mark colons: ESC [ 4 : 3 m gives sep=1, ESC [ ?
    // 1 ; 2 h gives sep=0.
    add("csi " + std::string(s.intermediates.begin(), s.intermediates.end()) + "{" +
        stream::testing::numbers(s.params) + "} sep=" + std::to_string(s.params_sep) + " " +
        static_cast<char>(s.final));
  }
  void escDispatch(const EscSequence& s) {
    // Without intermediates the two spaces meet, which is why the traces show "esc  \" for a
    // string terminator.
    add("esc " + std::string(s.intermediates.begin(), s.intermediates.end()) + " " +
        static_cast<char>(s.final));
  }
  void oscDispatch(const std::string& osc) { add("osc " + osc); }
  void dcsHook(const DcsHook& h) { add("dcs_hook " + stream::testing::describe(h)); }
  void dcsPut(uint8_t c) { add("dcs_put " + std::to_string(c)); }
  void dcsUnhook() { add("dcs_unhook"); }
  void apcStart() { add("apc_start"); }
  void apcPut(uint8_t c) { add("apc_put " + std::to_string(c)); }
  void apcEnd(bool ok) { add(std::string("apc_end ") + (ok ? "true" : "false")); }
};

struct EventCase {
  // Becomes part of the GoogleTest name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string input;
  std::vector<std::string> events;
  // Expected log messages. They are compared even when left empty, so an unexpected warning fails
  // the case.
  std::vector<std::string> logs = {};
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw contents.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// repeatParams(3, "m") gives ESC [ 1;2;3m. A tail that starts with ';' adds a separator after the
// last parameter.
std::string repeatParams(int n, const char* tail) {
  std::string s = "\x1b[";
  for (int i = 0; i < n; i++) s += (i ? ";" : "") + std::to_string(i + 1);
  return s + tail;
}

class ParserEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(ParserEvents, ProduceTheTrace) {
  const EventCase& c = GetParam();
  lib::LogCapture capture;
  Parser parser;
  stream::testing::CollectingOsc osc;
  EventLog log{&parser, {}};
  for (char ch : c.input) parser.next(static_cast<uint8_t>(ch), osc, log);
  EXPECT_EQ(log.events, c.events);
  EXPECT_EQ(capture.messages(), c.logs);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.scope, "parser");
}

// The text "1,2,...,24" that numbers() makes of the longest accepted parameter list. Objects in
// one source file are initialised in order, so it stands above the cases that use it.
const std::string k24 = [] {
  std::string s;
  for (int i = 1; i <= 24; i++) s += (i > 1 ? "," : "") + std::to_string(i);
  return s;
}();

// The cases pin edges that are easy to lose. An empty parameter before a separator counts as 0,
// but one at the end adds nothing: ESC [ ; H gives {0} and ESC [ 1 ; H gives {1}. 99999 saturates
// to 65535. A 25th parameter, or a separator after the 24th, drops the whole CSI, whereas a fifth
// intermediate is only left out, with a warning. Some literals are split so that a hex escape does
// not swallow the letter after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserEvents,
    ::testing::Values(
        EventCase{"LeadingSeparator", "\x1b[;H", {"csi {0} sep=0 H @0"}},
        EventCase{"TrailingSeparator", "\x1b[1;H", {"csi {1} sep=0 H @0"}},
        EventCase{"TwoEmpty", "\x1b[;;H", {"csi {0,0} sep=0 H @0"}},
        EventCase{"Saturates", "\x1b[99999m", {"csi {65535} sep=0 m @0"}},
        EventCase{"TwentyFourParams", repeatParams(24, "m"), {"csi {" + k24 + "} sep=0 m @0"}},
        EventCase{"TwentyFiveParams", repeatParams(25, "m"), {}},
        EventCase{"SeparatorAfterTwentyFourth", repeatParams(24, ";m"), {}},
        EventCase{"ColonForSgr", "\x1b[4:3m", {"csi {4,3} sep=1 m @0"}},
        EventCase{"ColonElsewhere",
                  "\x1b[1:2H",
                  {},
                  {"CSI colon or mixed separators only allowed for 'm' command, got: "
                   "ESC [  { 1, 2 } H"}},
        EventCase{"ColonFirstIgnored", "\x1b[:1H", {}},
        EventCase{"PrivateMarkers", "\x1b[?1;2h", {"csi ?{1,2} sep=0 h @0"}},
        EventCase{"Intermediate", "\x1b[?5$p", {"csi ?${5} sep=0 p @0"}},
        EventCase{
            "FifthIntermediate", "\x1b(((((B", {"esc (((( B @0"}, {"invalid intermediates count"}},
        EventCase{"OscByBel", "\x1b]0;t\x07", {"osc 0;t @0"}},
        EventCase{"OscCancelled", "\x1b]0;t\x18", {"execute 24 @0"}},
        EventCase{"OscByEsc", "\x1b]2;x\x1b\\", {"osc 2;x @1", "esc  \\ @0"}},
        EventCase{"OscKeeps9c", "\x1b]2;\x9c\x07", {"osc 2;\x9c @0"}},
        EventCase{"Dcs",
                  "\x1bP1$qab\x1b\\",
                  {"dcs_hook ${1}q @10", "dcs_put 97 @10", "dcs_put 98 @10", "dcs_unhook @1",
                   "esc  \\ @0"}},
        EventCase{"DcsHookDroppedAt24",
                  "\x1bP" + repeatParams(24, ";q").substr(2) + "a\x18",
                  {"dcs_put 97 @10", "dcs_unhook @0", "execute 24 @0"}},
        EventCase{"Sos",
                  "\x1bXhi\x1b\\",
                  {"apc_start @13", "apc_put 104 @13", "apc_put 105 @13", "apc_end true @1",
                   "esc  \\ @0"}},
        EventCase{"ApcDropsAndLeaves",
                  "\x1b_a\x98\xa0\x9e\x85",
                  {"apc_start @13", "apc_put 97 @13", "apc_end false @0", "execute 133 @0"}},
        EventCase{"ApcByST", "\x1b_a\x9c", {"apc_start @13", "apc_put 97 @13", "apc_end true @0"}},
        EventCase{"ApcToOsc", "\x9f\x9dx\x07", {"apc_start @13", "apc_end false @12", "osc x @0"}},
        EventCase{"EscInEscapeDoesNotClear",
                  "\x1b(\x1b\x1b"
                  "B",
                  {"esc  B @0"}},
        EventCase{"CanInCsi", "\x1b[12\x18", {"execute 24 @0"}},
        EventCase{"GroundRows", "a\x07\xa0\x7f", {"print 97 @0", "execute 7 @0"}},
        EventCase{"GroundIgnoresDel",
                  "a\x7f"
                  "b",
                  {"print 97 @0", "print 98 @0"}},
        EventCase{"C1Csi",
                  "\x9b"
                  "5A",
                  {"csi {5} sep=0 A @0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parser's own limits hold after every byte of random input.
TEST(ParserLimits, HoldAfterEveryByte) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Bytes that open, extend and end sequences, so the walk gets deep into the states. The NUL is
  // appended separately because a C string would end at it.
  const std::string alphabet =
      std::string("\x1b[]P_X^;:0123456789?>=<$ !\"#*mhHq\x07\x18\x9c\x90\x9b") +
      std::string(1, '\0');
  Parser parser;
  stream::testing::CollectingOsc osc;
  EventLog log{&parser, {}};
  for (int i = 0; i < 200000; i++) {
    // One byte in seven is drawn from the full range, to reach transitions the alphabet lacks.
    const uint8_t c = (i % 7 == 0) ? static_cast<uint8_t>(rng())
                                   : static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
    parser.next(c, osc, log);
    ASSERT_LE(parser.intermediates_count, Parser::kMaxIntermediates);
    ASSERT_LE(parser.params_count, Parser::kMaxParams);
    ASSERT_LT(static_cast<size_t>(parser.state), kParserStateCount);
    // No separator bit may be set at or above kMaxParams.
    ASSERT_EQ(parser.params_sep >> Parser::kMaxParams, 0u);
    // The events are not examined here; clearing them only bounds the memory used.
    if (log.events.size() > 1000) log.events.clear();
  }
}

// The stream's OSC parser plugs into the OSC string state: its command is dispatched when the
// string ends, and a string cancelled by CAN dispatches nothing.
TEST(ParserOsc, EndsTheOscParserWithTheTerminator) {
  struct Sink : EventLog {
    std::vector<std::string> titles;
    // Hides the string overload of EventLog, so this handler takes commands from the real OSC
    // parser.
    void oscDispatch(osc::OscCommand& cmd) {
      ASSERT_EQ(cmd.kind, osc::Kind::change_window_title);
      // Copies the title, so the check after the loop does not depend on how long cmd stays valid.
      titles.emplace_back(cmd.change_window_title.title);
      add("osc");
    }
  };
  Parser parser;
  osc::Parser osc;
  Sink sink;
  sink.parser = &parser;
  for (char ch : std::string("\x1b]2;hello\x07\x1b]2;gone\x18\x1b]0;bye\x1b\\"))
    parser.next(static_cast<uint8_t>(ch), osc, sink);
  EXPECT_EQ(sink.titles, (std::vector<std::string>{"hello", "bye"}));
  // "gone" leaves only the execute of its CAN. "bye" is dispatched as the ESC arrives (@1), before
  // the backslash completes the ESC sequence.
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"osc @0", "execute 24 @0", "osc @1", "esc  \\ @0"}));
}

TEST(ParserDebugForm, CsiAndEsc) {
  lib::LogCapture capture;
  constexpr auto kLog = log::scoped("test");
  const uint8_t im[] = {'?'};
  const uint16_t params[] = {1, 2};
  kLog.warn(CsiSequence{im, params, 0, 'h'});
  kLog.warn(CsiSequence{{}, {}, 0, 'm'});
  kLog.warn(EscSequence{{}, 'c'});
  const uint8_t hash[] = {'#'};
  kLog.warn(EscSequence{hash, '3'});
  // Empty intermediates and parameters keep their surrounding spaces, so the second line has two
  // blanks on either side of the missing part.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"ESC [ ? { 1, 2 } h", "ESC [  {  } m", "ESC  c", "ESC # 3"}));
}

}  // namespace
}  // namespace brivant::terminal
