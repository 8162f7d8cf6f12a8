// The stream handler's effect on terminal state and on the embedder's effects: titles and
// working directory, semantic prompts, resets, modes, the action algorithms of the handler
// itself, and the failure rule. The screen invariants are checked after the actions.
#include "handler/stream_terminal.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "handler/stream_terminal_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::stream_terminal {
namespace {

using terminal::testing::activeRow;
using terminal::testing::activeText;
using terminal::testing::cellAt;
using terminal::testing::check;
using testing::HandlerFixture;
using T = ActionTag;
using modes::Mode;

// The text is decoded to code points and sent as one print action per code point, so tests that
// use this helper take the single character path and not print_slice. An empty text sends nothing.
void print(HandlerFixture& f, std::string_view text) {
  for (uint32_t cp : terminal::testing::decode(text)) f.vt<T::print>(cp);
}

// The index matters to the palette tags such as fg_8; flag tags such as bold leave it at 0.
SgrAttribute sgr(sgr::AttributeTag tag, uint8_t index = 0) {
  SgrAttribute a;
  a.tag = tag;
  a.index = index;
  return a;
}

// ---------------------------------------------------------------------------------------------
// Title and working directory

TEST(Title, StoredWithItsZeroByteAndReported) {
  HandlerFixture f;
  f.osc("2;hello");
  EXPECT_EQ(f.title(), "hello");
  f.osc("0;w\xc3\xb6rld");
  EXPECT_EQ(f.title(), "w\xc3\xb6rld");
  // An empty title is a real change: the stored buffer ends up empty, and the embedder is still
  // told, which gives the third event below.
  f.osc("2;");
  EXPECT_TRUE(f.term->title.empty());
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"title", "title", "title"}));
}

TEST(Title, LongTitlesAreCutOnACharacterBoundary) {
  struct Case {
    std::string title;
    // Counts bytes, not characters, because the limit of 1024 is a byte limit.
    size_t kept;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  // The three characters that straddle would each end at byte 1025, one past the limit: 1023 + 2,
  // 1022 + 3 and 1021 + 4. The cut falls back to where that character starts, so no partial UTF-8
  // sequence is stored. With 1022 + 2 = 1024 the character fits whole and only the trailing "bbb"
  // goes.
  const Case cases[] = {
      {std::string(1500, 'a'), 1024},
      {std::string(1023, 'a') + e_acute + "bbb", 1023},           // é would straddle byte 1024
      {std::string(1022, 'a') + e_acute + "bbb", 1024},           // é ends exactly at 1024
      {std::string(1022, 'a') + euro + "b", 1022},                // € would straddle
      {std::string(1021, 'a') + "\xf0\x9f\x98\x80" + "b", 1021},  // a 4-byte emoji too
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that the exact comparison below sees this title's warning
    // and no earlier one.
    lib::LogCapture logs;
    HandlerFixture f;
    f.osc("2;" + c.title);
    EXPECT_EQ(f.title(), c.title.substr(0, c.kept));
    // The logged length is the length received, before the cut: the second case is 1023 + 2 + 3 =
    // 1028 bytes.
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"title length " + std::to_string(c.title.size()) +
                                       " exceeds max length 1024, truncating"});
    EXPECT_EQ(logs.lines()[0].scope, "stream_terminal");
  }
}

TEST(Pwd, StoredAsReceivedAndCutAt4096) {
  lib::LogCapture logs;
  HandlerFixture f;
  f.osc("7;file://host/tmp");
  // Reading the bytes as a C string works because a zero byte follows the stored URL; without it
  // the read would run past the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.term->pwd.data())), "file://host/tmp");
  // Sent as an action and not through the OSC text, so the length reaches the handler's own limit
  // directly.
  f.vt<T::report_pwd>(std::string(5000, 'p'));
  // 4096 bytes kept and the zero byte after them make 4097, so the terminator is not counted
  // against the limit.
  ASSERT_EQ(f.term->pwd.size(), 4097u);
  EXPECT_EQ(f.term->pwd[4096], 0);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"pwd url length 5000 exceeds max length 4096, truncating"});
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"pwd", "pwd"}));
}

// ---------------------------------------------------------------------------------------------
// The failure rule: the flag, one log line, the old state kept, the stream going on.

struct FailureCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Sends the one action that is to fail. It runs while allocations fail, so whatever it needs
  // from the terminal must have been set up before.
  std::function<void(HandlerFixture&)> run;
  // The whole log line, compared for equality, including the action's name as the handler writes
  // it.
  const char* log;
};
// GoogleTest finds this by argument lookup and shows the case's name in messages in place of a
// dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Each action must need an allocation of its own, or the failed flag would stay false and the test
// would not pass. The 300 byte strings are far longer than the "old" title stored beforehand, so
// room left from that one is not enough.
const FailureCase kFailureCases[] = {
    {"title", [](HandlerFixture& f) { f.osc("2;" + std::string(300, 't')); },
     "error handling VT action action=.window_title err=OutOfMemory"},
    {"pwd", [](HandlerFixture& f) { f.osc("7;" + std::string(300, 'p')); },
     "error handling VT action action=.report_pwd err=OutOfMemory"},
    {"hyperlink", [](HandlerFixture& f) { f.osc("8;;https://example.com"); },
     "error handling VT action action=.start_hyperlink err=OutOfMemory"},
};

class FailureRule : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureRule, FlagLogAndStreamGoesOn) {
  // Declared before the fixture so that it is destroyed after it: the terminal gives its memory
  // back to this allocator when the fixture goes.
  lib::FailingAllocator fa;
  HandlerFixture f(fa.allocator(), 20, 5);
  ASSERT_NE(f.term.term, nullptr);
  // Gives the terminal a title to lose. It must be stored while allocation still works, and its
  // event is cleared on the next line so that the empty event list further down speaks for the
  // failing action alone.
  f.osc("2;old");
  f.rec.events.clear();
  lib::LogCapture logs;
  // With 0 and true, the allocations from here on fail until neverFail is called, so a retry
  // inside the handler cannot succeed either.
  fa.failAt(0, true);
  GetParam().run(f);
  fa.neverFail();
  EXPECT_TRUE(f.h.failed);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, GetParam().log);
  EXPECT_EQ(logs.lines()[0].scope, "stream_terminal");
  EXPECT_EQ(logs.lines()[0].level, 1u);
  EXPECT_EQ(f.title(), "old");
  // A failed action is not reported to the embedder, which would otherwise fetch a title or
  // directory that was not stored.
  EXPECT_TRUE(f.rec.events.empty());
  // The next actions run normally and the flag stays.
  print(f, "ok");
  f.osc("2;new");
  EXPECT_EQ(f.title(), "new");
  EXPECT_EQ(activeRow(*f.term, 0), "ok");
  EXPECT_TRUE(f.h.failed);
  check(*f.term);
}

// The generator names each test after its case, such as FlagLogAndStreamGoesOn/pwd, where
// GoogleTest would otherwise use the case's index.
INSTANTIATE_TEST_SUITE_P(StreamHandler, FailureRule, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every allocation failing while a mixed stream of actions runs: nothing crashes, the screen
// stays consistent, and whatever failed was flagged.
TEST(FailureRule, EveryAllocationFailing) {
  // Each round starts with a new terminal and lets the failures begin one allocation later, so the
  // actions are interrupted at different points. A late start may come after the last allocation
  // the stream makes, which is why the rounds do not assert that something failed.
  for (size_t at = 0; at < 40; at++) {
    lib::FailingAllocator fa;
    HandlerFixture f(fa.allocator(), 10, 4);
    ASSERT_NE(f.term.term, nullptr);
    fa.failAt(at, true);
    f.vt<T::set_attribute>(sgr(sgr::AttributeTag::fg_8, 3));
    print(f, "abcdefghijklmnop");
    f.osc("8;id=x;https://e.x");
    print(f, "link");
    f.vt<T::end_hyperlink>();
    f.osc("2;" + std::string(200, 'x'));
    // When nothing fails, 16 + 4 + 30 = 50 characters need five rows of ten on a screen of four,
    // so the repeat has to wrap and scroll too.
    f.vt<T::print_repeat>(30);
    f.vt<T::scroll_up>(2);
    f.vt<T::decaln>();
    f.osc("133;C;cmdline=ls");
    fa.neverFail();
    check(*f.term);
  }
}

// The low byte of n goes into the first component and the next byte into the second, while the
// third stays 7. For example n = 300 gives {44, 1, 7}. Numbers below 65536 therefore give distinct
// colours; above that they repeat.
SgrAttribute directColour(uint32_t n, bool bg) {
  SgrAttribute a;
  a.tag = bg ? sgr::AttributeTag::direct_color_bg : sgr::AttributeTag::direct_color_fg;
  a.rgb = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 7};
  return a;
}

