/*
 * Checks the engine through its public methods against the real terminal library: escape sequences
 * go in through feed(), and the tests look at frames, replies, encoded input, activity and errors.
 * Tables of cases drive the style, key, paste and damaged-record tests, and their names become
 * part of the test names. The checkpoint tests restore the snapshot of one engine into another,
 * then compare the two or go on feeding them.
 */
#include "TerminalCore/BrivantEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TerminalCore/TerminalCheckpoint.h"

namespace vesk {

// Makes failed cell comparisons readable. The stream goes back to decimal at the end, because
// std::hex would otherwise stick for whatever is printed next.
void PrintTo(const TerminalCell& c, std::ostream* os) {
  *os << "(" << c.column << "," << c.row << " '" << c.text << "' w" << c.width << std::hex << " fg "
      << c.foreground << " bg " << c.background << " flags " << c.flags << std::dec << ")";
}

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::string feed(BrivantEngine& e, std::string_view s) { return text(e.feed(bytes(s))); }

// The step of the TerminalError::engine that `f` throws; "" when it throws nothing.
std::string stepOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TerminalError& e) {
    return e.detail();
  }
  return "";
}

// Relies on the row-major order of the cells: column 0 of row 1 in a 10-column frame is index 10.
// at() throws for an index past the end, so a short frame fails the test rather than being read
// beyond its end.
const TerminalCell& cellAt(const TerminalFrame& f, int column, int row) {
  return f.cells.at(static_cast<size_t>(row * f.size.columns + column));
}

// Frames compare equal when everything a window draws is equal.
void expectSameFrame(const TerminalFrame& a, const TerminalFrame& b) {
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.cells, b.cells);
  EXPECT_EQ(a.cursorColumn, b.cursorColumn);
  EXPECT_EQ(a.cursorRow, b.cursorRow);
  EXPECT_EQ(a.cursorVisible, b.cursorVisible);
  EXPECT_EQ(a.cursorStyle, b.cursorStyle);
  EXPECT_EQ(a.cursorBlinking, b.cursorBlinking);
  EXPECT_EQ(a.foreground, b.foreground);
  EXPECT_EQ(a.background, b.background);
}

std::string allText(BrivantEngine& e) {
  // Replaces the selection the engine had and leaves none behind. A blank screen selects nothing,
  // and the absent text becomes an empty string.
  e.selectAll();
  auto t = e.selectedText();
  e.clearSelection();
  return t.value_or("");
}

TEST(BrivantEngine, StartsWithTheVeskDefaults) {
  BrivantEngine e(TerminalSize(20, 4));
  const TerminalFrame f = e.frame();
  EXPECT_EQ(f.size, TerminalSize(20, 4));
  EXPECT_EQ(f.cells.size(), 80u);
  EXPECT_EQ(f.foreground, 0xDCE0E8u);
  EXPECT_EQ(f.background, 0x181B21u);
  EXPECT_EQ(cellAt(f, 0, 0), TerminalCell(0, 0, "", 1, 0xDCE0E8, 0x181B21, 0));
  EXPECT_TRUE(f.cursorVisible);
  // Mode 2027 (grapheme clustering) is on: DECRQM reports it set.
  EXPECT_EQ(feed(e, "\033[?2027$p"), "\033[?2027;1$y");
  EXPECT_EQ(e.activity(), TerminalActivity{});
  EXPECT_FALSE(e.mouseTrackingEnabled());
}

TEST(BrivantEngine, FeedDrawsTextAndReturnsReplies) {
  BrivantEngine e(TerminalSize(10, 3));
  EXPECT_EQ(feed(e, ""), "");
  EXPECT_EQ(feed(e, "hello\r\nwor"), "");
  // The cursor report counts from 1, row first: the cursor in column 5, row 1 of the frame reads
  // 2;6.
  EXPECT_EQ(feed(e, "ld\033[6n"), "\033[2;6R");
  const TerminalFrame f = e.frame();
  // Rows join with a line break and trailing blanks drop, so the empty third row shows as the
  // final break.
  EXPECT_EQ(f.text(), "hello\nworld\n");
  EXPECT_EQ(f.cursorColumn, 5);
  EXPECT_EQ(f.cursorRow, 1);
  // Cells come in row-major order with their own coordinates.
  for (size_t i = 0; i < f.cells.size(); i++) {
    EXPECT_EQ(f.cells[i].column, static_cast<int>(i % 10));
    EXPECT_EQ(f.cells[i].row, static_cast<int>(i / 10));
  }
}

