#include "parser/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "lib/utf8.h"
#include "parser/log_unsupported_once.h"
#include "parser/stream_test_util.h"

namespace brivant::terminal::stream {
namespace {

using testing::parserState;
using testing::TraceHandler;
using testing::TraceStream;

const std::string kRep = "\xEF\xBF\xBD";  // U+FFFD as UTF-8
const std::string ESC = "\x1b";

// Feeds `input` whole, one byte at a time, or in the given piece lengths (cycled).
enum class Split { whole, bytewise, random };

std::vector<std::string> run(TraceStream& s, std::string_view input, Split split,
                             uint32_t seed = 1) {
  std::mt19937 rng(seed);
  switch (split) {
    case Split::whole:
      s.feed(input);
      break;
    case Split::bytewise:
      for (char c : input) s.feed(std::string_view(&c, 1));
      break;
    case Split::random:
      for (size_t off = 0; off < input.size();) {
        const size_t n = std::min<size_t>(input.size() - off, 1 + rng() % 9000);
        s.feed(input.substr(off, n));
        off += n;
      }
      break;
  }
  return s.handler.trace();
}

struct TraceCase {
  const char* name;
  std::string input;
  std::vector<std::string> actions;
  std::vector<std::string> logs = {};
  std::function<void(TraceStream&)> setup = nullptr;
};
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class StreamTrace : public ::testing::TestWithParam<TraceCase> {};

// Every case gives the same actions and log lines whether fed whole, byte by byte or in random
// pieces.
TEST_P(StreamTrace, ActionsAndLogs) {
  const TraceCase& c = GetParam();
  for (Split split : {Split::whole, Split::bytewise, Split::random}) {
    logUnsupportedOnce::resetForTesting();
    lib::LogCapture logs;
    TraceStream s(Allocator::c());
    if (c.setup) c.setup(s);
    EXPECT_EQ(run(s, c.input, split), c.actions) << "split " << static_cast<int>(split);
    EXPECT_EQ(logs.messages(), c.logs) << "split " << static_cast<int>(split);
  }
}

std::string thirtyParams() {
  std::string s = ESC + "[";
  for (int i = 1; i <= 30; i++) s += std::to_string(i) + (i < 30 ? ";" : "");
  return s + "Hx";
}

void unknownLimit(TraceStream& s) { s.apc.unknown_capture_limit = 64; }

const TraceCase kCases[] = {
    {"Empty", "", {}},
    {"Ascii", "hello", {"print hello"}},
    {"ControlsInsideText",
     "ab\r\ncd\te",
     {"print ab", "carriage_return", "linefeed", "print cd", "horizontal_tab 1", "print e"}},
    {"Utf8",
     "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     {"print h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}},
    {"OverlongTwo", "\xC0\xAF", {"print " + kRep + kRep}},
    {"OverlongThree", "\xE0\x80", {"print " + kRep + kRep}},
    {"Surrogate", "\xED\xA0\x80", {"print " + kRep + kRep + kRep}},
    {"AboveMax", "\xF4\x90\x80\x80", {"print " + kRep + kRep + kRep + kRep}},
    {"StrayContinuation",
     "a\x80"
     "b",
     {"print a" + kRep + "b"}},
    {"CutByEsc", "\xE2\x82" + ESC + "[A", {"print " + kRep, "cursor_up 1"}},
    {"CutByAscii", "\xE2\x82z", {"print " + kRep + "z"}},
    {"Utf8C1",
     "a\xC2\x85"
     "b",
     {"print ab"},
     {"ignoring UTF-8-decoded C1 controls, first: 0x85"}},
    {"DelIgnored",
     "a\x7f"
     "b\x7f",
     {"print ab"}},
    {"DelAfterCutCharacter",
     "\xC3\x7f"
     "b",
     {"print " + kRep + "b"}},
    {"DelInsideCsiIgnored",
     ESC + "[1\x7f"
           "2A\x7f",
     {"cursor_up 12"}},
    {"DelInsideOscKept",
     ESC + "]2;a\x7f"
           "b\x07",
     {"window_title \"a\x7f"
      "b\""}},
    {"CsiShortcuts",
     ESC + "[5;3H" + ESC + "[?25l" + ESC + "[;7H" + ESC + "[m",
     {"cursor_pos 5,3", "reset_mode dec 25", "cursor_pos 0,7", "set_attribute unset"}},
    {"CsiThroughIntermediate", ESC + "[2 q", {"cursor_style 2"}},
    {"ThirtyParamsDropped", thirtyParams(), {"print x"}},
    {"ColonOutsideSgr",
     ESC + "[1:2H",
     {},
     {"CSI colon or mixed separators only allowed for 'm' command, got: ESC [  { 1, 2 } H"}},
    {"ControlsInsideParams",
     ESC + "[1\x10"
           "2\rA",
     {"carriage_return", "cursor_up 12"}},
    {"CanEndsParamsSilently",
     ESC + "[12\x18"
           "A",
     {"print A"}},
    {"C1InsideCsi", ESC + "[1\x85", {"next_line"}, {"executing C1 0x85 as ESC E"}},
    {"EscInsideCsi", ESC + "[1" + ESC + "7", {"save_cursor"}},
    {"OscTitleBel", ESC + "]2;hi\xC3\xA9\x07x", {"window_title \"hi\xC3\xA9\"", "print x"}},
    {"OscTitleSt", ESC + "]0;t" + ESC + "\\x", {"window_title \"t\"", "print x"}},
    {"OscTitleInvalidUtf8",
     ESC + "]2;a\xFF\x07",
     {},
     {"change title request: invalid utf-8, ignoring request"}},
    {"OscCancelled", ESC + "]2;title\x18", {}, {"invalid C0 character, ignoring: 0x18"}},
    {"OscControlsDropped",
     ESC + "]2;a\x01"
           "b\x07",
     {"window_title \"ab\""}},
    {"OscMouseShapeEmpty", ESC + "]22;\x07", {"mouse_shape 8"}},
    {"OscMouseShapeNamed", ESC + "]22;pointer\x07", {"mouse_shape 3"}},
    {"OscMouseShapeUnknown", ESC + "]22;nope\x07", {}, {"unknown cursor shape: nope"}},
    {"OscIconOnce",
     ESC + "]1;ic\x07" + ESC + "]1;ic\x07",
     {},
     {"OSC 1 (change icon) received and ignored icon=ic"}},
    {"OscHyperlink",
     ESC + "]8;id=x;http://a\x07" + ESC + "]8;;\x07",
     {"start_hyperlink \"x\" \"http://a\"", "end_hyperlink"}},
    {"OscPwd", ESC + "]7;file://h/tmp\x07", {"report_pwd \"file://h/tmp\""}},
    {"OscClipboard", ESC + "]52;c;aGk=\x07", {"clipboard_contents c 4 bel"}},
    {"OscSemanticPrompt", ESC + "]133;A;k=s\x07", {"semantic_prompt 1 \"k=s\""}},
    {"OscNotification", ESC + "]777;notify;T;B\x07", {"show_desktop_notification \"T\" \"B\""}},
    {"OscProgress", ESC + "]9;4;1;50\x07", {"progress_report 1 50"}},
    {"OscUnknownOff", ESC + "]4242;x\x07", {}},
    {"OscUnknownCaptured",
     ESC + "]4242;x\x07",
     {"unknown_osc \"4242;x\""},
     {},
     [](TraceStream& s) { s.osc_parser.max_unknown_bytes = 64; }},
    {"Dcs", ESC + "P$qm" + ESC + "\\", {"dcs_hook ${}q", "dcs_put 109", "dcs_unhook"}},
    {"DelInsideDcsDropped",
     ESC + "P$q\x7fm\x7f" + ESC + "\\",
     {"dcs_hook ${}q", "dcs_put 109", "dcs_unhook"}},
    {"DcsCancelled",
     ESC + "P1$r\x01\x18",
     {"dcs_hook ${1}r", "dcs_put 1", "dcs_unhook"},
     {"invalid C0 character, ignoring: 0x18"}},
    {"ApcKitty", ESC + "_Ga=q;AAAA" + ESC + "\\", {"apc_end kitty 0 3 true"}},
    {"ApcKittyDisabled",
     ESC + "_Ga=q;AAAA" + ESC + "\\",
     {"apc_end none true"},
     {},
     [](TraceStream& s) { s.apc.kitty_graphics_enabled = false; }},
    {"ApcKittyBadKey",
     ESC + "_Gi=1x;AAAA" + ESC + "\\",
     {"apc_end none true"},
     {"kitty graphics protocol error: InvalidCharacter"}},
    {"ApcGlyph", ESC + "_25a1;abc" + ESC + "\\", {"apc_end glyph abc true"}},
    {"ApcGlyphDisabled",
     ESC + "_25a1;abc" + ESC + "\\",
     {"apc_end none true"},
     {},
     [](TraceStream& s) { s.apc.glyph_enabled = false; }},
    {"ApcUnknownAtThirdByte", ESC + "_25b;x\x9c", {"apc_end unknown 25b;x true"}, {}, unknownLimit},
    {"ApcUnknownOff", ESC + "_25b;x\x9c", {"apc_end none true"}},
    {"ApcUnknownPrefix",
     ESC + "_ab;c" + ESC + "\\",
     {"apc_end unknown ab;c true"},
     {},
     unknownLimit},
    {"ApcUnknownFifthByte",
     ESC + "_25a1x" + ESC + "\\",
     {"apc_end unknown 25a1x true"},
     {},
     unknownLimit},
    {"ApcUnknownTruncated",
     ESC + "_zzzzzzzz" + ESC + "\\",
     {"apc_end unknown zzzz truncated true"},
     {},
     [](TraceStream& s) { s.apc.unknown_capture_limit = 4; }},
    {"ApcCancelled",
     ESC + "_25a1;ab\x18"
           "c",
     {"apc_end glyph ab false", "print c"},
     {"invalid C0 character, ignoring: 0x18"}},
    {"ApcLeftByC1",
     ESC + "_25a1;ab\x85",
     {"apc_end glyph ab false", "next_line"},
     {"executing C1 0x85 as ESC E"}},
    {"ApcHighBytesDropped",
     ESC +
         "_25a1;a\xC3\xA9\x7f\x01"
         "b" +
         ESC + "\\",
     {"apc_end glyph a\x7f\x01"
      "b true"}},
    {"ApcPm", ESC + "^25a1;q" + ESC + "\\", {"apc_end glyph q true"}},
    {"ApcGlyphOverLimit",
     ESC + "_25a1;abcd" + ESC + "\\",
     {"apc_end none true"},
     {"glyph protocol error: OutOfMemory"},
     [](TraceStream& s) { s.apc.glyph_payload_limit = 3; }},
    {"ApcGlyphAtLimit",
     ESC + "_25a1;abc" + ESC + "\\",
     {"apc_end glyph abc true"},
     {},
     [](TraceStream& s) { s.apc.glyph_payload_limit = 3; }},
    {"ApcKittyAtLimit",
     ESC + "_Ga=q;AAAA" + ESC + "\\",
     {"apc_end kitty 0 3 true"},
     {},
     [](TraceStream& s) { s.apc.kitty_payload_limit = 4; }},
    {"ApcKittyOverLimit",
     ESC + "_Ga=q;AAAAB" + ESC + "\\",
     {"apc_end none true"},
     {"kitty graphics protocol error: OutOfMemory"},
     [](TraceStream& s) { s.apc.kitty_payload_limit = 4; }},
    {"EscBackslashAlone", ESC + "\\a", {"print a"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamTrace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Characters split at every position: across feed calls and across the 4096-byte chunk
// boundary inside one call.
TEST(StreamSplits, CharacterAcrossCallsAndChunks) {
  const std::string chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& ch : chars) {
    for (size_t cut = 1; cut < ch.size(); cut++) {
      TraceStream s(Allocator::c());
      s.feed(ch.substr(0, cut));
      EXPECT_TRUE(s.handler.trace().empty());
      EXPECT_TRUE(s.utf8.pending());
      s.feed(ch.substr(cut) + "z");
      EXPECT_EQ(s.handler.trace(), std::vector<std::string>{"print " + ch + "z"});
    }
    for (size_t before = 4096 - ch.size() + 1; before < 4096; before++) {
      TraceStream s(Allocator::c());
      const std::string text = std::string(before, 'a') + ch + "b";
      s.feed(text);
      EXPECT_EQ(s.handler.trace(), std::vector<std::string>{"print " + text}) << before;
    }
  }
}

// A byte that no character can start, after a lead byte in an earlier call: one replacement for
// the cut sequence, one for the byte, and nothing pending.
TEST(StreamSplits, RejectedBytesAfterPendingLead) {
  for (uint8_t bad : {0x80, 0x9F, 0xC0, 0xC1, 0xF5, 0xFF}) {
    TraceStream s(Allocator::c());
    s.feed("\xE0");
    s.feed(std::string_view(reinterpret_cast<const char*>(&bad), 1));
    s.feed("z");
    // After E0 only A0-BF continue: each of these ends the sequence.
    EXPECT_EQ(s.handler.trace(), std::vector<std::string>{"print " + kRep + kRep + "z"})
        << int(bad);
    EXPECT_FALSE(s.utf8.pending());
  }
}

// A multi-megabyte OSC in 4096-byte pieces, terminated in a later call, arrives whole.
TEST(StreamBulk, LongOscInPieces) {
  lib::FailingAllocator counting;
  TraceStream s(counting.allocator());
  const std::string body(3 << 20, 'A');
  const std::string input = ESC + "]52;c;" + body;
  for (size_t off = 0; off < input.size(); off += 4096) s.feed(input.substr(off, 4096));
  EXPECT_TRUE(s.handler.trace().empty());
  EXPECT_EQ(s.parser.state, ParserState::osc_string);
  s.feed(
      "\x07"
      "z");
  EXPECT_EQ(s.handler.trace(),
            (std::vector<std::string>{
                "clipboard_contents c " + std::to_string(body.size()) + " bel", "print z"}));
  // Captured in runs: the capture grows geometrically, not once per piece.
  EXPECT_LT(counting.allocations(), 64u);
}

// The kitty payload is stored in runs as well, and a huge one past the limit is dropped.
TEST(StreamBulk, LongKittyPayload) {
  TraceStream s(Allocator::c());
  s.feed(ESC + "_Ga=q;");
  const std::string piece(4096, 'A');
  for (int i = 0; i < 256; i++) s.feed(piece);
  s.feed(ESC + "\\");
  EXPECT_EQ(s.handler.trace(), std::vector<std::string>{"apc_end kitty 0 786432 true"});
}

// Allocation failures while capturing APC payloads end the capture with a warning; nothing
// leaks and the stream goes on.
TEST(StreamBulk, ApcAllocationFailures) {
  const std::string inputs[] = {ESC + "_25a1;" + std::string(5000, 'x') + ESC + "\\q",
                                ESC + "_Ga=q;" + std::string(5000, 'A') + ESC + "\\q",
                                ESC + "_zz" + std::string(5000, 'x') + ESC + "\\q"};
  for (const std::string& input : inputs) {
    for (size_t fail = 0; fail < 6; fail++) {
      lib::FailingAllocator alloc;
      {
        TraceStream s(alloc.allocator());
        s.apc.unknown_capture_limit = 100000;
        alloc.failAt(fail, true);
        const auto trace = run(s, input, Split::random, static_cast<uint32_t>(fail));
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "print q");
      }
      EXPECT_EQ(alloc.liveBlocks(), 0u);
    }
  }
}

// Random input from an alphabet rich in sequence structure.
std::string randomInput(std::mt19937& rng, size_t len) {
  static const std::string kPieces[] = {"\x1b",
                                        "[",
                                        "]",
                                        "P",
                                        "_",
                                        "^",
                                        "X",
                                        "\\",
                                        ";",
                                        ":",
                                        "?",
                                        ">",
                                        " ",
                                        "$",
                                        "0",
                                        "1",
                                        "9",
                                        "m",
                                        "H",
                                        "A",
                                        "q",
                                        "G",
                                        "a=q;",
                                        "25a1;",
                                        "2;",
                                        "8;;",
                                        "52;c;",
                                        "133;A",
                                        "22;",
                                        "\x07",
                                        "\x18",
                                        "\x1a",
                                        "\x85",
                                        "\x9c",
                                        "\x9b",
                                        "\x90",
                                        "\r",
                                        "\n",
                                        "\x10",
                                        "\x7f",
                                        "hello ",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\xE2\x82",
                                        "\xF0",
                                        "\xC0",
                                        "\xFF",
                                        "\x80"};
  std::string out;
  while (out.size() < len) {
    if (rng() % 8 == 0) {
      out += static_cast<char>(rng() % 256);
    } else {
      out += kPieces[rng() % std::size(kPieces)];
    }
  }
  return out;
}

// Feeding one byte at a time, or in random pieces, gives the same actions and log lines as
// feeding everything at once.
TEST(StreamDifferential, SplitsDoNotChangeTheTrace) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 150; iter++) {
    const std::string input = randomInput(rng, 1 + rng() % 12000);
    auto go = [&](Split split) {
      logUnsupportedOnce::resetForTesting();
      lib::LogCapture logs;
      TraceStream s(Allocator::c());
      s.apc.unknown_capture_limit = iter % 2 ? 100 : 0;
      s.osc_parser.max_unknown_bytes = iter % 3 ? 100 : 0;
      auto trace = run(s, input, split, static_cast<uint32_t>(iter));
      trace.push_back("-- logs");
      for (auto& m : logs.messages()) trace.push_back(m);
      return trace;
    };
    const auto whole = go(Split::whole);
    ASSERT_EQ(go(Split::bytewise), whole) << iter;
    ASSERT_EQ(go(Split::random), whole) << iter;
  }
}