// Prints cells of distinct direct colours until the cursor page's style set is full, each cell
// keeping its style living; returns the next unused colour number.
uint32_t fillStyleSet(HandlerFixture& f) {
  Screen& s = f.term->screen();
  // Counting from 1, odd numbers set the foreground and even ones the background, so each step
  // changes one colour and makes a pair not used before: (1, none), (1, 2), (3, 2), (3, 4) and so
  // on.
  uint32_t n = 1;
  // The page is asked for again on each pass and not kept in a variable, because printing may
  // scroll and move the cursor to another page. Without the printed cell, a style would lose its
  // last user as soon as the pen moved on, and its id could be used again.
  for (; s.cursorPage().styles.next_id < s.cursorPage().styles.layout.cap; n++) {
    f.vt<T::set_attribute>(directColour(n, n % 2 == 0));
    print(f, "x");
  }
  // Colour n has not been set yet, so a pen that takes it needs a style the full set does not
  // hold.
  return n;
}

// A direct colour the page cannot intern (the style set is full and growing it fails) leaves
// the pen as it was, still interned, and flags the failure.
TEST(FailureRule, DirectColourThatCannotBeInternedKeepsThePen) {
  lib::FailingAllocator fa;
  HandlerFixture f(fa.allocator(), 20, 5);
  ASSERT_NE(f.term.term, nullptr);
  Screen& s = f.term->screen();
  const auto colour = directColour;
  const uint32_t n = fillStyleSet(f);
  // A copy, not a reference: the cursor's style is what the action below changes and has to
  // restore.
  const style::Style pen = s.cursor.style;
  const style::Id pen_id = s.cursor.style_id;
  // With the default id the last lookup by id would show nothing, since the default style does not
  // come from the page's set.
  ASSERT_NE(pen_id, style::default_id);
  lib::LogCapture logs;
  fa.failAt(0, true);
  f.vt<T::set_attribute>(colour(n, true));
  fa.neverFail();
  ASSERT_TRUE(f.h.failed);
  EXPECT_EQ(logs.messages().back(),
            "error handling VT action action=.set_attribute err=OutOfMemory");
  EXPECT_TRUE(s.cursor.style.eql(pen));
  EXPECT_EQ(s.cursor.style_id, pen_id);
  // Looks the style up through the page's set as well as in the cursor: the id must not have been
  // released while the failed change was undone, or cells printed next would carry a dead id.
  EXPECT_TRUE(s.cursorPage().styles.get(s.cursorPage().base(), pen_id).eql(pen));
  check(*f.term);
}

// Colours set while the pen is held are interned at release as one update: when that fails, the
// pen is back at its style before the hold, still interned, and the failure is flagged once.
TEST(FailureRule, HeldPenThatCannotBeInternedGoesBackToItsStyleBeforeTheHold) {
  lib::FailingAllocator fa;
  HandlerFixture f(fa.allocator(), 20, 5);
  ASSERT_NE(f.term.term, nullptr);
  Screen& s = f.term->screen();
  const uint32_t n = fillStyleSet(f);
  const style::Style pen = s.cursor.style;
  const style::Id pen_id = s.cursor.style_id;
  f.h.holdPen();
  f.vt<T::set_attribute>(directColour(n, false));
  // Two new colours in one hold need one intern. Taken separately they would fail twice and log
  // two lines, which the exact comparison of the log below would catch.
  f.vt<T::set_attribute>(directColour(n + 1, true));
  // Held: the pen's id still holds the style before the hold.
  EXPECT_EQ(s.cursor.style_id, pen_id);
  lib::LogCapture logs;
  fa.failAt(0, true);
  // The held colours are interned here and not when they were set, so this is the call that must
  // run while allocations fail.
  f.h.releasePen();
  fa.neverFail();
  ASSERT_TRUE(f.h.failed);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "error handling VT action action=.set_attribute err=OutOfMemory"});
  EXPECT_TRUE(s.cursor.style.eql(pen));
  EXPECT_TRUE(s.cursorPage().styles.get(s.cursorPage().base(), s.cursor.style_id).eql(pen));
  check(*f.term);
  // Releasing again, or any action after, changes nothing more.
  f.h.releasePen();
  print(f, "y");
  EXPECT_TRUE(s.cursor.style.eql(pen));
  check(*f.term);
}

// What a full style set and colour records leave, taken as a run (sgrPrintRun) or as the plain
// actions one by one: the same cells with the same style ids, pen, style references, capacity,
// failure flags and log lines.
struct ColourRecord {
  // Applied in this order before the text is printed; together they count as one change of the
  // pen.
  std::vector<SgrAttribute> colours;
  // ASCII only, since the plain way turns each byte into one code point. The bytes are not copied
  // into the run, so the view must stay valid while the run is taken; string literals do.
  std::string_view text;
};
struct ColourOutcome {
  // The raw bits of the cells, so two outcomes are equal only if the style ids match, not just the
  // characters.
  std::vector<uint64_t> cells;
  style::Id pen_id;
  style::Style pen;
  // The number of styles the cursor's page still holds, which would differ if one way leaked a
  // reference or dropped one too many.
  uint64_t living;
  uint64_t style_capacity;
  bool failed;
  std::vector<std::string> logs;
};
// The set is filled (fillStyleSet), then the records (made from the pen and the next unused
// colour number) are taken while every allocation fails. At 20 columns filling the set scrolled
// and the pen's background filled the new row, so the records land on coloured blanks; at 80
// they land on plain blanks, which a run prints without the short print's checks.
constexpr uint16_t kColourRecordWidths[] = {20, 80};
// A template because the record makers are lambdas. The maker is called after the set has been
// filled, since its records depend on the pen and the colour number that filling leaves.
template <class MakeRecords>
ColourOutcome takeColourRecords(bool as_run, MakeRecords make, uint16_t cols) {
  lib::FailingAllocator fa;
  HandlerFixture f(fa.allocator(), cols, 5);
  Screen& s = f.term->screen();
  const uint32_t n = fillStyleSet(f);
  const std::vector<ColourRecord> records = make(s.cursor.style, n);
  lib::LogCapture logs;
  fa.failAt(0, true);
  if (as_run) {
    std::vector<Handler::SgrPrintText> run;
    for (const ColourRecord& r : records) {
      Handler::SgrPrintText e;
      e.clear();
      // EXPECT and not ASSERT: a fatal assertion returns without a value and so does not compile
      // in a function that returns an outcome.
      for (const SgrAttribute& a : r.colours) EXPECT_TRUE(e.add(a));
      e.text = reinterpret_cast<const uint8_t*>(r.text.data());
      // The length is a single byte, so a record's text may be at most 255 bytes long; a longer
      // one would be cut short by the cast.
      e.len = static_cast<uint8_t>(r.text.size());
      run.push_back(e);
    }
    f.h.sgrPrintRun(run);
  } else {
    for (const ColourRecord& r : records) {
      // The hold makes the record's attributes one change, as they are in a run. Without it a
      // record with two new colours would try to intern twice, and its log lines would not match
      // those of the run. releasePen is not called here, so the actions themselves have to bring
      // the intern about.
      f.h.holdPen();
      for (const SgrAttribute& a : r.colours) f.vt<T::set_attribute>(a);
      const std::vector<uint32_t> cps(r.text.begin(), r.text.end());
      f.vt<T::print_slice>(std::span<const uint32_t>(cps));
    }
  }
  // Allocation is restored before the outcome is gathered, because copying the cells and log lines
  // and checking the screen should not depend on the failing allocator.
  fa.neverFail();
  // The values are given by position, so they must follow the member order of ColourOutcome. The
  // cells start empty and are filled row by row below.
  ColourOutcome o{{},
                  s.cursor.style_id,
                  s.cursor.style,
                  s.cursorPage().styles.count(),
                  s.cursorPage().styles.layout.cap,
                  f.h.failed,
                  logs.messages()};
  for (uint16_t y = 0; y < 5; y++) {
    for (uint16_t x = 0; x < cols; x++) o.cells.push_back(cellAt(*f.term, x, y).bits);
  }
  check(*f.term);
  return o;
}