TEST(BrivantEngine, WideCharactersAndLongGraphemes) {
  BrivantEngine e(TerminalSize(10, 2));
  // One base letter with 40 combining marks makes 41 codepoints that share a single cell.
  std::string cluster = "e";
  for (int i = 0; i < 40; i++) cluster += "\xCC\x81";  // U+0301 forty times
  feed(e,
       "\xE4\xB8\xAD"
       "x\r\n" +
           cluster);
  const TerminalFrame f = e.frame();
  EXPECT_EQ(cellAt(f, 0, 0).text, "\xE4\xB8\xAD");
  EXPECT_EQ(cellAt(f, 0, 0).width, 2);
  // A wide character takes two cells: the first holds the text and width 2, the second has width
  // 0. That puts the x in column 2.
  EXPECT_EQ(cellAt(f, 1, 0).width, 0);
  EXPECT_EQ(cellAt(f, 2, 0).text, "x");
  EXPECT_EQ(cellAt(f, 0, 1).text, cluster);  // more than 32 codepoints in one cell
  EXPECT_EQ(cellAt(f, 1, 1).text, "");
  EXPECT_EQ(f.text(),
            "\xE4\xB8\xAD"
            "x\n" +
                cluster);
}

struct StyleCase {
  const char* name;
  const char* sgr;
  uint16_t flags;
  TerminalUnderline underline;
};
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class BrivantEngineStyles : public testing::TestWithParam<StyleCase> {};

TEST_P(BrivantEngineStyles, BecomeCellFlags) {
  BrivantEngine e(TerminalSize(4, 1));
  feed(e, std::string("\033[") + GetParam().sgr + "mA");
  const TerminalFrame f = e.frame();
  const TerminalCell& c = cellAt(f, 0, 0);
  EXPECT_EQ(c.flags, GetParam().flags);
  EXPECT_EQ(c.underline, GetParam().underline);
  EXPECT_EQ(c.foreground, 0xDCE0E8u);
  // Without a colour of its own the underline takes the foreground, here the default.
  EXPECT_EQ(c.underlineColor, 0xDCE0E8u);
}

