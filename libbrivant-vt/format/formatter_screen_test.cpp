/*
 * Compares the exact output of the screen and terminal formatters with expected strings for small,
 * hand-built terminals. The helpers build the options, run a formatter into a memory buffer and
 * return its bytes as a string; formatTerm can also fill a pin map and check its length. The first
 * tests cover content: blank rows, wide characters, joined lines and page boundaries. The later
 * ones cover cursor and terminal state, whose sequences must come in a fixed order, and the
 * mapping of output bytes back to cells.
 */
#include <gtest/gtest.h>

#include <string>

#include "format/formatter.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::formatter {
namespace {

using testing::TestTerminal;

struct Out {
  std::string text;
  size_t map_size = 0;
};

// When a map is passed it must be empty on entry, because its size is compared with the length of
// this output alone.
std::string formatTerm(TestTerminal& t, FormatOptions o, Content c, uint16_t extras,
                       PinMap::Map* map = nullptr) {
  BufferWriter w(Allocator::c());
  TerminalFormatter f{*t, o, c, std::nullopt, TerminalExtras{extras}};
  if (map) f.pin_map = MapRef{Allocator::c(), map};
  EXPECT_TRUE(f.format(w));
  if (map) {
    EXPECT_EQ(map->coords.size(), w.written().size()) << "one pin-map entry per byte";
  }
  return std::string(w.written());
}

std::string formatScreen(TestTerminal& t, FormatOptions o, Content c, ScreenExtras x = {}) {
  BufferWriter w(Allocator::c());
  ScreenFormatter f{t.screen(), o, c, std::nullopt, 0, 0, x};
  EXPECT_TRUE(f.format(w));
  return std::string(w.written());
}

FormatOptions kind(FormatKind k, bool join = false, bool trim = false) {
  FormatOptions o;
  o.kind = k;
  o.joinWrapped = join;
  o.trimTrailing = trim;
  return o;
}

// y counts from the oldest row, scrollback included, so it can exceed the height of the terminal.
PageList::Pin screenPin(TestTerminal& t, uint16_t x, uint32_t y) {
  auto p = t.screen().page_list.pin(Point{PointTag::screen, {x, y}});
  EXPECT_TRUE(p.has_value());
  return *p;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap around when the tail is longer
  // than the string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ScreenFormatter, TrailingBlankRows) {
  TerminalOptions opts;
  opts.max_scrollback_bytes = 0;
  TestTerminal t(80, 24, opts);
  t.print("one\ntwo\nthree");
  EXPECT_EQ(formatScreen(t, kind(FormatKind::plain), Content::whole()), "one\ntwo\nthree");
  std::string breaks;
  // The text fills 3 of 24 rows. The 2 breaks between its lines and these 21 make 23, one between
  // each pair of neighbouring rows. Plain output drops the trailing ones even without trimming.
  for (int i = 0; i < 21; i++) breaks += "\r\n";
  EXPECT_EQ(formatScreen(t, kind(FormatKind::vt), Content::whole()),
            "one\r\ntwo\r\nthree" + breaks);
  EXPECT_EQ(formatScreen(t, kind(FormatKind::vt, false, true), Content::whole()),
            "one\r\ntwo\r\nthree");
}

TEST(ScreenFormatter, SelectionEndingOnSpacerHeadTakesTheWideCharacter) {
  TestTerminal t(10, 3);
  // Nine letters fill columns 0 to 8. The wide character needs two columns, so it moves to the
  // next row and leaves a spacer head in column 9, where the selection ends. Joining the rows
  // follows the spacer to the character but stops before "z"; without joining, the output ends at
  // "i".
  t.print(
      "abcdefghi\xE4\xB8\xAD"
      "z");
  const Selection sel = Selection::init(screenPin(t, 0, 0), screenPin(t, 9, 0), false);
  EXPECT_EQ(formatScreen(t, kind(FormatKind::plain, true), Content::of(sel)),
            "abcdefghi\xE4\xB8\xAD");
  EXPECT_EQ(formatScreen(t, kind(FormatKind::plain, false), Content::of(sel)), "abcdefghi");
}

TEST(ScreenFormatter, JoinedWrappedLineAcrossRows) {
  TestTerminal t(5, 3);
  // Five columns split the text into "hello", " worl", "d  " and "next". That is four rows on a
  // three-row terminal, so the first is in scrollback and the selection ends at screen row 3.
  // Joining removes the breaks at the two wraps, and trimming drops the spaces after "d".
  t.print("hello world  \nnext");
  const Selection sel = Selection::init(screenPin(t, 0, 0), screenPin(t, 4, 3), false);
  EXPECT_EQ(formatScreen(t, kind(FormatKind::plain, true, true), Content::of(sel)),
            "hello world\nnext");
}

TEST(ScreenFormatter, RectangleAcrossPagesKeepsEveryLineBreak) {
  TestTerminal t(10, 4);
  const uint16_t per_page = PageList::stdRowsFor(10);
  // Six rows more than one page holds forces a second page. The digit is the row number modulo 10,
  // so a lost or repeated row shows up in the output.
  for (uint32_t i = 0; i < per_page + 6u; i++) {
    t.print(std::string(i ? "\n" : "") + "r" + std::to_string(i % 10) + "xyz");
  }
  PageList& list = t.screen().page_list;
  ASSERT_NE(list.first, list.last);
  // The row count of the first page is also the screen row at which the second page begins.
  const uint32_t boundary = list.first->page.size.rows;
  const Selection sel =
      Selection::init(screenPin(t, 1, boundary - 2), screenPin(t, 2, boundary + 1), true);
  // Columns 1 and 2 of a row hold its digit and "x". The rectangle takes two rows from either side
  // of the boundary, so four lines with three breaks are expected, one of them exactly where the
  // pages meet.
  std::string want;
  for (uint32_t y = boundary - 2; y <= boundary + 1; y++) {
    if (!want.empty()) want += "\n";
    want += std::to_string(y % 10) + "x";
  }
  EXPECT_EQ(formatScreen(t, kind(FormatKind::plain), Content::of(sel)), want);
  // Stream selections across the same boundary join the pages with one break as well.
  const Selection stream =
      Selection::init(screenPin(t, 0, boundary - 1), screenPin(t, 4, boundary), false);
  EXPECT_EQ(
      formatScreen(t, kind(FormatKind::plain), Content::of(stream)),
      "r" + std::to_string((boundary - 1) % 10) + "xyz\nr" + std::to_string(boundary % 10) + "xyz");
}

TEST(ScreenFormatter, CursorWithPendingWrap) {
  ScreenExtras pos;
  pos.cursorPosition = true;
  {
    TestTerminal t(80, 24);
    // The wide character takes columns 78 and 79 and leaves the wrap pending. The output moves to
    // its first cell, one-based 5;79, and prints it again, which makes the wrap pending on replay.
    t.screen().cursorAbsolute(78, 4);
    t.print("\xE4\xB8\xAD");
    ASSERT_TRUE(t.screen().cursor.pending_wrap);
    EXPECT_EQ(formatScreen(t, kind(FormatKind::vt), Content::none(), pos),
              "\033[5;79H\xE4\xB8\xAD");
  }
  {
    TestTerminal t(80, 24);
    t.screen().cursorAbsolute(79, 4);
    // There is no character here to print again, so a space is written in the last column to set
    // the wrap. ESC 7 saves the cursor with its pending wrap, the erase removes the space, and ESC
    // 8 brings the wrap back.
    t.screen().cursor.pending_wrap = true;
    EXPECT_EQ(formatScreen(t, kind(FormatKind::vt), Content::none(), pos),
              "\033[5;80H \0337\033[X\0338");
    t.screen().cursor.pending_wrap = false;
    EXPECT_EQ(formatScreen(t, kind(FormatKind::vt), Content::none(), pos), "\033[5;80H");
    // Extras are VT only.
    EXPECT_EQ(formatScreen(t, kind(FormatKind::plain), Content::none(), pos), "");
  }
}

TEST(ScreenFormatter, CursorStateExtras) {
  TestTerminal t(20, 4);
  Screen& s = t.screen();
  s.cursor.style.flags.set_italic(true);
  ASSERT_TRUE(s.manualStyleUpdate());
  const std::string uri = "http://x";
  const std::string id = "k";
  ASSERT_TRUE(s.startHyperlink(std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()),
                               std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size())));
  s.cursor.protected_ = true;
  s.keyboard_flags.stack[s.keyboard_flags.idx] = 5;
  // The slots are G0 to G3. G0 holds utf8 and yields no sequence; the others give "\033)0",
  // "\033*A" and "\033+B". Selecting G1 for GL is the byte \016, and G3 for GR is "\033|".
  s.charset.charsets = {charsets::Charset::utf8, charsets::Charset::dec_special,
                        charsets::Charset::british, charsets::Charset::ascii};
  s.charset.gl = charsets::Slots::G1;
  s.charset.gr = charsets::Slots::G3;
  ScreenExtras x{false, true, true, true, true, true};
  // The pen starts with a reset, so the result doesn't depend on the style in force before the
  // replay.
  EXPECT_EQ(formatScreen(t, kind(FormatKind::vt), Content::none(), x),
            "\033[0m\033[3m\033]8;id=k;http://x\033\\\033[1\"q\033[=5;1u"
            "\033)0\033*A\033+B\016\033|");
}