// Nonfatal checks, so one failing comparison still shows the other differences between the two
// ways.
void expectSameColourOutcome(const ColourOutcome& run, const ColourOutcome& plain) {
  EXPECT_EQ(run.cells, plain.cells);
  EXPECT_EQ(run.pen_id, plain.pen_id);
  EXPECT_TRUE(run.pen.eql(plain.pen));
  EXPECT_EQ(run.living, plain.living);
  EXPECT_EQ(run.style_capacity, plain.style_capacity);
  EXPECT_EQ(run.failed, plain.failed);
  EXPECT_EQ(run.logs, plain.logs);
}

// The records taken both ways at each width; the plain actions fail and log at least
// `min_logs` lines (exactly, when `exact`).
template <class MakeRecords>
void expectRunLeavesWhatTheActionsLeave(MakeRecords make, size_t min_logs, bool exact) {
  for (const uint16_t cols : kColourRecordWidths) {
    SCOPED_TRACE(cols);
    const ColourOutcome run = takeColourRecords(true, make, cols);
    const ColourOutcome plain = takeColourRecords(false, make, cols);
    // If nothing failed, equal outcomes would say nothing about failures, so this must hold before
    // the two are compared.
    ASSERT_TRUE(plain.failed);
    if (exact) {
      ASSERT_EQ(plain.logs.size(), min_logs);
    } else {
      ASSERT_GE(plain.logs.size(), min_logs);
    }
    expectSameColourOutcome(run, plain);
  }
}

// New styles that cannot be interned, growing the set failing every time: the run goes on after
// each failure; records whose style is the pen's again need no new one.
TEST(FailureRule, ColourRunThatCannotBeInternedLeavesWhatTheActionsLeave) {
  const auto make = [](const style::Style& before, uint32_t n) {
    // The pen's own colour again (no change), new colours, a colour that failed again (the pen
    // went back, so it is a change again), and the old pen's colours back.
    SgrAttribute old_fg, old_bg;
    old_fg.tag = sgr::AttributeTag::direct_color_fg;
    // Reading the foreground as a direct colour is valid because fillStyleSet gives the pen one in
    // its very first step, and later steps replace it only with other direct colours.
    old_fg.rgb = before.fg_color.rgbValue();
    old_bg.tag = sgr::AttributeTag::bg_256;
    old_bg.index = 3;
    return std::vector<ColourRecord>{
        {{old_fg}, "ab"},
        {{directColour(n, false)}, "c"},
        {{directColour(n, false)}, "c"},
        {{directColour(n + 1, true), directColour(n + 2, false)}, "def"},
        {{old_fg}, "g"},
        {{old_bg}, "hi"},
        {{directColour(n + 3, false), old_bg}, "j"},
    };
  };
  // Two is a floor and not the exact number of failures. The run's log lines are still compared
  // one for one with those of the plain actions.
  expectRunLeavesWhatTheActionsLeave(make, 2, false);
}

// After a failed intern the pen is back at its old style, no longer the one the records so far
// give: the next record's pen, a style the set holds, is found under its own hash (looked for
// elsewhere, it would need a new item, and fail again).
TEST(FailureRule, ColourRunAfterAFailedInternFindsTheRestoredPensStyle) {
  const auto make = [](const style::Style&, uint32_t n) {
    // fillStyleSet's last colour k changed the pen from the style it made with k - 1, which
    // differs only in that colour (k - 2): the first record changes the other colour and fails,
    // the second sets k - 2 back.
    const uint32_t k = n - 1;
    const bool k_bg = k % 2 == 0;
    return std::vector<ColourRecord>{
        {{directColour(n, !k_bg)}, "a"},
        {{directColour(k - 2, k_bg)}, "b"},
    };
  };
  // Exactly one line: the first record fails and the second must not. A lookup under the hash of
  // the rejected pen would miss the existing style and add a second failure.
  expectRunLeavesWhatTheActionsLeave(make, 1, true);
}

// ---------------------------------------------------------------------------------------------
// Semantic prompts

struct PromptCase {
  // The text between the OSC introducer and its terminator. Backslashes are doubled for C++, so
  // "\\n" in the table reaches the parser as a backslash and an n.
  const char* body;
  std::optional<SemanticPromptEvent::Kind> kind;  // none: no event
  // Taken from the k option: 1 for r, 2 for c, 3 for s. It is 0 when the option is absent or its
  // value is not one of these single letters.
  uint32_t prompt_kind;
  // None when the event carries no code or the code is not a number that fits 32 signed bits.
  std::optional<int32_t> exit_code;
  std::string text;  // command "|" error
};