// On ASCII input without strings that end in the handler, the stream's shortcuts give the
// actions of the parser's table taking every byte (printable bytes printed one by one).
TEST(StreamDifferential, ShortcutsMatchTheTable) {
  struct Router {
    TraceHandler& h;
    void print(uint32_t cp) { perform<ActionTag::print>(h, cp); }
    void execute(uint8_t c) { stream::execute(h, c); }
    void csiDispatch(const CsiSequence& seq) { stream::csiDispatch(h, seq); }
    void escDispatch(const EscSequence& seq) { stream::escDispatch(h, seq); }
    void oscDispatch(const std::string&) {}
    void dcsHook(const DcsHook& hook) { perform<ActionTag::dcs_hook>(h, hook); }
    void dcsPut(uint8_t c) { perform<ActionTag::dcs_put>(h, c); }
    void dcsUnhook() { perform<ActionTag::dcs_unhook>(h); }
    void apcStart() {}
    void apcPut(uint8_t) {}
    void apcEnd(bool) {}
  };
  static const std::string kPieces[] = {"\x1b", "[", "P", "\\", ";",    ":",  "?",    "<", " ",
                                        "$",    "!", "0", "2",  "7",    "m",  "H",    "A", "q",
                                        "J",    "h", "l", "c",  "\x18", "\r", "\x7f", "x"};
  std::mt19937 rng(12);
  for (int iter = 0; iter < 400; iter++) {
    std::string input;
    while (input.size() < 200) input += kPieces[rng() % std::size(kPieces)];
    TraceStream s(Allocator::c());
    s.feed(input);
    TraceHandler table;
    Router router{table};
    Parser parser;
    testing::CollectingOsc osc;
    for (char ch : input) parser.next(static_cast<uint8_t>(ch), osc, router);
    ASSERT_EQ(s.handler.trace(), table.trace()) << iter;
    EXPECT_EQ(s.parser.state, parser.state) << iter;
  }
}