using U = TerminalUnderline;
using F = TerminalCell::Flag;
// An underline shows up twice, as the underlined flag and as its kind: 4 is single, 21 double, 4:3
// curly and 4:5 dashed. The last case checks that flags combine as bits.
INSTANTIATE_TEST_SUITE_P(
    Sgr, BrivantEngineStyles,
    testing::Values(StyleCase{"plain", "0", 0, U::none}, StyleCase{"bold", "1", F::bold, U::none},
                    StyleCase{"italic", "3", F::italic, U::none},
                    StyleCase{"underline", "4", F::underlined, U::single},
                    StyleCase{"double_underline", "21", F::underlined, U::double_},
                    StyleCase{"curly", "4:3", F::underlined, U::curly},
                    StyleCase{"dashed", "4:5", F::underlined, U::dashed},
                    StyleCase{"strikethrough", "9", F::strikethrough, U::none},
                    StyleCase{"faint", "2", F::faint, U::none},
                    StyleCase{"invisible", "8", F::invisible, U::none},
                    StyleCase{"blink", "5", F::blink, U::none},
                    StyleCase{"overline", "53", F::overline, U::none},
                    StyleCase{"bold_italic", "1;3", F::bold | F::italic, U::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrivantEngine, CellColoursFollowInverseAndUnderlineColour) {
  BrivantEngine e(TerminalSize(6, 1));
  // Red on green, inverse; then an explicit underline colour; then a palette one.
  feed(e, "\033[38;2;255;0;0;48;2;0;255;0;7;4mA\033[27;58;2;1;2;3mB\033[58;5;1mC");
  // A is written red on green under inverse, so the frame holds the colours already swapped. B
  // turns inverse off with 27 and sets underline colour 1, 2, 3, which reads 0x010203. C takes its
  // underline from the palette.
  const TerminalFrame f = e.frame();
  EXPECT_EQ(cellAt(f, 0, 0).foreground, 0x00FF00u);
  EXPECT_EQ(cellAt(f, 0, 0).background, 0xFF0000u);
  EXPECT_EQ(cellAt(f, 0, 0).underlineColor, 0x00FF00u);  // the swapped foreground
  EXPECT_EQ(cellAt(f, 1, 0).foreground, 0xFF0000u);
  EXPECT_EQ(cellAt(f, 1, 0).underlineColor, 0x010203u);
  EXPECT_NE(cellAt(f, 2, 0).underlineColor, 0xFF0000u);  // palette entry 1, not the foreground
}

TEST(BrivantEngine, FrameSizeFollowsResize) {
  BrivantEngine e(TerminalSize(10, 3));
  EXPECT_TRUE(e.resize(TerminalSize(30, 7), 8, 16).empty());
  EXPECT_EQ(e.frame().size, TerminalSize(30, 7));
  EXPECT_EQ(e.frame().cells.size(), 210u);
  // With in-band size reports on, the report comes back from resize.
  feed(e, "\033[?2048h");
  // The report lists rows, columns, then height and width in pixels: 5, 20, 5 x 16 = 80 and 20 x 8
  // = 160.
  EXPECT_EQ(text(e.resize(TerminalSize(20, 5), 8, 16)), "\033[48;5;20;80;160t");
  EXPECT_EQ(stepOf([&] { e.resize(TerminalSize(20, 5), 0, 0); }), "");
}

// code is the virtual key and text what the key press produced. In this table modifier value 1
// acts as shift and 2 as control.
struct KeyCase {
  const char* name;
  const char* modes;  // fed before the key
  uint16_t code;
  uint16_t modifiers;
  const char* text;
  const char* expected;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class BrivantEngineKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(BrivantEngineKeys, EncodeForTheProgram) {
  const KeyCase& c = GetParam();
  BrivantEngine e(TerminalSize(10, 3));
  feed(e, c.modes);
  // Keys without text pass 0. The cast through uint8_t keeps a byte above 0x7F from being
  // sign-extended into a huge codepoint.
  const uint32_t unshifted = c.text[0] == 0 ? 0 : static_cast<uint8_t>(c.text[0]);
  EXPECT_EQ(text(e.encode(TerminalKey(c.code, c.modifiers, unshifted, c.text, false, false))),
            c.expected);
}

// The up key depends on application cursor mode, which the modes string switches on first: ESC [A
// turns into ESC OA. Shifted up becomes 1;2A, where the 2 is one plus the shift bit. Control with
// code 0x08 gives byte 3 even though the case has no text.
INSTANTIATE_TEST_SUITE_P(
    VirtualKeys, BrivantEngineKeys,
    testing::Values(
        KeyCase{"letter_a", "", 0x00, 0, "a", "a"}, KeyCase{"return", "", 0x24, 0, "\r", "\r"},
        KeyCase{"tab", "", 0x30, 0, "\t", "\t"}, KeyCase{"escape", "", 0x35, 0, "\033", "\033"},
        KeyCase{"backspace", "", 0x33, 0, "\x7F", "\x7F"}, KeyCase{"up", "", 0x7E, 0, "", "\033[A"},
        KeyCase{"up_application_cursor", "\033[?1h", 0x7E, 0, "", "\033OA"},
        KeyCase{"left", "", 0x7B, 0, "", "\033[D"}, KeyCase{"home", "", 0x73, 0, "", "\033[H"},
        KeyCase{"f1", "", 0x7A, 0, "", "\033OP"}, KeyCase{"f5", "", 0x60, 0, "", "\033[15~"},
        KeyCase{"forward_delete", "", 0x75, 0, "", "\033[3~"},
        KeyCase{"ctrl_c", "", 0x08, 2, "", "\x03"},
        KeyCase{"shift_up", "", 0x7E, 1, "", "\033[1;2A"},
        // Beyond the table and modifier keys encode as the unidentified key: the
        // text still drives the encoding.
        KeyCase{"code_beyond_table", "", 0x7F, 0, "x", "x"},
        KeyCase{"modifier_key", "", 0x38, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrivantEngine, KeyReleaseAndLongText) {
  BrivantEngine e(TerminalSize(10, 3));
  EXPECT_TRUE(e.encode(TerminalKey(0x00, 0, 'a', "a", false, true)).empty());
  const std::string long_text(1000, 'z');  // past the glue's 256-byte stack buffer
  EXPECT_EQ(text(e.encode(TerminalKey(0x00, 0, 'z', long_text, false, false))), long_text);
}

TerminalMouse mouse(TerminalMouse::Action action, TerminalMouse::Button button, float x, float y,
                    uint32_t cellWidth = 10, uint32_t cellHeight = 20) {
  return {action, button, 0, x, y, TerminalSize(10, 5), cellWidth, cellHeight, false};
}

TEST(BrivantEngine, MouseReportsFollowTheProgramsTracking) {
  using A = TerminalMouse::Action;
  using B = TerminalMouse::Button;
  BrivantEngine e(TerminalSize(10, 5));
  EXPECT_TRUE(e.encodeMouse(mouse(A::press, B::left, 5, 5)).empty());
  feed(e, "\033[?1000h\033[?1006h");
  EXPECT_TRUE(e.mouseTrackingEnabled());
  // Mode 1006 reports cells counted from 1: x 25 over 10 is 2 and y 45 over 20 is 2, so both read
  // 3. The final letter is M for a press and m for a release, and 64 is the wheel-up button.
  EXPECT_EQ(text(e.encodeMouse(mouse(A::press, B::left, 25, 45))), "\033[<0;3;3M");
  EXPECT_EQ(text(e.encodeMouse(mouse(A::release, B::left, 25, 45))), "\033[<0;3;3m");
  EXPECT_EQ(text(e.encodeMouse(mouse(A::press, B::wheelUp, 5, 5))), "\033[<64;1;1M");
  // Non-finite positions throw under their own step before the glue is called, while a zero cell
  // width or a height of 4097 is refused by the glue.
  EXPECT_EQ(stepOf([&] { e.encodeMouse(mouse(A::press, B::left, NAN, 5)); }), "mouse coordinates");
  EXPECT_EQ(stepOf([&] { e.encodeMouse(mouse(A::press, B::left, 5, INFINITY)); }),
            "mouse coordinates");
  EXPECT_EQ(stepOf([&] { e.encodeMouse(mouse(A::press, B::left, 5, 5, 0, 20)); }),
            "mouse encoding");
  EXPECT_EQ(stepOf([&] { e.encodeMouse(mouse(A::press, B::left, 5, 5, 10, 4097)); }),
            "mouse encoding");
  feed(e, "\033[?1000l");
  EXPECT_FALSE(e.mouseTrackingEnabled());
}

// Ends each line with a break, so after n lines the cursor waits on an empty row below the last
// one.
std::string numberedLines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

TEST(BrivantEngine, ScrollMovesTheViewportThroughScrollback) {
  BrivantEngine e(TerminalSize(20, 4));
  feed(e, numberedLines(50));
  const std::string bottom = e.frame().text();
  EXPECT_EQ(bottom, "line 47\nline 48\nline 49\n");
  e.scroll(-10, false);
  // Ten lines up from a top row of 47 starts the view at 37. The fourth row now has text, so there
  // is no trailing break.
  EXPECT_EQ(e.frame().text(), "line 37\nline 38\nline 39\nline 40");
  e.scroll(0, true);
  EXPECT_EQ(e.frame().text(), bottom);
  // Extreme 64-bit values are clamped to 32 bits in scroll() and then stop at the ends of the
  // scrollback, without changing direction.
  e.scroll(std::numeric_limits<int64_t>::min(), false);
  EXPECT_EQ(e.frame().text(), "line 0\nline 1\nline 2\nline 3");
  e.scroll(std::numeric_limits<int64_t>::max(), false);
  EXPECT_EQ(e.frame().text(), bottom);
}

// A pointer event over a 20-column view of 10 x 20 pixel cells, `dx` pixels into the cell.
TerminalPointer pointerAt(TerminalPointer::Phase phase, int column, int row, uint64_t time,
                          double dx = 2) {
  // x and y follow from the cell: column 4 with dx 8 gives x 48, and row 0 gives y 10, the middle
  // of the row. The fixed values are a repeat interval of 500, 20 columns, a cell width of 10, a
  // screen height of 80 for 4 rows, and no rectangle.
  return {phase, column, row, column * 10.0 + dx, row * 20.0 + 10, time, 500, 20, 10, 80, false};
}

TEST(BrivantEngine, SelectionThroughGesturesAndSelectAll) {
  using P = TerminalPointer::Phase;
  BrivantEngine e(TerminalSize(20, 4));
  feed(e, "hello world\r\nsecond line");
  EXPECT_FALSE(e.hasSelection());
  EXPECT_EQ(e.selectedText(), std::nullopt);

  e.pointer(pointerAt(P::press, 0, 0, 1000));
  e.pointer(pointerAt(P::drag, 4, 0, 1010, 8));  // past the middle of the cell: included
  e.pointer(pointerAt(P::release, 4, 0, 1020, 8));
  EXPECT_TRUE(e.hasSelection());
  EXPECT_EQ(e.selectedText(), "hello");
  EXPECT_EQ(e.frame().cells[0].flags & TerminalCell::selected, TerminalCell::selected);
  EXPECT_EQ(e.frame().cells[6].flags & TerminalCell::selected, 0);

  // A lone click clears the selection; a double click selects the word under it.
  e.pointer(pointerAt(P::press, 8, 0, 5000));
  e.pointer(pointerAt(P::release, 8, 0, 5010));
  EXPECT_FALSE(e.hasSelection());
  // This press comes 100 after the one at 5000, within the interval of 500, so it counts as a
  // double click and selects at once, without waiting for the release. The press at 5000 was far
  // enough from the first gesture to start afresh.
  e.pointer(pointerAt(P::press, 8, 0, 5100));
  EXPECT_EQ(e.selectedText(), "world");

  e.selectAll();
  EXPECT_EQ(e.selectedText(), "hello world\nsecond line");
  e.clearSelection();
  EXPECT_FALSE(e.hasSelection());

  EXPECT_EQ(stepOf([&] { e.pointer(pointerAt(P::press, 25, 0, 9000)); }), "selection gesture");
  EXPECT_EQ(stepOf([&] {
              e.pointer({P::press, 0, 0, 0, 0, 0, 500, 0, 10, 80, false});
            }),
            "selection gesture");
}

TEST(BrivantEngine, SelectAllOnABlankScreenSelectsNothing) {
  BrivantEngine e(TerminalSize(10, 3));
  e.selectAll();
  EXPECT_FALSE(e.hasSelection());
}

TEST(BrivantEngine, ActivityFollowsSemanticPromptMarks) {
  BrivantEngine e(TerminalSize(40, 4));
  // Title and directory come from OSC 2 and OSC 7 and leave the revision alone, as the count of 4
  // further down shows.
  feed(e, "\033]2;my title\007\033]7;file://host/home/me\007");
  TerminalActivity a = e.activity();
  EXPECT_EQ(a.reportedTitle, "my title");
  EXPECT_EQ(a.reportedDirectory, "file://host/home/me");
  EXPECT_EQ(a.lastCommand, std::nullopt);

  // The marks run A for the prompt, B for the start of input, C for a running command and D for
  // its end. A raises the prompt generation; B stays in the prompt state and does not.
  feed(e, "\033]133;A\007");
  a = e.activity();
  EXPECT_EQ(a.state, TerminalActivity::State::prompt);
  EXPECT_EQ(a.promptGeneration, 1u);
  EXPECT_EQ(e.promptCheckpoints().generation, 1u);
  EXPECT_TRUE(e.promptCheckpoints().isPrompt);
  feed(e, "\033]133;B\007");
  EXPECT_EQ(e.activity().state, TerminalActivity::State::prompt);
  EXPECT_EQ(e.activity().promptGeneration, 1u);

  // The command line arrives percent-encoded, so %20 becomes the space in "make test".
  feed(e, "\033]133;C;cmdline_url=make%20test\007");
  a = e.activity();
  EXPECT_EQ(a.state, TerminalActivity::State::running);
  EXPECT_EQ(a.lastCommand, "make test");
  EXPECT_FALSE(e.promptCheckpoints().isPrompt);
  feed(e, "\033]133;D;2\007");
  a = e.activity();
  EXPECT_EQ(a.state, TerminalActivity::State::completed);
  EXPECT_EQ(a.exitCode, 2);
  // One step for each of the marks A, B, C and D.
  EXPECT_EQ(a.revision, 4u);
  feed(e, "\033]133;A\007");
  EXPECT_EQ(e.activity().promptGeneration, 2u);
}

TEST(BrivantEngine, SetColorsChangesTheDefaults) {
  BrivantEngine e(TerminalSize(4, 1));
  e.setColors(0x102030, 0xA0B0C0);
  const TerminalFrame f = e.frame();
  EXPECT_EQ(f.foreground, 0x102030u);
  EXPECT_EQ(f.background, 0xA0B0C0u);
  EXPECT_EQ(f.cells[0].background, 0xA0B0C0u);
}

// expected separates two outcomes that look alike: an empty string is a paste that encodes to
// nothing, nullopt one that was refused.
struct PasteCase {
  const char* name;
  const char* modes;
  const char* text;
  bool allowUnsafe;
  std::optional<std::string> expected;  // absent: refused as unsafe
};
void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

class BrivantEnginePastes : public testing::TestWithParam<PasteCase> {};

TEST_P(BrivantEnginePastes, AreEncodedForTheProgram) {
  const PasteCase& c = GetParam();
  BrivantEngine e(TerminalSize(10, 2));
  feed(e, c.modes);
  const auto pasted = e.paste(c.text, c.allowUnsafe);
  EXPECT_EQ(pasted.has_value(), c.expected.has_value());
  if (pasted && c.expected) {
    EXPECT_EQ(text(*pasted), *c.expected);
  }
  EXPECT_EQ(e.frame().text(), "\n");  // a paste goes to the program, not to the screen
}

// A line break could run a command at once, so it is refused unless allowUnsafe is set, and is
// then sent as a carriage return. Bracketed paste lets the break through unchanged between its
// markers, but text that holds the end marker itself is refused, since it would close the bracket
// early.
INSTANTIATE_TEST_SUITE_P(
    Texts, BrivantEnginePastes,
    testing::Values(
        PasteCase{"plain", "", "hello", false, "hello"}, PasteCase{"empty", "", "", false, ""},
        PasteCase{"line_break_refused", "", "ls\nrm", false, std::nullopt},
        PasteCase{"line_break_allowed", "", "ls\nrm", true, "ls\rrm"},
        PasteCase{"bracketed", "\033[?2004h", "ls\nrm", false, "\033[200~ls\nrm\033[201~"},
        PasteCase{"bracket_end_refused", "\033[?2004h", "a\033[201~b", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Steps the search until it is complete (or gives up after many steps).
TerminalSearchState searchToTheEnd(BrivantEngine& e) {
  TerminalSearchState state;
  // The limit keeps a search that never completes from hanging the test. The local state starts
  // incomplete, so at least one step is made and the result is current even when the engine had
  // finished before.
  for (int i = 0; i < 100000 && !state.complete; i++) state = e.stepSearch();
  return state;
}

std::string linesWithNeedles(int n) {
  // Every tenth line from number 3 on holds a match: 3, 13, 23 and so on, which makes 20 in 200
  // lines and 500 in 5000.
  std::string s;
  for (int i = 0; i < n; i++)
    s += (i % 10 == 3 ? "a needle " : "hay ") + std::to_string(i) + "\r\n";
  return s;
}

TEST(BrivantEngine, SearchFindsAndSelectsMatchesInTheScrollback) {
  BrivantEngine e(TerminalSize(20, 4));
  feed(e, linesWithNeedles(200));
  e.setSearch("NEEDLE");  // ASCII letters match without regard to case
  const TerminalSearchState done = searchToTheEnd(e);
  EXPECT_EQ(done, (TerminalSearchState{20, std::nullopt, true}));

  e.moveSearch(false);
  EXPECT_EQ(e.stepSearch().selected, 0);
  EXPECT_EQ(e.selectedText(), "needle");
  e.moveSearch(false);
  EXPECT_EQ(e.stepSearch().selected, 1);
  e.moveSearch(true);
  EXPECT_EQ(e.stepSearch().selected, 0);
  // Selecting the oldest match scrolls the viewport to it.
  for (int i = 0; i < 19; i++) e.moveSearch(false);
  EXPECT_EQ(e.stepSearch().selected, 19);
  EXPECT_NE(e.frame().text().find("a needle 3"), std::string::npos);

  // An empty query ends the search: no matches, and complete after one step.
  e.setSearch("");
  EXPECT_EQ(e.stepSearch(), (TerminalSearchState{0, std::nullopt, true}));
}

TEST(BrivantEngine, SearchStepsAreBoundedOnALongScrollback) {
  BrivantEngine e(TerminalSize(20, 4));
  feed(e, linesWithNeedles(5000));
  e.setSearch("needle");
  const TerminalSearchState first = e.stepSearch();
  // 5000 lines take more than one step, so a single call does not search them all. moveSearch() at
  // this stage is refused.
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(stepOf([&] { e.moveSearch(false); }), "search navigation");
  const TerminalSearchState done = searchToTheEnd(e);
  EXPECT_EQ(done.total, 500);
  EXPECT_GE(done.total, first.total);
  e.moveSearch(true);  // previous from nothing selected
  EXPECT_TRUE(e.stepSearch().selected.has_value());
}

TEST(BrivantEngine, SearchQueriesAreBoundedBeforeTheGlue) {
  BrivantEngine e(TerminalSize(4, 1));
  EXPECT_EQ(stepOf([&] { e.setSearch(std::string(4097, 'a')); }), "search query exceeds 4 KiB");
  EXPECT_EQ(stepOf([&] { e.setSearch(std::string(4096, 'a')); }), "");
  EXPECT_EQ(searchToTheEnd(e).total, 0);
}

// ---- Checkpoints ----

// An engine with something of every kind of state: scrollback, styles, a title and directory,
// modes, a palette change, a cursor style, the alternate screen and a command running.
void fillEverything(BrivantEngine& e) {
  feed(e, numberedLines(300));
  feed(e, "\033[1;31mred \033[4:3;38;2;1;2;3mcurly\033[0m \xE4\xB8\xAD\r\n");
  feed(e, "\033]2;the title\007\033]7;file://h/tmp\007");
  // Palette entry 1 gets a new colour, the cursor a new style, and the modes are application
  // cursor keys, bracketed paste, mouse tracking and its 1006 report format.
  feed(e, "\033]4;1;rgb:12/34/56\007\033[5 q\033[?1h\033[?2004h\033[?1000h\033[?1006h");
  feed(e, "\033]133;A\007$ \033]133;B\007\033]133;C;cmdline_url=vim%20x\007");
  // The alternate screen comes last, so what was fed before stays on the primary screen and must
  // travel in the record unseen. The cursor ends at row 3, column 5, counted from 1.
  feed(e, "\033[?1049h\033[2J\033[Halternate text\033[3;5H");
}

TEST(BrivantEngineCheckpoint, RoundTripsEveryKindOfState) {
  BrivantEngine original(TerminalSize(40, 8));
  fillEverything(original);
  const std::vector<uint8_t> record = original.snapshot();
  ASSERT_TRUE(std::equal(TerminalCheckpoint::magic.begin(), TerminalCheckpoint::magic.end(),
                         record.begin()));

  // A 1 by 1 engine does not share the original's size, so matching frames mean the size came from
  // the record.
  BrivantEngine restored(TerminalSize(1, 1));
  restored.restoreSnapshot(record);
  expectSameFrame(restored.frame(), original.frame());
  EXPECT_EQ(restored.activity(), original.activity());
  EXPECT_EQ(restored.activity().state, TerminalActivity::State::running);
  EXPECT_EQ(restored.activity().lastCommand, "vim x");
  EXPECT_TRUE(restored.mouseTrackingEnabled());
  // Modes carried: application cursor keys.
  EXPECT_EQ(text(restored.encode(TerminalKey(0x7E, 0, 0, "", false, false))), "\033OA");
  // Bracketed paste, through the restored terminal's own write-back.
  EXPECT_EQ(text(restored.paste("x", false).value()), "\033[200~x\033[201~");

  // Leaving the alternate screen shows the same primary screen and scrollback on both.
  for (BrivantEngine* e : {&original, &restored}) feed(*e, "\033[?1049l");
  expectSameFrame(restored.frame(), original.frame());
  EXPECT_EQ(allText(restored), allText(original));
  original.scroll(-200, false);
  restored.scroll(-200, false);
  expectSameFrame(restored.frame(), original.frame());
  // The same output goes on the same way.
  for (BrivantEngine* e : {&original, &restored}) feed(*e, "\033[0mmore\033]133;D;0\007");
  expectSameFrame(restored.frame(), original.frame());
  EXPECT_EQ(restored.activity(), original.activity());
  // The restored engine searches its own terminal.
  for (BrivantEngine* e : {&original, &restored}) e->setSearch("line 1");
  EXPECT_EQ(searchToTheEnd(restored), searchToTheEnd(original));
  EXPECT_GT(searchToTheEnd(restored).total, 100);
}

TEST(BrivantEngineCheckpoint, AnInputMarkRestoresAsAPrompt) {
  BrivantEngine original(TerminalSize(10, 2));
  feed(original, "\033]133;A\007\033]133;B\007");
  BrivantEngine restored(TerminalSize(1, 1));
  // TerminalActivity has one prompt state for the engine's records 1 and 2, so whichever the
  // original was in, the restored engine starts in 1.
  restored.restoreSnapshot(original.snapshot());
  EXPECT_EQ(restored.activity(), original.activity());
  // State 1 now: another mark follows a prompt and does not count again.
  feed(restored, "\033]133;A\007");
  EXPECT_EQ(restored.activity().promptGeneration, 1u);
  EXPECT_EQ(restored.activity().revision, original.activity().revision + 1);
}

TEST(BrivantEngineCheckpoint, AnUnfinishedSequenceResumesAfterRestore) {
  BrivantEngine original(TerminalSize(20, 2));
  // The title sequence is cut before its end byte, so the snapshot has to carry the parser's state
  // and the text collected so far.
  feed(original, "ab\033]2;half ti");
  BrivantEngine restored(TerminalSize(1, 1));
  restored.restoreSnapshot(original.snapshot());
  feed(restored, "tle\007cd");
  EXPECT_EQ(restored.activity().reportedTitle, "half title");
  EXPECT_EQ(restored.frame().text(), "abcd\n");
}

TEST(BrivantEngineCheckpoint, ConfiguredColoursOutliveARestore) {
  BrivantEngine source(TerminalSize(10, 2));
  feed(source, "x");
  const std::vector<uint8_t> record = source.snapshot();
  BrivantEngine e(TerminalSize(10, 2));
  e.setColors(0x112233, 0x445566);
  e.restoreSnapshot(record);
  EXPECT_EQ(e.frame().foreground, 0x112233u);
  EXPECT_EQ(e.frame().background, 0x445566u);
  // Without configured colours the snapshot's own are kept.
  BrivantEngine plain(TerminalSize(10, 2));
  plain.restoreSnapshot(record);
  // No setColors() call was made on this engine, so the default background saved by the source
  // remains.
  EXPECT_EQ(plain.frame().background, 0x181B21u);
}

// A restored record may carry a last command whose JSON nearly fills the metadata alone; with
// the title and directory of the terminal beside it, the next record must still be readable.
TEST(BrivantEngineCheckpoint, TheLongestActivityStillMakesAReadableRecord) {
  BrivantEngine source(TerminalSize(20, 2));
  // A quote or backslash takes two bytes in JSON, so title and directory need at least 2000 and
  // 4000. The command below needs 2600 x 6 = 15600, which brings the total past 21600.
  feed(source, "\033]2;" + std::string(1000, '"') + "\007");
  feed(source, "\033]7;file://h/" + std::string(2000, '\\') + "\007");
  const std::vector<uint8_t> first = source.snapshot();
  TerminalActivity activity;
  activity.state = TerminalActivity::State::running;
  activity.lastCommand = std::string(2600, '\x01');  // six JSON bytes each
  activity.revision = 9;
  const std::vector<uint8_t> crafted =
      TerminalCheckpoint::write(activity, TerminalCheckpoint::read(first).snapshot);

  BrivantEngine held(TerminalSize(1, 1));
  held.restoreSnapshot(crafted);
  const TerminalActivity before = held.activity();
  ASSERT_EQ(before.lastCommand, activity.lastCommand);
  ASSERT_EQ(before.reportedTitle, std::string(1000, '"'));
  ASSERT_GT(before.encode().size(), TerminalCheckpoint::maximumMetadataBytes);

  BrivantEngine restored(TerminalSize(1, 1));
  restored.restoreSnapshot(held.snapshot());
  const TerminalActivity after = restored.activity();
  EXPECT_EQ(after.state, TerminalActivity::State::running);
  EXPECT_EQ(after.revision, 9u);
  ASSERT_TRUE(after.lastCommand.has_value());
  EXPECT_LT(after.lastCommand->size(), before.lastCommand->size());
  // The last command is what gives way, cut at its end: compare() over the shorter length returns
  // 0 only for a prefix.
  EXPECT_EQ(before.lastCommand->compare(0, after.lastCommand->size(), *after.lastCommand), 0);
  EXPECT_EQ(after.reportedTitle, before.reportedTitle);  // the terminal's own, not the JSON's
  expectSameFrame(restored.frame(), held.frame());
}

struct DamageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* step;  // "json" for a metadata decoding error
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

uint32_t metadataLength(const std::vector<uint8_t>& r) {
  // A record opens with 8 magic bytes and then the metadata length, 4 bytes with the highest
  // first: 0, 0, 0x40, 1 reads as 16385. The JSON starts at byte 12 and the snapshot follows it.
  return uint32_t{r[8]} << 24 | uint32_t{r[9]} << 16 | uint32_t{r[10]} << 8 | r[11];
}

class BrivantEngineCheckpointRefuses : public testing::TestWithParam<DamageCase> {};

TEST_P(BrivantEngineCheckpointRefuses, AndKeepsTheOldEngine) {
  BrivantEngine source(TerminalSize(20, 4));
  feed(source, numberedLines(30) + "\033]133;A\007");
  std::vector<uint8_t> record = source.snapshot();
  GetParam().damage(record);

  BrivantEngine e(TerminalSize(20, 4));
  feed(e, "kept\033]133;A\007");
  const TerminalFrame before = e.frame();
  const TerminalActivity activity = e.activity();
  std::string step;
  try {
    e.restoreSnapshot(record);
  } catch (const TerminalError& error) {
    step = error.detail();
  } catch (const std::invalid_argument&) {
    // Metadata that does not decode surfaces as std::invalid_argument, not as a TerminalError.
    step = "json";
  }
  EXPECT_EQ(step, GetParam().step);
  expectSameFrame(e.frame(), before);
  EXPECT_EQ(e.activity(), activity);
  EXPECT_EQ(feed(e, "\033[6n"), "\033[2;1R");  // still usable (the prompt mark began a line)
}

// The cases move from the header to the metadata to the snapshot. A bare 12 bytes still count as a
// bad header. Cutting right after the metadata is a metadata error, and so is a length of 16385 or
// one that runs past the end. Lowering the length by one drops the last byte of the JSON. With a
// single snapshot byte kept, at 13 plus the length, the record gets past
// TerminalCheckpoint::read() and the library refuses it, as it does the truncated and altered
// snapshots.
INSTANTIATE_TEST_SUITE_P(
    Records, BrivantEngineCheckpointRefuses,
    testing::Values(
        DamageCase{"empty", [](auto& r) { r.clear(); }, "invalid checkpoint header"},
        DamageCase{"header_only", [](auto& r) { r.resize(12); }, "invalid checkpoint header"},
        DamageCase{"other_version", [](auto& r) { r[7] = '2'; }, "invalid checkpoint header"},
        DamageCase{"no_snapshot_byte", [](auto& r) { r.resize(12 + metadataLength(r)); },
                   "invalid checkpoint metadata"},
        DamageCase{"metadata_over_limit",
                   [](auto& r) { r[8] = 0, r[9] = 0, r[10] = 0x40, r[11] = 1; },
                   "invalid checkpoint metadata"},
        DamageCase{"metadata_past_the_end", [](auto& r) { r[8] = 0x7F; },
                   "invalid checkpoint metadata"},
        DamageCase{"metadata_cut", [](auto& r) { r[11] = static_cast<uint8_t>(r[11] - 1); },
                   "json"},
        DamageCase{"snapshot_one_byte", [](auto& r) { r.resize(13 + metadataLength(r)); },
                   "terminal checkpoint restoration"},
        DamageCase{"snapshot_truncated", [](auto& r) { r.resize(r.size() - 1); },
                   "terminal checkpoint restoration"},
        DamageCase{"snapshot_half",
                   [](auto& r) { r.resize(12 + metadataLength(r) + r.size() / 2); },
                   "terminal checkpoint restoration"},
        DamageCase{"snapshot_flipped_bit",
                   [](auto& r) { r[12 + metadataLength(r) + (r.size() - 12) / 2] ^= 0x10; },
                   "terminal checkpoint restoration"},
        DamageCase{"snapshot_magic", [](auto& r) { r[12 + metadataLength(r)] ^= 0xFF; },
                   "terminal checkpoint restoration"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