// A command line that cannot be decoded arrives as an empty string, but the event is still sent:
// an unknown escape, an unclosed quote, a trailing backslash or a broken percent sequence loses
// the text and not the command start. Exit codes are not clamped either: 2147483647 is passed on,
// while 2147483648, one more, gives no code.
const PromptCase kPromptCases[] = {
    {"133;L", std::nullopt, 0, std::nullopt, ""},
    {"133;A", SemanticPromptEvent::Kind::prompt_start, 0, std::nullopt, "|"},
    {"133;A;k=s", SemanticPromptEvent::Kind::prompt_start, 3, std::nullopt, "|"},
    {"133;P;k=r", SemanticPromptEvent::Kind::prompt_start, 1, std::nullopt, "|"},
    {"133;N;k=c", SemanticPromptEvent::Kind::prompt_start, 2, std::nullopt, "|"},
    {"133;A;k=x", SemanticPromptEvent::Kind::prompt_start, 0, std::nullopt, "|"},
    {"133;A;k=sr", SemanticPromptEvent::Kind::prompt_start, 0, std::nullopt, "|"},
    {"133;B", SemanticPromptEvent::Kind::input_start, 0, std::nullopt, "|"},
    {"133;I", SemanticPromptEvent::Kind::input_start, 0, std::nullopt, "|"},
    {"133;C", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline=$'ls\\nx'", SemanticPromptEvent::Kind::command_start, 0, std::nullopt,
     "ls\nx|"},
    {"133;C;cmdline='a\\qb'", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline='it\\'s'", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "it's|"},
    {"133;C;cmdline=$'", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline='open", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline=a\\ b\\e\\t", SemanticPromptEvent::Kind::command_start, 0, std::nullopt,
     "a b\x1b\t|"},
    {"133;C;cmdline=trail\\", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline_url=ls%20-l", SemanticPromptEvent::Kind::command_start, 0, std::nullopt,
     "ls -l|"},
    {"133;C;cmdline_url=%2f%2F", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "//|"},
    {"133;C;cmdline_url=bad%2", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline_url=bad%zz", SemanticPromptEvent::Kind::command_start, 0, std::nullopt, "|"},
    {"133;C;cmdline_url=x;cmdline=y", SemanticPromptEvent::Kind::command_start, 0, std::nullopt,
     "y|"},
    {"133;D;-2", SemanticPromptEvent::Kind::command_end, 0, -2, "|"},
    {"133;D;abc", SemanticPromptEvent::Kind::command_end, 0, std::nullopt, "|"},
    {"133;D;0;err=timeout", SemanticPromptEvent::Kind::command_end, 0, 0, "|timeout"},
    {"133;D;+7", SemanticPromptEvent::Kind::command_end, 0, 7, "|"},
    {"133;D;-", SemanticPromptEvent::Kind::command_end, 0, std::nullopt, "|"},
    {"133;D;2147483647", SemanticPromptEvent::Kind::command_end, 0, 2147483647, "|"},
    {"133;D;-2147483648", SemanticPromptEvent::Kind::command_end, 0, INT32_MIN, "|"},
    {"133;D;2147483648", SemanticPromptEvent::Kind::command_end, 0, std::nullopt, "|"},
    {"133;D", SemanticPromptEvent::Kind::command_end, 0, std::nullopt, "|"},
};

class SemanticPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(SemanticPrompt, Event) {
  const PromptCase& c = GetParam();
  HandlerFixture f;
  f.osc(c.body);
  // The body is accepted without an event, so there is nothing further to compare and prompts[0]
  // must not be read.
  if (!c.kind) {
    EXPECT_TRUE(f.rec.prompts.empty());
    return;
  }
  ASSERT_EQ(f.rec.prompts.size(), 1u);
  const SemanticPromptEvent& ev = f.rec.prompts[0];
  EXPECT_EQ(ev.kind, *c.kind);
  EXPECT_EQ(ev.prompt_kind, c.prompt_kind);
  EXPECT_EQ(ev.exit_code, c.exit_code);
  EXPECT_EQ(f.rec.prompt_texts[0], c.text);
  // Malformed options are ordinary input and do not count as a failed action.
  EXPECT_FALSE(f.h.failed);
}

// No name generator here: the bodies contain semicolons and quotes, which GoogleTest does not
// accept in names, so the tests are numbered.
INSTANTIATE_TEST_SUITE_P(StreamHandler, SemanticPrompt, ::testing::ValuesIn(kPromptCases));

TEST(SemanticPrompt, CommandLineWithoutMemoryIsEmpty) {
  lib::FailingAllocator fa;
  HandlerFixture f(fa.allocator(), 20, 5);
  lib::LogCapture logs;
  // Counted after the terminal is built, so the equality at the end shows that handling the
  // command left no block behind.
  const size_t before = fa.liveBlocks();
  fa.failAt(0, true);
  f.osc("133;C;cmdline=ls");
  fa.neverFail();
  // Unlike a title that cannot be stored, the event is still delivered and only the command text
  // is missing, so the embedder does not miss the start of a command.
  ASSERT_EQ(f.rec.prompts.size(), 1u);
  EXPECT_EQ(f.rec.prompt_texts[0], "|");
  EXPECT_EQ(logs.messages().back(),
            "error allocating semantic prompt command line err=OutOfMemory");
  EXPECT_EQ(fa.liveBlocks(), before);
}

// ---------------------------------------------------------------------------------------------
// Effects

TEST(Effects, OscAndControlEventsReachTheirSlots) {
  HandlerFixture f;
  f.vt<T::bell>();
  f.osc("9;hello");
  f.osc("777;notify;Title;Body");
  // OSC 9 carries both notifications and progress: a body that starts with "4;" is taken as
  // progress and does not show up as a notification with that text. Without a percentage, as in
  // the next call, the value is reported as none.
  f.osc("9;4;1;50");
  f.osc("9;4;3");
  f.osc("7501;state=working:progress=10");
  // Rows come first, then columns, as in the recorded "30x100".
  f.vt<T::resize_window>({30, 100});
  EXPECT_EQ(f.rec.events,
            (std::vector<std::string>{"bell", "notify |hello", "notify Title|Body", "progress 1 50",
                                      "progress 3 none", "status 1 state=working:progress=10",
                                      "resize 30x100"}));
}

TEST(Effects, EmptySlotsAreSkipped) {
  HandlerFixture f;
  // Replaces the recorder's slots with empty ones. The actions below would each call one, so an
  // unchecked call through an empty slot would show up here.
  f.h.effects = Effects{};
  f.vt<T::bell>();
  f.osc("9;hello");
  f.osc("133;D;1");
  f.vt<T::full_reset>();
  f.vt<T::set_mode>(Mode::synchronized_output);
  EXPECT_TRUE(f.rec.events.empty());
  EXPECT_FALSE(f.h.failed);
}

TEST(Effects, FullResetOrder) {
  HandlerFixture f;
  f.vt<T::set_mode>(Mode::synchronized_output);
  f.vt<T::full_reset>();
  // The first reset turned synchronized output off and released the hold, so the second has none
  // to release. Progress, status and the reset itself are reported both times, whether or not
  // anything was set.
  f.vt<T::full_reset>();
  EXPECT_EQ(f.rec.events,
            (std::vector<std::string>{"hold on", "hold off", "progress 0 none", "status 5 ",
                                      "reset", "progress 0 none", "status 5 ", "reset"}));
}

TEST(Effects, MouseShapeAndHyperlinks) {
  HandlerFixture f;
  f.vt<T::mouse_shape>(mouse::Shape::pointer);
  EXPECT_EQ(f.term->mouse_shape, mouse::Shape::pointer);
  f.osc("8;id=a;https://a.example");
  print(f, "ab");
  // An empty URI ends the link: the cells already printed keep it, and the c printed next has
  // none.
  f.osc("8;;");
  print(f, "c");
  EXPECT_TRUE(cellAt(*f.term, 0, 0).hyperlink());
  EXPECT_TRUE(cellAt(*f.term, 1, 0).hyperlink());
  EXPECT_FALSE(cellAt(*f.term, 2, 0).hyperlink());
  check(*f.term);
}

// ---------------------------------------------------------------------------------------------
// Modes

TEST(Modes, Column132NeedsMode40) {
  HandlerFixture f;
  // Without mode 40 the request is dropped entirely: not only the width but also the mode bit
  // stays as it was.
  f.vt<T::set_mode>(Mode::column_132);
  EXPECT_EQ(f.term->cols, 80);
  EXPECT_FALSE(f.term->modes.get(Mode::column_132));
  // Something on the screen, so that the empty text after the switch shows that the switch cleared
  // it.
  print(f, "x");
  f.vt<T::set_mode>(Mode::enable_mode_3);
  f.vt<T::set_mode>(Mode::column_132);
  if (f.h.failed) {
    // A refused resize keeps the bit as written and skips the rest of the effect.
    EXPECT_TRUE(f.term->modes.get(Mode::column_132));
    EXPECT_EQ(activeText(*f.term), "x");
    GTEST_SKIP() << "the page list refuses resizes";
  }
  EXPECT_EQ(f.term->cols, 132);
  EXPECT_EQ(activeText(*f.term), "");
  EXPECT_EQ(f.term->screen().cursor.x, 0);
  f.vt<T::reset_mode>(Mode::column_132);
  EXPECT_EQ(f.term->cols, 80);
  EXPECT_EQ(f.term->rows, 24);
  check(*f.term);
}

TEST(Modes, MouseTrackingAndFormat) {
  HandlerFixture f;
  using ME = Terminal::MouseEvent;
  using MF = Terminal::MouseFormat;
  f.vt<T::set_mode>(Mode::mouse_event_any);
  EXPECT_EQ(f.term->mouseEvent(), ME::any);
  // The tracking modes share one setting. Resetting any of them turns tracking off, even when, as
  // here, the mode that was on is a different one.
  f.vt<T::reset_mode>(Mode::mouse_event_normal);
  EXPECT_EQ(f.term->mouseEvent(), ME::none);
  f.vt<T::set_mode>(Mode::mouse_event_x10);
  EXPECT_EQ(f.term->mouseEvent(), ME::x10);
  f.vt<T::set_mode>(Mode::mouse_format_sgr);
  EXPECT_EQ(f.term->mouseFormat(), MF::sgr);
  // The same holds for the formats: resetting urxvt while SGR is active falls back to x10.
  f.vt<T::reset_mode>(Mode::mouse_format_urxvt);
  EXPECT_EQ(f.term->mouseFormat(), MF::x10);
  f.vt<T::set_mode>(Mode::mouse_format_sgr_pixels);
  EXPECT_EQ(f.term->mouseFormat(), MF::sgr_pixels);
  f.vt<T::mouse_shift_capture>(true);
  EXPECT_EQ(f.term->mouseShiftCapture(), Terminal::MouseShiftCapture::true_);
  f.vt<T::mouse_shift_capture>(false);
  EXPECT_EQ(f.term->mouseShiftCapture(), Terminal::MouseShiftCapture::false_);
  f.vt<T::modify_key_format>(true);
  EXPECT_NE(f.term->flags & Terminal::kModifyOtherKeys2, 0u);
  f.vt<T::modify_key_format>(false);
  EXPECT_EQ(f.term->flags & Terminal::kModifyOtherKeys2, 0u);
}

TEST(Modes, SynchronizedOutputHoldsOnlyOnChange) {
  HandlerFixture f;
  f.vt<T::set_mode>(Mode::synchronized_output);
  f.vt<T::set_mode>(Mode::synchronized_output);
  f.vt<T::save_mode>(Mode::synchronized_output);
  f.vt<T::restore_mode>(Mode::synchronized_output);
  f.vt<T::reset_mode>(Mode::synchronized_output);
  // Saved as on, off at this point, so the restore is a real change and starts a new hold. The
  // earlier restore found the mode already on and reported nothing; it also did not use up the
  // saved value.
  f.vt<T::restore_mode>(Mode::synchronized_output);
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"hold on", "hold off", "hold on"}));
}