TEST(TerminalFormatter, ModesTabStopsMarginsAndTail) {
  TestTerminal t(20, 12);
  const FormatOptions vt = kind(FormatKind::vt);
  // Modes equal to their defaults yield no output, so the next expected string holds just the
  // three changed below. Wraparound is on by default and is therefore written as a reset, "?7l".
  t->modes.values = t->modes.defaults;
  EXPECT_EQ(formatTerm(t, vt, Content::none(), TerminalExtras::modes), "");
  t->modes.set(modes::Mode::alt_screen_save_cursor_clear_enter, true);
  t->modes.set(modes::Mode::bracketed_paste, true);
  t->modes.set(modes::Mode::wraparound, false);
  EXPECT_EQ(formatTerm(t, vt, Content::none(), TerminalExtras::modes),
            "\033[?7l\033[?1049h\033[?2004h");

  t->tabstops.clearAll();
  t->tabstops.set(8);
  t->tabstops.set(16);
  // Stops are zero-based: 8 becomes column 9 and 16 becomes column 17. Existing stops are cleared
  // first, and the closing "\033[H" takes the cursor home after the moves that set the new ones.
  EXPECT_EQ(formatTerm(t, vt, Content::none(), TerminalExtras::tabStops),
            "\033[3g\033[9G\033H\033[17G\033H\033[H");

  // Margins that span the full screen are left out.
  EXPECT_EQ(formatTerm(t, vt, Content::none(), TerminalExtras::margins), "");
  t->scrolling_region.top = 1;
  t->scrolling_region.bottom = 9;
  t->scrolling_region.left = 2;
  t->scrolling_region.right = 5;
  t->flags |= Terminal::kModifyOtherKeys2;
  // Held as the terminal holds it: the text, then a 0 byte that the output leaves out.
  ASSERT_TRUE(t->pwd.appendSlice(std::span(reinterpret_cast<const uint8_t*>("file:///tmp"), 11)));
  ASSERT_TRUE(t->pwd.append(0));
  EXPECT_EQ(formatTerm(t, vt, Content::none(),
                       TerminalExtras::margins | TerminalExtras::keyModifiers |
                           TerminalExtras::workingDirectory),
            "\033[2;10r\033[3;6s\033[>4;2m\033]7;file:///tmp\033\\");

  // Origin mode: the cursor is written relative to the margins.
  t->modes.set(modes::Mode::origin, true);
  // Row 3 with top margin 1 becomes 3 - 1 + 1 = 3, and column 4 with left margin 2 becomes 4 - 2 +
  // 1 = 3, hence "3;3". The position comes last because setting margins moves the cursor.
  t.screen().cursorAbsolute(4, 3);
  EXPECT_EQ(
      formatTerm(t, vt, Content::none(),
                 TerminalExtras::margins | TerminalExtras::modes | TerminalExtras::cursorPosition),
      "\033[?6h\033[?7l\033[?1049h\033[?2004h\033[2;10r\033[3;6s\033[3;3H");
}