// Whole CSI sequences of digits and separators are taken in one step when they lie in one
// call; fed one byte at a time they go through the parser. Both give the same actions, logs,
// and parser fields, after every sequence, for short and long parameter lists, saturated
// values, private markers, intermediates and controls that leave the shortcut.
TEST(StreamDifferential, WholeCsiMatchesByteAtATime) {
  static const std::string kPieces[] = {
      "\x1b[", "1",    "7", "0", ";",  ":",  "H",    "m",    "A",    "f",     "d",       "r",
      "x",     "abcd", "?", " ", "\r", "\n", "\x7f", "\x18", "\x1b", "99999", "\xC3\xA9"};
  std::mt19937 rng(21);
  for (int iter = 0; iter < 600; iter++) {
    std::string input;
    const size_t len = 1 + rng() % 120;
    while (input.size() < len) {
      if (rng() % 3 == 0) {
        // A well-formed sequence with up to 20 parameters.
        input += "\x1b[";
        const int params = static_cast<int>(rng() % 21);
        for (int k = 0; k < params; k++) {
          if (k > 0) input += rng() % 4 ? ";" : ":";
          if (rng() % 5) input += std::to_string(rng() % (rng() % 2 ? 100 : 200000));
        }
        input += "HmfArJ"[rng() % 6];
        if (rng() % 3 == 0) input += std::string(rng() % 40, 'p');
      } else {
        input += kPieces[rng() % std::size(kPieces)];
      }
    }
    auto go = [&](Split split) {
      logUnsupportedOnce::resetForTesting();
      lib::LogCapture logs;
      TraceStream s(Allocator::c());
      auto trace = run(s, input, split, static_cast<uint32_t>(iter));
      trace.push_back("-- logs");
      for (auto& m : logs.messages()) trace.push_back(m);
      trace.push_back(parserState(s.parser));
      return trace;
    };
    const auto whole = go(Split::whole);
    ASSERT_EQ(go(Split::bytewise), whole) << iter;
  }
}