// A column switch resizes the terminal, which ends synchronized output: the hold is released,
// whether the switch is set directly or restored.
TEST(Modes, AColumnSwitchReleasesTheHold) {
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored);
    HandlerFixture f;
    f.vt<T::set_mode>(Mode::enable_mode_3);
    if (restored) {
      f.vt<T::set_mode>(Mode::column_132);
      f.vt<T::save_mode>(Mode::column_132);
      // Back to 80 columns, so that restoring the saved bit really switches the width.
      f.vt<T::reset_mode>(Mode::column_132);
    }
    // Set after the preparation above, whose own column switches would have ended the hold already
    // and added events.
    f.vt<T::set_mode>(Mode::synchronized_output);
    if (restored) {
      f.vt<T::restore_mode>(Mode::column_132);
    } else {
      f.vt<T::set_mode>(Mode::column_132);
    }
    EXPECT_EQ(f.term->cols, 132);
    EXPECT_FALSE(f.term->modes.get(Mode::synchronized_output));
    EXPECT_EQ(f.rec.events, (std::vector<std::string>{"hold on", "hold off"}));
  }
}

TEST(Modes, RestoreRunsTheSideEffectAgain) {
  HandlerFixture f;
  print(f, "main");
  f.vt<T::set_mode>(Mode::alt_screen_save_cursor_clear_enter);
  f.vt<T::save_mode>(Mode::alt_screen_save_cursor_clear_enter);
  f.vt<T::reset_mode>(Mode::alt_screen_save_cursor_clear_enter);
  EXPECT_TRUE(f.term->isPrimary());
  f.vt<T::restore_mode>(Mode::alt_screen_save_cursor_clear_enter);
  EXPECT_FALSE(f.term->isPrimary());
  // Empty because this is the cleared alternate screen; "main" is still on the primary one.
  EXPECT_EQ(activeText(*f.term), "");
  // Restoring origin mode homes the cursor even without a change.
  f.vt<T::cursor_pos>({5, 5});
  f.vt<T::save_mode>(Mode::origin);
  // Origin mode was off when saved and is still off, so the homing to 0, 0 comes from running the
  // mode's effect and not from a changed bit.
  f.vt<T::restore_mode>(Mode::origin);
  EXPECT_EQ(f.term->screen().cursor.x, 0);
  EXPECT_EQ(f.term->screen().cursor.y, 0);
  check(*f.term);
}

TEST(Modes, ResettingDeclrmmResetsTheMargins) {
  HandlerFixture f;
  f.vt<T::left_and_right_margin>({5, 10});  // ignored without mode 69
  EXPECT_EQ(f.term->scrolling_region.right, 79);
  f.vt<T::set_mode>(Mode::enable_left_and_right_margin);
  // Parameters count from 1 and the stored region from 0, so 5 and 10 become 4 and 9.
  f.vt<T::left_and_right_margin>({5, 10});
  EXPECT_EQ(f.term->scrolling_region.left, 4);
  EXPECT_EQ(f.term->scrolling_region.right, 9);
  f.vt<T::reset_mode>(Mode::enable_left_and_right_margin);
  EXPECT_EQ(f.term->scrolling_region.left, 0);
  EXPECT_EQ(f.term->scrolling_region.right, 79);
}

// ---------------------------------------------------------------------------------------------
// The handler's own action algorithms

TEST(Actions, LinefeedWithNewLineMode) {
  HandlerFixture f;
  print(f, "abc");
  f.vt<T::linefeed>();
  EXPECT_EQ(f.term->screen().cursor.x, 3);
  f.vt<T::set_mode>(Mode::linefeed);
  // The mode adds a carriage return to the line feed: x goes from 3 to 0, and y is 2 after two
  // line feeds.
  f.vt<T::linefeed>();
  EXPECT_EQ(f.term->screen().cursor.x, 0);
  EXPECT_EQ(f.term->screen().cursor.y, 2);
}

TEST(Actions, CarriageReturnAndMargins) {
  HandlerFixture f;
  f.vt<T::set_mode>(Mode::enable_left_and_right_margin);
  f.vt<T::left_and_right_margin>({10, 20});
  f.vt<T::cursor_pos>({1, 15});
  f.vt<T::carriage_return>();
  // From column 15, inside the margins, the return stops at the left margin, column 10 or x = 9.
  // Further down the cursor starts at column 3, left of that margin, and goes to the edge of the
  // screen.
  EXPECT_EQ(f.term->screen().cursor.x, 9);
  f.vt<T::cursor_pos>({1, 3});
  f.vt<T::carriage_return>();
  EXPECT_EQ(f.term->screen().cursor.x, 0);
}

TEST(Actions, Tabs) {
  // At 20 columns the default stops are at x = 8 and x = 16.
  HandlerFixture f(20, 3);
  f.vt<T::horizontal_tab>(1);
  EXPECT_EQ(f.term->screen().cursor.x, 8);
  f.vt<T::horizontal_tab>(5);  // no stop before the right margin: stops there
  EXPECT_EQ(f.term->screen().cursor.x, 19);
  f.vt<T::horizontal_tab>(1);
  EXPECT_EQ(f.term->screen().cursor.x, 19);
  f.vt<T::horizontal_tab_back>(1);
  EXPECT_EQ(f.term->screen().cursor.x, 16);
  f.vt<T::tab_clear_all>();
  f.vt<T::horizontal_tab_back>(2);
  EXPECT_EQ(f.term->screen().cursor.x, 0);
  f.vt<T::cursor_pos>({1, 4});
  f.vt<T::tab_set>();
  f.vt<T::cursor_pos>({1, 1});
  f.vt<T::horizontal_tab>(1);
  EXPECT_EQ(f.term->screen().cursor.x, 3);
  f.vt<T::tab_clear_current>();
  f.vt<T::tab_reset>();
  f.vt<T::cursor_pos>({1, 1});
  // Two tabs from x = 0 reach 8 and then 16. Had the stop at x = 3 survived the reset, they would
  // end at 8.
  f.vt<T::horizontal_tab>(2);
  EXPECT_EQ(f.term->screen().cursor.x, 16);
}

TEST(Actions, MarginsRequireOrder) {
  HandlerFixture f;
  f.vt<T::cursor_pos>({3, 3});
  // The top must lie above the bottom. Otherwise the whole request is ignored, including the
  // homing of the cursor, which stays on row 3.
  f.vt<T::top_and_bottom_margin>({5, 5});
  EXPECT_EQ(f.term->scrolling_region.top, 0);
  EXPECT_EQ(f.term->scrolling_region.bottom, 23);
  EXPECT_EQ(f.term->screen().cursor.y, 2);
  // A bottom of 0 stands for the last row. The request is valid, so the cursor goes home.
  f.vt<T::top_and_bottom_margin>({2, 0});
  EXPECT_EQ(f.term->scrolling_region.top, 1);
  EXPECT_EQ(f.term->scrolling_region.bottom, 23);
  EXPECT_EQ(f.term->screen().cursor.y, 0);
}

TEST(Actions, AmbiguousCsiS) {
  HandlerFixture f;
  f.vt<T::cursor_pos>({4, 6});
  // Without left and right margin mode this sequence saves the cursor; with the mode on, as in the
  // second half, it resets the margins and homes the cursor.
  f.vt<T::left_and_right_margin_ambiguous>();
  ASSERT_TRUE(f.term->screen().saved_cursor.has_value());
  EXPECT_EQ(f.term->screen().saved_cursor->x, 5);
  f.vt<T::set_mode>(Mode::enable_left_and_right_margin);
  f.vt<T::left_and_right_margin>({5, 10});
  f.vt<T::cursor_pos>({4, 6});
  f.vt<T::left_and_right_margin_ambiguous>();
  EXPECT_EQ(f.term->scrolling_region.left, 0);
  EXPECT_EQ(f.term->scrolling_region.right, 79);
  EXPECT_EQ(f.term->screen().cursor.x, 0);
  EXPECT_EQ(f.term->screen().cursor.y, 0);
}