TEST(TerminalFormatter, PaletteAndPlain) {
  TestTerminal t(20, 3);
  t.print("hi");
  t->colors.palette.set(0, {1, 2, 3});
  const std::string html =
      formatTerm(t, kind(FormatKind::html), Content::whole(), TerminalExtras::all);
  EXPECT_EQ(html.rfind("<style>:root{--vt-palette-0: #010203;--vt-palette-1: #", 0), 0u);
  const size_t close = html.find("}</style>");
  ASSERT_NE(close, std::string::npos);
  // "}</style>" is 9 characters long, so the content follows the style block directly.
  EXPECT_EQ(html.find("<div"), close + 9);
  EXPECT_TRUE(endsWith(html, "hi</div>"));

  const std::string vt =
      formatTerm(t, kind(FormatKind::vt), Content::none(), TerminalExtras::palette);
  // Entry 1 was not changed and is still written, unlike modes, where defaults are skipped.
  EXPECT_EQ(vt.rfind("\033]4;0;rgb:01/02/03\033\\\033]4;1;rgb:", 0), 0u);
  EXPECT_TRUE(endsWith(vt, "\033]4;255;rgb:ee/ee/ee\033\\"));

  EXPECT_EQ(formatTerm(t, kind(FormatKind::plain), Content::whole(), TerminalExtras::all), "hi");
}