// Whole CUPs with two coordinates and SGR 38/48 colours with 2;r;g;b or 5;n take a shorter road;
// near misses (empty fields, colons, extra or missing parameters, other numbers in the fixed
// places, long and saturated values, other finals, markers) leave it for the general one. Each
// sequence, after one that filled many parameter slots and followed by text, gives the same
// actions, logs and parser fields whole and byte by byte.
TEST(StreamDifferential, ShortFormsMatchByteAtATime) {
  static const char* const kForms[] = {
      "38;2;#;#;#m",   "48;2;#;#;#m",   "38;5;#m",     "48;5;#m",     "#;#H",         "38;2;#;#m",
      "38;2;#;#;#;#m", "38:2:#:#:#m",   "38;2;#:#;#m", "28;2;#;#;#m", "38;3;#;#;#m",  "38;5;#;#m",
      "38;5m",         "1;38;2;#;#;#m", "38;2;#;#;#H", "#;#;#H",      "#:#H",         "#;#f",
      "?#;#H",         "#;#$H",         "#H",          "#;#m",        "38;2;#;#;#n",  "38;25;#m",
      "38;#;#;#;#m",   "#8;5;#m",       "38;5;#;m",    "048;5;#m",    "38;02;#;#;#m",
  };
  static const char* const kNumbers[] = {"",      "0",     "7",     "42",
                                         "255",   "256",   "0012",  "1234",
                                         "65535", "65536", "99999", "00000000000001"};
  std::mt19937 rng(31);
  for (int iter = 0; iter < 3000; iter++) {
    std::string body = kForms[iter % std::size(kForms)];
    std::string seq;
    for (char c : body)
      seq += c == '#' ? std::string(kNumbers[rng() % std::size(kNumbers)]) : std::string(1, c);
    const std::string input =
        "\x1b[1;2;3;4;5;6;7;8;9;10;11;12mx\x1b[" + seq + "abcdefghijklmnopqrstuvwxyz0123";
    auto go = [&](Split split) {
      logUnsupportedOnce::resetForTesting();
      lib::LogCapture logs;
      TraceStream s(Allocator::c());
      auto trace = run(s, input, split);
      trace.push_back("-- logs");
      for (auto& m : logs.messages()) trace.push_back(m);
      trace.push_back(parserState(s.parser));
      return trace;
    };
    ASSERT_EQ(go(Split::bytewise), go(Split::whole)) << seq;
  }
}