TEST(Actions, DeleteAndEraseCharacters) {
  struct Case {
    const char* name;
    std::function<void(HandlerFixture&)> run;
    std::string row;
  };
  const std::string wide = "\xe4\xb8\xad";  // 中, two columns
  const Case cases[] = {
      {"dch",
       [](HandlerFixture& f) {
         f.vt<T::cursor_pos>({1, 2});
         f.vt<T::delete_chars>(2);
       },
       "adefgh"},
      {"dch_outside_margins",
       [](HandlerFixture& f) {
         f.vt<T::set_mode>(Mode::enable_left_and_right_margin);
         f.vt<T::left_and_right_margin>({1, 4});
         f.vt<T::cursor_pos>({1, 6});
         f.vt<T::delete_chars>(1);
       },
       "abcdefgh"},
      {"dch_inside_margins_keeps_the_rest",
       [](HandlerFixture& f) {
         f.vt<T::set_mode>(Mode::enable_left_and_right_margin);
         // The blank shifted in appears at the right margin, not at the end of the row: "abcd"
         // becomes "acd " and "efgh" stays in its columns.
         f.vt<T::left_and_right_margin>({1, 4});
         f.vt<T::cursor_pos>({1, 2});
         f.vt<T::delete_chars>(1);
       },
       "acd efgh"},
      {"dch_zero", [](HandlerFixture& f) { f.vt<T::delete_chars>(0); }, "abcdefgh"},
      {"ech",
       [](HandlerFixture& f) {
         f.vt<T::cursor_pos>({1, 2});
         f.vt<T::erase_chars>(3);
       },
       "a   efgh"},
      {"ech_zero_counts_one",
       [](HandlerFixture& f) {
         // A count of 0 erases one cell here, while for delete_chars above 0 deletes nothing.
         f.vt<T::carriage_return>();
         f.vt<T::erase_chars>(0);
       },
       " bcdefgh"},
      {"ech_iso_protection",
       [](HandlerFixture& f) {
         f.vt<T::carriage_return>();
         f.vt<T::protected_mode_iso>();
         print(f, "ab");
         // Turning protection off stops marking new cells but leaves the marks on a and b. ECH
         // over five cells then spares those two and blanks c, d and e. The DEC case below takes
         // the same steps, yet there ECH ignores the marks.
         f.vt<T::protected_mode_off>();
         f.vt<T::carriage_return>();
         f.vt<T::erase_chars>(5);
       },
       "ab   fgh"},
      {"ech_dec_protection_erases",
       [](HandlerFixture& f) {
         f.vt<T::carriage_return>();
         f.vt<T::protected_mode_dec>();
         print(f, "ab");
         f.vt<T::protected_mode_off>();
         f.vt<T::carriage_return>();
         f.vt<T::erase_chars>(5);
       },
       "     fgh"},
  };
  for (const Case& c : cases) {
    HandlerFixture f(20, 3);
    print(f, "abcdefgh");
    c.run(f);
    EXPECT_EQ(activeRow(*f.term, 0), c.row) << c.name;
    check(*f.term);
  }
  // ECH whose last erased cell is a wide character takes its spacer too.
  HandlerFixture f(20, 3);
  // The row holds a in column 0, the wide character in 1 with its spacer in 2, and b in 3. Erasing
  // two cells from column 0 must clear column 2 as well, or a spacer would be left without its
  // character.
  print(f, "a" + wide + "b");
  f.vt<T::carriage_return>();
  f.vt<T::erase_chars>(2);
  EXPECT_EQ(activeRow(*f.term, 0), "   b");
  EXPECT_EQ(cellAt(*f.term, 2, 0).wide(), page::Wide::narrow);
  check(*f.term);
}

TEST(Actions, RepeatPrintsInChunks) {
  // 100 by 120 gives 12000 cells, enough for all 10001 characters, so none scrolls out of the rows
  // counted below.
  HandlerFixture f(100, 120);
  // Nothing has been printed yet, so there is no character to repeat.
  f.vt<T::print_repeat>(5);
  EXPECT_EQ(activeText(*f.term), "");
  print(f, "x");
  f.vt<T::print_repeat>(10000);
  size_t count = 0;
  for (uint16_t y = 0; y < 120; y++) {
    for (char c : activeRow(*f.term, y)) count += c == 'x';
  }
  EXPECT_EQ(count, 10001u);
  check(*f.term);
}

TEST(Actions, KittyKeyboardStack) {
  HandlerFixture f;
  auto& k = f.term->screen().keyboard_flags;
  // More pushes than the stack has entries: it wraps around and gives up the oldest entry, and a
  // push is not refused.
  for (uint8_t i = 1; i <= 9; i++) f.vt<T::kitty_keyboard_push>(i);
  EXPECT_EQ(k.stack[k.idx], 9);
  for (uint8_t e : k.stack) EXPECT_NE(e, 1);  // the first push was overwritten
  // The next steps change the top entry in place: 9 without bit 1 is 8, 8 or 3 is 11, and set
  // replaces it with 4.
  f.vt<T::kitty_keyboard_set_not>(1);
  EXPECT_EQ(k.stack[k.idx], 8);
  f.vt<T::kitty_keyboard_set_or>(3);
  EXPECT_EQ(k.stack[k.idx], 11);
  f.vt<T::kitty_keyboard_set>(4);
  EXPECT_EQ(k.stack[k.idx], 4);
  // Two entries below the top, which was pushed as 9, lies the one pushed as 7.
  f.vt<T::kitty_keyboard_pop>(2);
  EXPECT_EQ(k.stack[k.idx], 7);
  // Popping more than is left empties the stack: the index returns to 0 and the entries are
  // cleared, so no old flags can come back.
  f.vt<T::kitty_keyboard_pop>(8);
  EXPECT_EQ(k.idx, 0);
  for (uint8_t e : k.stack) EXPECT_EQ(e, 0);
}

TEST(Actions, DecalnKeepsPenColours) {
  HandlerFixture f(10, 3);
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::fg_8, 2));
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::bg_8, 4));
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::bold));
  f.vt<T::top_and_bottom_margin>({2, 3});
  f.vt<T::cursor_pos>({2, 2});
  f.vt<T::decaln>();
  EXPECT_EQ(activeText(*f.term), "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE");
  EXPECT_EQ(f.term->scrolling_region.top, 0);
  EXPECT_EQ(f.term->screen().cursor.x, 0);
  EXPECT_EQ(f.term->screen().cursor.y, 0);
  const style::Style& pen = f.term->screen().cursor.style;
  EXPECT_EQ(pen.fg_color.paletteIndex(), 2);
  EXPECT_EQ(pen.bg_color.paletteIndex(), 4);
  EXPECT_FALSE(pen.flags.bold());
  EXPECT_TRUE(cellAt(*f.term, 9, 2).hasStyling());
  check(*f.term);
}

// The active area may straddle two pages; every row must carry a style id of its own page.
TEST(Actions, DecalnAcrossPages) {
  HandlerFixture f(80, 24);
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::fg_8, 1));
  Screen& s = f.term->screen();
  auto straddles = [&] {
    auto top = s.page_list.pin(Point{PointTag::active, {0, 0}});
    auto bottom = s.page_list.pin(Point{PointTag::active, {0, 23}});
    return top->node != bottom->node;
  };
  // The cap keeps the loop finite if the pages are too large to be split across; the assertion
  // after it then fails instead of the test hanging.
  for (int i = 0; i < 2000 && !straddles(); i++) {
    print(f, "x");
    f.vt<T::linefeed>();
  }
  ASSERT_TRUE(straddles());
  // A colour set after the area came to straddle the pages. The pen's id belongs to the cursor's
  // page, so rows on the other page need the style interned there and cannot take the same number.
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::fg_8, 5));
  f.vt<T::decaln>();
  check(*f.term);
  EXPECT_EQ(activeRow(*f.term, 23), std::string(80, 'E'));
}