TEST(TerminalFormatter, PinMapCoversEveryByte) {
  TestTerminal t(10, 4);
  for (int i = 0; i < 400; i++) t.print(std::string(i ? "\n" : "") + "line" + std::to_string(i));
  t->modes.set(modes::Mode::bracketed_paste, true);
  t.screen().cursor.style.flags.set_bold(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  for (FormatKind k : {FormatKind::plain, FormatKind::vt, FormatKind::html}) {
    PinMap::Map map(Allocator::c());
    const std::string out = formatTerm(t, kind(k), Content::whole(), TerminalExtras::all, &map);
    ASSERT_FALSE(map.nodes.empty());
    for (size_t i = 1; i < map.nodes.size(); i++) {
      // Strictly rising starts mean that no page is recorded without entries of its own.
      EXPECT_LT(map.nodes[i - 1].index, map.nodes[i].index);
      EXPECT_NE(map.nodes[i - 1].node, map.nodes[i].node);
    }
    // The index one past the last byte has no pin.
    EXPECT_FALSE(map.get(out.size()).has_value());
    // "line399" is the last text: every byte of it maps to its own cell.
    const size_t at = out.rfind("line399");
    ASSERT_NE(at, std::string::npos);
    for (size_t i = 0; i < 7; i++) {
      const auto pin = map.get(at + i);
      ASSERT_TRUE(pin.has_value());
      EXPECT_EQ(pin->x, i);
      const page::Cell c = *Screen::pageOf(pin->node).getRowAndCell(pin->x, pin->y).cell;
      // The text is ASCII, so one byte can be compared directly with the codepoint of its cell.
      EXPECT_EQ(c.codepoint(), static_cast<uint32_t>(out[at + i]));
    }
  }
}

// The tail after the content (modes, cursor, ...) maps to copies of the last content entry. With
// 1,993 characters on a 20x6 screen the map is exactly full when the tail is copied, so it
// grows while copying its own last entry.
TEST(TerminalFormatter, PinMapTailWhenTheMapIsFull) {
  for (size_t n : {1, 20, 1993}) {
    SCOPED_TRACE(n);
    TerminalOptions opts;
    // 1,993 characters take 100 rows of 20 columns. Six are on screen and 94 in scrollback, within
    // this limit.
    opts.max_scrollback_rows = 200;
    TestTerminal t(20, 6, opts);
    t.print(std::string(n, 'a'));
    PinMap::Map map(Allocator::c());
    const std::string out =
        formatTerm(t, kind(FormatKind::vt), Content::whole(), TerminalExtras::all, &map);
    ASSERT_FALSE(out.empty());
    const auto last = map.get(out.size() - 1);
    ASSERT_TRUE(last.has_value());
    // A copy taken from storage already released by the growth could hold arbitrary coordinates,
    // so both are checked against the page.
    EXPECT_LT(last->x, 20);
    EXPECT_LT(last->y, Screen::pageOf(last->node).size.rows);
  }
}

// Bytes after the last text (line breaks, extras) belong to the row of that text even when pages
// after it wrote nothing: each maps to a cell of its own page.
TEST(TerminalFormatter, PinMapTailAfterABlankLastPage) {
  struct Case {
    bool trim;
    uint16_t extras;
  };
  // Without trimming or extras, the bytes after the text are the line breaks of the blank rows.
  // With both, those breaks are gone and the bytes are the terminal state.
  for (const Case& c : {Case{false, 0}, Case{true, TerminalExtras::all}}) {
    SCOPED_TRACE(c.trim);
    TestTerminal t(215, 5);
    // "abc" lands on row 200, counted from 0, followed by 40 blank rows. The check below makes
    // sure that this needs more than one page.
    t.print(std::string(200, '\n') + "abc" + std::string(40, '\n'));
    ASSERT_NE(t.screen().page_list.first, t.screen().page_list.last);
    PinMap::Map map(Allocator::c());
    const std::string out =
        formatTerm(t, kind(FormatKind::vt, false, c.trim), Content::whole(), c.extras, &map);
    const size_t after = out.find("abc") + 3;
    ASSERT_LT(after, out.size());
    const auto text = map.get(after - 1);
    const auto next = map.get(after);
    ASSERT_TRUE(text && next);
    EXPECT_EQ(next->node, text->node);
    EXPECT_EQ(next->y, text->y);
    for (size_t i = 0; i < out.size(); i++) {
      const auto pin = map.get(i);
      ASSERT_TRUE(pin.has_value()) << i;
      ASSERT_LT(pin->y, Screen::pageOf(pin->node).size.rows) << i;
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::formatter