// The branch-free parameter value against the param action of the parser, for every digit
// string of up to four digits (leading zeros included) followed by any bytes, and for longer
// strings up to saturation.
TEST(StreamParams, ParamValueMatchesTheParamAction) {
  std::mt19937 rng(5);
  for (unsigned len = 0; len <= 7; len++) {
    const unsigned cases = len <= 4 ? 10000 : 3000;
    for (unsigned v = 0; v < cases; v++) {
      uint8_t buf[8];
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      Parser parser;
      unsigned x = len <= 4 ? v : static_cast<unsigned>(rng());
      for (unsigned i = len; i-- > 0; x /= 10) buf[i] = static_cast<uint8_t>('0' + x % 10);
      for (unsigned i = 0; i < len; i++) parser.param(buf[i]);
      ASSERT_EQ(stream_detail::paramValue(buf, len), parser.param_acc) << len << " " << v;
    }
  }
}

// The straight parse of the commonest colour SGRs against the short-form parse, over every
// spelling of 1 to 3 digits in each place and over those sequences with bytes changed: where the
// straight parse answers, the other must give the same length and attribute, and it must answer
// for every sequence built whole. It must also find the first byte after the sequence that is not
// printable.
TEST(StreamParams, CompactColorMatchesTheShortForm) {
  using stream_detail::kCompactColorSpan;
  std::vector<std::string> values;
  for (unsigned len = 1; len <= 3; len++) {
    for (unsigned v = 0, n = len == 1 ? 10 : len == 2 ? 100 : 1000; v < n; v++) {
      std::string s = std::to_string(v);
      values.push_back(std::string(len - s.size(), '0') + s);
    }
  }
  std::mt19937 rng(7);
  const auto any = [&](const std::vector<std::string>& list) { return list[rng() % list.size()]; };
  const std::string kBytes = "0123456789;:m\x1b[3485$ a";
  // What may follow a sequence: also the bytes around the printable ones.
  const std::string kTail = kBytes + "\x1f\x7f\x80\xff\r~";
  const auto expectSame = [&](const std::string& seq, bool whole) {
    std::string buf = seq;
    while (buf.size() < kCompactColorSpan + 8) buf += kTail[rng() % kTail.size()];
    const auto* q = reinterpret_cast<const uint8_t*>(buf.data());
    sgr::Attribute fast, slow;
    int calls = 0;
    unsigned next = 0;
    const unsigned len = stream_detail::sgrColorCompact(
        q,
        [&](const sgr::Attribute& a) {
          fast = a;
          calls++;
        },
        next);
    const unsigned want = stream_detail::sgrColorAt(q, q + buf.size(), slow);
    if (whole) {
      ASSERT_NE(len, 0u) << seq;
    }
    ASSERT_EQ(calls, len == 0 ? 0 : 1) << seq;
    if (len == 0) return;
    ASSERT_EQ(len, want) << seq;
    ASSERT_EQ(fast.tag, slow.tag) << seq;
    ASSERT_EQ(std::tuple(fast.rgb.r, fast.rgb.g, fast.rgb.b, fast.index),
              std::tuple(slow.rgb.r, slow.rgb.g, slow.rgb.b, slow.index))
        << seq;
    size_t other = len;
    while (other < kCompactColorSpan && q[other] >= 0x20 && q[other] < 0x7F) other++;
    ASSERT_EQ(next, other) << buf;
  };
  for (const char* form : {"38;5;", "48;5;", "38;2;", "48;2;"}) {
    const bool rgb = form[3] == '2';
    for (size_t i = 0; i < values.size(); i++) {
      const std::string list = rgb ? values[i] + ";" + any(values) + ";" + any(values) : values[i];
      const std::string seq = ESC + "[" + form + list + "m";
      ASSERT_NO_FATAL_FAILURE(expectSame(seq, true));
      if (rgb) {
        ASSERT_NO_FATAL_FAILURE(expectSame(
            ESC + "[" + form + any(values) + ";" + values[i] + ";" + any(values) + "m", true));
        ASSERT_NO_FATAL_FAILURE(expectSame(
            ESC + "[" + form + any(values) + ";" + any(values) + ";" + values[i] + "m", true));
      }
      for (int k = 0; k < 4; k++) {
        std::string changed = seq;
        for (unsigned n = 1 + rng() % 2; n > 0; n--) {
          const size_t at = rng() % changed.size();
          if (rng() % 4 == 0) {
            changed.erase(at, 1);
          } else {
            changed[at] = kBytes[rng() % kBytes.size()];
          }
        }
        ASSERT_NO_FATAL_FAILURE(expectSame(changed, false));
      }
    }
  }
}

// A run record with the handler's interface: the colours as words of tag and value.
struct TestRecord {
  static constexpr unsigned kMaxText = 15;
  static constexpr size_t kMaxRun = 64;
  static constexpr uint64_t kNone = ~uint64_t{0};
  const uint8_t* text;
  uint64_t fg;
  uint64_t bg;
  uint8_t len;

  void clear() { fg = bg = kNone; }
  bool add(const sgr::Attribute& a) {
    using A = sgr::AttributeTag;
    uint64_t& slot = a.tag == A::direct_color_fg || a.tag == A::fg_256 ? fg : bg;
    if (slot != kNone) return false;
    slot = uint64_t{static_cast<uint8_t>(a.tag)} << 32 | uint64_t{a.index} << 24 |
           uint32_t{a.rgb.b} << 16 | uint32_t{a.rgb.g} << 8 | a.rgb.r;
    return true;
  }
};

// The records taken whole from one load each are those of the collector's steps, on records of
// every shape (one or two colour SGRs of each form and digit count, texts up to one past the
// longest) and forms near them it must not take, each sequence cut at every byte and held in a
// heap buffer of exactly that size, started between records and within one.
TEST(StreamColorRecords, WholeMatchesSteps) {
  if (!stream_detail::wholeRecordsAvailable()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(11);
  const auto digits = [&](unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; i++) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  const char* const kForms[] = {"38;2;", "48;2;", "38;5;", "48;5;"};
  // Form f (index into kForms) with digit counts l[0..2] (the first alone for 5;n).
  const auto sgr = [&](unsigned f, const unsigned* l) {
    std::string s = ESC + "[" + kForms[f] + digits(l[0]);
    if (f < 2) s += ";" + digits(l[1]) + ";" + digits(l[2]);
    return s + "m";
  };
  const auto anyCounts = [&](unsigned* l) {
    for (int i = 0; i < 3; i++) l[i] = 1 + rng() % 3;
  };
  // Near misses: a group of 4 digits or none, a colon, another final byte, other SGRs.
  const std::string kOthers[] = {ESC + "[38;2;1234;5;6m", ESC + "[48;2;;5;6m", ESC + "[38:2;1;2;3m",
                                 ESC + "[48;5;7H",        ESC + "[38;5;m",     ESC + "[0m",
                                 ESC + "[38;2;1;2m",      ESC + "[48;5;0012m", ESC + "[1;38;5;3m"};
  const std::string kTail = "a~ \x1f\x7f\x80\xff\r";
  const auto text = [&] {
    static constexpr unsigned kLens[] = {0, 1, 1, 2, 5, 14, 15, 16};
    std::string t;
    for (unsigned n = kLens[rng() % std::size(kLens)]; n > 0; n--)
      t += static_cast<char>('!' + rng() % 94);
    if (rng() % 8 == 0) t += kTail[rng() % kTail.size()];
    return t;
  };
  // A record: its first SGR (form f, or a random one for 4), often a second, mostly of the other
  // colour, then a text.
  const auto record = [&](unsigned f) {
    unsigned l[3];
    anyCounts(l);
    if (f == 4) f = rng() % 4;
    std::string s = rng() % 16 == 0 ? kOthers[rng() % std::size(kOthers)] : sgr(f, l);
    if (rng() % 2 == 0) {
      anyCounts(l);
      const unsigned other = rng() % 8 == 0 ? rng() % 4 : (1 - f % 2) + 2 * (rng() % 2);
      s += rng() % 16 == 0 ? kOthers[rng() % std::size(kOthers)] : sgr(other, l);
    }
    return s + text();
  };
  const auto expectSame = [&](const std::string& seq) {
    for (size_t cut = 0; cut <= seq.size(); cut++) {
      // The bytes end where the allocation does, even when there are none (an allocation of
      // size 0 may still have a byte to read), so the address checker sees any read past `end`.
      const auto bytes = std::make_unique<uint8_t[]>(cut + 1);
      std::memcpy(bytes.get() + 1, seq.data(), cut);
      const uint8_t* q = bytes.get() + 1;
      for (const bool open : {false, true}) {
        TestRecord whole[TestRecord::kMaxRun]{}, steps[TestRecord::kMaxRun]{};
        whole[0].clear();
        if (open) (void)whole[0].add(sgr::Attribute{.tag = sgr::AttributeTag::bg_256, .index = 9});
        steps[0] = whole[0];
        const auto a = stream_detail::colorRecordsWhole(whole, q, q + cut, nullptr);
        const auto b = stream_detail::colorRecordsSteps(steps, q, q + cut, nullptr);
        ASSERT_EQ(a.end - whole, b.end - steps) << seq << " cut " << cut << " open " << open;
        ASSERT_EQ(a.rgb, b.rgb) << seq << " cut " << cut << " open " << open;
        for (ptrdiff_t i = 0; i < a.end - whole; i++) {
          ASSERT_EQ(std::tuple(whole[i].text - q, whole[i].len, whole[i].fg, whole[i].bg),
                    std::tuple(steps[i].text - q, steps[i].len, steps[i].fg, steps[i].bg))
              << seq << " cut " << cut << " open " << open << " record " << i;
        }
      }
    }
  };
  // Every shape of each form first in a record, and second; then mixed runs.
  for (unsigned f = 0; f < 4; f++) {
    for (unsigned shape = 0; shape < (f < 2 ? 27u : 3u); shape++) {
      const unsigned l[3] = {1 + shape % 3, 1 + shape / 3 % 3, 1 + shape / 9};
      for (int k = 0; k < 3; k++) {
        unsigned m[3];
        anyCounts(m);
        std::string seq = sgr(f, l) + text() + sgr((1 - f % 2) + 2 * (rng() % 2), m) + sgr(f, l);
        while (seq.size() < 120) seq += text() + record(4);
        ASSERT_NO_FATAL_FAILURE(expectSame(seq + ESC + "[0m\r\n"));
      }
    }
  }
  for (int k = 0; k < 60; k++) {
    std::string seq;
    while (seq.size() < 160) seq += record(4);
    ASSERT_NO_FATAL_FAILURE(expectSame(seq));
  }
}

// A short text run between sequences is printed as one run, as the decoder would.
TEST(StreamText, ShortRunsBetweenSequences) {
  TraceStream s(Allocator::c());
  s.feed(ESC + "[3;4Habcd" + ESC + "[5;6H\x7f~ z" + ESC + "[Hq");
  EXPECT_EQ(s.handler.print_calls, 3u);
  EXPECT_EQ(s.handler.trace(),
            (std::vector<std::string>{"cursor_pos 3,4", "print abcd", "cursor_pos 5,6", "print ~ z",
                                      "cursor_pos 1,1", "print q"}));
}

// DEL inside a printable run of any length the fast paths handle (the short run below 16 bytes,
// the decoder's 16-byte blocks and multi-byte windows, the 8-code-point run scans and their
// tails) prints nothing: the run prints as if the DEL were not there, whether the run ends at
// an ESC or at the end of the write, and with the write cut just before or just after the DEL.
TEST(StreamText, DelInsideRunsIsIgnored) {
  const std::vector<uint32_t> kAlphabets[] = {{'a', 'b', 'c', 'd', 'e', 'f', 'g'},
                                              {'a', 'b', 0xE9, 'c', 0x4E2D, 'd', 0x1F600}};
  for (const std::vector<uint32_t>& letters : kAlphabets) {
    for (size_t len = 1; len <= 80; len++) {
      for (size_t at = 0; at <= len; at++) {
        std::string text, input;
        for (size_t i = 0; i < len; i++) {
          if (i == at) input += '\x7f';
          std::string c;
          lib::utf8::append(c, letters[i % letters.size()]);
          text += c;
          input += c;
        }
        if (at == len) input += '\x7f';
        const size_t del = input.find('\x7f');
        for (const bool esc : {false, true}) {
          const std::string fed = esc ? input + ESC + "[A" : input;
          std::vector<std::string> want = {"print " + text};
          if (esc) want.push_back("cursor_up 1");
          for (const size_t cut : {size_t{0}, del, del + 1}) {
            TraceStream s(Allocator::c());
            s.feed(std::string_view(fed).substr(0, cut));
            s.feed(std::string_view(fed).substr(cut));
            ASSERT_EQ(s.handler.trace(), want) << len << " " << at << " " << esc << " " << cut;
          }
        }
      }
    }
  }
}

// DEL on either side of the stream's own chunk boundary.
TEST(StreamText, DelAtChunkBoundaryIsIgnored) {
  using S = Stream<TraceHandler>;
  for (size_t at = S::kChunkSize - 2; at <= S::kChunkSize + 1; at++) {
    std::string input(S::kChunkSize + 8, 'q');
    input.insert(at, "\x7f");
    TraceStream s(Allocator::c());
    s.feed(input);
    EXPECT_EQ(s.handler.trace(),
              std::vector<std::string>{"print " + std::string(S::kChunkSize + 8, 'q')})
        << at;
  }
}

TEST(StreamText, PrintsRunsNotCodepoints) {
  TraceStream s(Allocator::c());
  s.feed(std::string(10000, 'a') + "\r\n" + std::string(100, 'b'));
  // One run per chunk of text, plus the run after the controls.
  EXPECT_EQ(s.handler.print_calls, 4u);
}

TEST(Utf8Validity, Table) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\x80", "\xFF", "\xE2\x82", "a\xF0\x9F\x98"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace brivant::terminal::stream