TEST(Actions, SetAttribute) {
  HandlerFixture f;
  Screen& s = f.term->screen();
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::bold));
  const style::Id id = s.cursor.style_id;
  EXPECT_NE(id, style::default_id);
  // An unknown attribute and a flag that is already set leave the pen's style as it was, so its id
  // must not change.
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::unknown));
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::bold));
  EXPECT_EQ(s.cursor.style_id, id);
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::faint));
  // One reset clears both weights, bold and faint.
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::reset_bold));
  EXPECT_FALSE(s.cursor.style.flags.bold());
  EXPECT_FALSE(s.cursor.style.flags.faint());
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::fg_256, 200));
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::unset));
  EXPECT_TRUE(s.cursor.style.isDefault());
  EXPECT_EQ(s.cursor.style_id, style::default_id);
  check(*f.term);
}

TEST(Actions, CursorStyleAndSoftReset) {
  HandlerFixture f;
  Terminal& t = *f.term;
  f.vt<T::cursor_style>(4);
  EXPECT_EQ(t.screen().cursor.visual_style, CursorStyle::underline);
  EXPECT_FALSE(t.modes.get(Mode::cursor_blinking));
  EXPECT_FALSE(t.cursor_style_is_default);
  // The defaults are set on the terminal directly, as style 0 below is to take both shape and
  // blinking from them.
  t.default_cursor_style = CursorStyle::bar;
  t.default_cursor_blink = false;
  f.vt<T::cursor_style>(0);
  EXPECT_EQ(t.screen().cursor.visual_style, CursorStyle::bar);
  EXPECT_FALSE(t.modes.get(Mode::cursor_blinking));
  EXPECT_TRUE(t.cursor_style_is_default);

  // Moves the cursor style away from the default bar, so that finding bar again at the end shows
  // the soft reset at work.
  f.vt<T::cursor_style>(1);
  f.vt<T::set_mode>(Mode::insert);
  // Set so that the test can show a mode that soft reset leaves alone, in contrast to insert mode.
  f.vt<T::set_mode>(Mode::bracketed_paste);
  f.vt<T::top_and_bottom_margin>({3, 10});
  f.vt<T::set_attribute>(sgr(sgr::AttributeTag::bold));
  f.vt<T::protected_mode_iso>();
  f.vt<T::save_cursor>();
  f.vt<T::active_status_display>(stream::StatusDisplay::status_line);
  f.vt<T::modify_key_format>(true);
  f.osc("4;1;#000000");
  f.vt<T::configure_charset>({charsets::Slots::G0, charsets::Charset::dec_special});
  // Comes after the margins, which home the cursor when set. Column 5 is x = 4, the value expected
  // to survive the reset.
  f.vt<T::cursor_pos>({5, 5});
  f.vt<T::soft_reset>();
  EXPECT_FALSE(t.modes.get(Mode::insert));
  EXPECT_TRUE(t.modes.get(Mode::bracketed_paste));
  EXPECT_EQ(t.scrolling_region.top, 0);
  EXPECT_EQ(t.scrolling_region.bottom, 23);
  EXPECT_TRUE(t.screen().cursor.style.isDefault());
  EXPECT_FALSE(t.screen().cursor.protected_);
  EXPECT_EQ(t.screen().protection_mode, Screen::ProtectionMode::off);
  EXPECT_FALSE(t.screen().saved_cursor.has_value());
  EXPECT_EQ(t.screen().charset, charsets::CharsetState{});
  EXPECT_EQ(t.status_display, 0u);
  EXPECT_EQ(t.flags & Terminal::kModifyOtherKeys2, 0u);
  EXPECT_EQ(t.colors.palette.current[1], color::builtinPalette()[1]);
  EXPECT_NE(t.status_flags & Terminal::kStatusColorsChanged, 0u);
  EXPECT_EQ(t.screen().cursor.visual_style, CursorStyle::bar);
  EXPECT_EQ(t.screen().cursor.x, 4);  // the cursor stays
  check(t);
}

TEST(Actions, ChecksumExtensionGated) {
  HandlerFixture f;
  // Not allowed yet, so the request is ignored; the same request takes effect once the handler's
  // flag is on.
  f.vt<T::checksum_extension>(5);
  EXPECT_EQ(f.term->checksumExtensions(), 0);
  f.h.checksum_reports_allowed = true;
  f.vt<T::checksum_extension>(5);
  EXPECT_EQ(f.term->checksumExtensions(), 5);
}

TEST(Actions, ReverseIndexScrollsAtTheTop) {
  HandlerFixture f(10, 3);
  print(f, "a");
  f.vt<T::cursor_pos>({1, 1});
  f.vt<T::reverse_index>();
  EXPECT_EQ(activeText(*f.term), "\na");
  f.vt<T::cursor_pos>({3, 1});
  // Row 3 is not the top of the region, so the cursor just moves up one row and nothing scrolls.
  f.vt<T::reverse_index>();
  EXPECT_EQ(f.term->screen().cursor.y, 1);
}

TEST(Actions, CursorMotionInsideMargins) {
  HandlerFixture f;
  f.vt<T::top_and_bottom_margin>({5, 10});
  f.vt<T::cursor_pos>({7, 1});
  // From row 7, inside the region, the move stops at the bottom margin, row 10 or y = 9. From row
  // 12, below the region, the margin no longer counts and the last row of the screen is the limit.
  f.vt<T::cursor_down>(50);
  EXPECT_EQ(f.term->screen().cursor.y, 9);
  f.vt<T::cursor_pos>({12, 1});
  f.vt<T::cursor_down>(50);
  EXPECT_EQ(f.term->screen().cursor.y, 23);
  f.vt<T::cursor_right>(500);
  EXPECT_EQ(f.term->screen().cursor.x, 79);
  f.vt<T::set_mode>(Mode::origin);
  // With origin mode on, rows count from the top margin: setting it homed the cursor to row 5, y =
  // 4, and cursor_row(1) at the end returns there.
  f.vt<T::cursor_col>(3);
  EXPECT_EQ(f.term->screen().cursor.y, 4);
  EXPECT_EQ(f.term->screen().cursor.x, 2);
  f.vt<T::cursor_row_relative>(2);
  EXPECT_EQ(f.term->screen().cursor.y, 6);
  f.vt<T::cursor_col_relative>(3);
  EXPECT_EQ(f.term->screen().cursor.x, 5);
  f.vt<T::cursor_row>(1);
  EXPECT_EQ(f.term->screen().cursor.y, 4);
}

// Line ends the handler's way (line feed, carriage return, text through print_slice with its
// soft wraps) against the general way (Terminal::indexGeneral, the carriage return's margin rule
// through cursorHorizontalAbsolute, text one code point at a time), over random text, margins,
// pens with and without a background, semantic prompts, modes, the alternate screen and
// scrollback that fills its pages and is pruned: the same stored rows (flags and dirty marks
// included), cursor, pins, generation and image dirty count after every step.
struct LineEndCase {
  const char* name;
  uint16_t cols;
  uint16_t rows;
  // Steps in each of the six rounds, not in all.
  int steps;
  // How many steps lie between full comparisons of the stored rows, which grow costly as
  // scrollback builds up. The smaller checks run after every step.
  int check_every;
};
void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LineEnds, ShortcutsMatchTheGeneralWay) {
  const LineEndCase& c = GetParam();
  // Seeded from the size alone, for example 7 * 131 + 3 = 920, so a failing step comes up again on
  // the next run.
  std::mt19937 rng(c.cols * 131 + c.rows);
  for (int round = 0; round < 6; round++) {
    TerminalOptions opts;
    // Every other round with a small scrollback, pruned by bytes or by rows.
    if (round % 2 == 1) opts.max_scrollback_bytes = 2 * page::std_size;
    // Of the six rounds, this is true for round 3, which then has both limits; rounds 1 and 5 have
    // the byte limit alone.
    if (round % 4 == 3) opts.max_scrollback_rows = 40;
    terminal::testing::TestTerminal ta(c.cols, c.rows, opts), tb(c.cols, c.rows, opts);
    Handler a(ta.term), b(tb.term);
    // For operations with no shortcut under test: both handlers get the same one, so their states
    // stay comparable.
    const auto both = [&](const auto& op) {
      op(a);
      op(b);
    };
    // The margin rule spelled out: go to the left margin in origin mode or when the cursor is at
    // or right of it, else to column 0. The pending wrap is dropped as well; left set, the next
    // character would wrap to a new line.
    const auto carriageReturnGeneral = [&] {
      Screen& s = tb.screen();
      const uint16_t left = tb->scrolling_region.left;
      s.cursor.pending_wrap = false;
      s.cursorHorizontalAbsolute(tb->modes.get(Mode::origin) || s.cursor.x >= left ? left : 0);
    };
    for (int step = 0; step < c.steps; step++) {
      // Out of 20 draws, six print text, six feed a line and three return the carriage; the
      // remaining five change the pen, the margins, the cursor position, the prompt state or a
      // mode. Values are drawn once per step, outside the handlers, so both sides see the same
      // input.
      const unsigned op = rng() % 20;
      const unsigned pick = static_cast<unsigned>(rng());
      if (op < 6) {
        // At 7 columns this is 1 to 16 characters, enough to cross two soft wraps in a single
        // slice.
        std::vector<uint32_t> cps(1 + rng() % (2 * c.cols + 2));
        for (uint32_t& cp : cps) {
          // One in 16 is a wide character and one in 16 a narrow one outside ASCII, so slices
          // break off the plain letters at random places.
          const unsigned k = rng() % 16;
          cp = k == 0 ? 0x4E00 + rng() % 100 : k == 1 ? 0xE9 : 'a' + rng() % 26;
        }
        a.vt<T::print_slice>(cps);
        for (uint32_t cp : cps) b.vt<T::print>(cp);
      } else if (op < 12) {
        a.vt<T::linefeed>({});
        ASSERT_TRUE(tb->indexGeneral());
        if (tb->modes.get(Mode::linefeed)) carriageReturnGeneral();
      } else if (op < 15) {
        a.vt<T::carriage_return>({});
        carriageReturnGeneral();
      } else if (op == 15) {
        both([&](Handler& h) {
          Screen& s = h.terminal->screen();
          // The style is written straight into the cursor, so manualStyleUpdate must follow: until
          // then the pen's id still names the old style. One pen in three has a background, which
          // matters for the blanks that scrolling brings in.
          s.cursor.style.bg_color =
              pick % 3 == 0 ? style::Color::palette(pick % 8) : style::Color{};
          s.cursor.style.flags.set_bold(pick % 2 == 0);
          ASSERT_TRUE(s.manualStyleUpdate());
        });
      } else if (op == 16) {
        // Margins: mostly reset, else a random region (the handler ignores a bad order).
        const uint16_t top = static_cast<uint16_t>(1 + pick % c.rows);
        const uint16_t bottom = static_cast<uint16_t>(1 + (pick >> 8) % c.rows);
        const uint16_t left = static_cast<uint16_t>(1 + (pick >> 16) % c.cols);
        const uint16_t right = static_cast<uint16_t>(1 + (pick >> 24) % c.cols);
        const bool reset = pick % 4 != 0;
        both([&](Handler& h) {
          // Must come first, since left and right margins are ignored while the mode is off.
          h.vt<T::set_mode>(Mode::enable_left_and_right_margin);
          // Zeros ask for the full screen, which three picks in four do.
          h.vt<T::top_and_bottom_margin>({reset ? uint16_t{0} : top, reset ? uint16_t{0} : bottom});
          h.vt<T::left_and_right_margin>({reset ? uint16_t{0} : left, reset ? uint16_t{0} : right});
        });
      } else if (op == 17) {
        const uint16_t row = static_cast<uint16_t>(1 + pick % c.rows);
        const uint16_t col = static_cast<uint16_t>(1 + (pick >> 8) % c.cols);
        both([&](Handler& h) { h.vt<T::cursor_pos>({row, col}); });
      } else if (op == 18) {
        static constexpr const char* kMarks[] = {"133;A", "133;B", "133;I", "133;C", "133;D;0"};
        const std::string_view body = kMarks[pick % std::size(kMarks)];
        for (Handler* h : {&a, &b}) {
          // One parser for each handler, with that terminal's allocator. The command is reached
          // through a pointer the parser returned, so it is used while the parser is still in
          // scope.
          osc::Parser parser(h->terminal->alloc);
          for (char ch : body) parser.next(static_cast<uint8_t>(ch));
          osc::OscCommand* cmd = parser.end(0x07);
          ASSERT_NE(cmd, nullptr);
          h->vt<T::semantic_prompt>(cmd->semantic_prompt);
        }
      } else if (pick % 8 != 0) {
        // Modes: new line mode, origin, wraparound, and rarely the alternate screen.
        static constexpr Mode kModes[] = {Mode::linefeed, Mode::origin, Mode::wraparound};
        const Mode m = kModes[pick % std::size(kModes)];
        // Wraparound is only ever set here, whatever was drawn; the other two modes are set in
        // about two draws of three.
        const bool set = (pick >> 8) % 3 != 0 || m == Mode::wraparound;
        both([&](Handler& h) {
          if (set) {
            h.vt<T::set_mode>(m);
          } else {
            h.vt<T::reset_mode>(m);
          }
        });
      } else {
        const bool enter = (pick >> 8) % 2 == 0;
        both([&](Handler& h) {
          if (enter) {
            h.vt<T::set_mode>(Mode::alt_screen_save_cursor_clear_enter);
          } else {
            h.vt<T::reset_mode>(Mode::alt_screen_save_cursor_clear_enter);
          }
        });
      }
      ASSERT_FALSE(a.failed);
      ASSERT_FALSE(b.failed);
      Screen& sa = ta.screen();
      Screen& sb = tb.screen();
      ASSERT_EQ(ta->isPrimary(), tb->isPrimary());
      ASSERT_EQ(sa.page_list.generation, sb.page_list.generation) << "step " << step;
      ASSERT_EQ(sa.image_storage.dirty, sb.image_storage.dirty) << "step " << step;
      ASSERT_EQ(sa.cursor.page_pin->garbage, sb.cursor.page_pin->garbage);
      ASSERT_EQ(sa.cursor.semantic_content, sb.cursor.semantic_content);
      ASSERT_EQ(sa.cursor.semantic_ends_at_newline, sb.cursor.semantic_ends_at_newline);
      // The last step is compared as well, so a round does not end on steps that went unchecked:
      // with 2500 steps and every 97th, the final regular check is at step 2425.
      if (step % c.check_every == 0 || step == c.steps - 1) {
        // A fatal failure inside the helper leaves only the helper; the wrapper ends the test too,
        // before later steps bury the first difference.
        ASSERT_NO_FATAL_FAILURE(terminal::testing::expectSameStoredRows(*ta, *tb))
            << "round " << round << " step " << step;
        ASSERT_NO_FATAL_FAILURE(check(*ta));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(*tb));
    // These handlers are made by hand and not by the fixture, so they are torn down here, while
    // the terminals they point to still exist.
    a.deinit();
    b.deinit();
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LineEnds,
                         ::testing::Values(LineEndCase{"narrow", 7, 3, 400, 1},
                                           LineEndCase{"cols30", 30, 5, 400, 1},
                                           // Pages of 231 rows: the last page fills up and, with
                                           // the smaller scrollback, pages are pruned and reused.
                                           LineEndCase{"cols215", 215, 4, 2500, 97}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// PtyWriter

TEST(PtyWriter, KeepsTheZeroByteAndCountsConsumed) {
  HandlerFixture f;
  // One of the 16 bytes is kept for the zero byte, which leaves 15 for text.
  std::array<uint8_t, 16> buf{};
  {
    PtyWriter w(f.h, buf);
    w.write(std::string(20, 'a'));  // 15 fit, the rest goes in a second write
    const std::string s1 = "xy", s2 = "z";
    const std::span<const uint8_t> slices[2] = {
        {reinterpret_cast<const uint8_t*>(s1.data()), s1.size()},
        {reinterpret_cast<const uint8_t*>(s2.data()), s2.size()}};
    // The last slice is written three times: "xy" and 3 times "z" make 5 bytes. The 5 letters
    // still buffered from the first write are sent before them and are not counted.
    EXPECT_EQ(w.drain(slices, 3), 5u);
  }
  EXPECT_EQ(f.rec.replies, (std::vector<std::string>{std::string(15, 'a'), "aaaaa", "xy", "zzz"}));
  f.h.effects.writePty = nullptr;
  PtyWriter w(f.h, buf);
  const std::span<const uint8_t> none[1] = {{buf.data(), 4}};
  // With no slot to write to, the bytes still count as consumed, 4 twice, so a caller that loops
  // until all is taken does not hang.
  EXPECT_EQ(w.drain(none, 2), 8u);
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal
