/*
 * Checks the bytes written by the style writers and the page formatter, along with the cell
 * recorded for each byte and the blanks still owed at the end. The page tests print into a small
 * TestTerminal and take its first page; all but the out-of-memory one then go through formatPage,
 * which also checks that the map is as long as the text. The last two tests use random screens
 * made from fixed seeds, so a failing seed rebuilds the same screen. Helpers that change the
 * cursor must run before the print they are meant for, since cells take the style and position
 * current at that moment.
 */
#include "format/formatter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "format/style_format.h"
#include "lib/FailingAllocator_test_util.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::formatter {
namespace {

using testing::TestTerminal;

// Copies the bytes, so the result stays valid after the writer is gone.
std::string vec(const BufferWriter& w) { return std::string(w.written()); }

// What one formatter run leaves behind: map[i] is the page cell that byte text[i] stands for, and
// state holds the breaks and blanks that were owed but not written when the range ended.
struct PageOut {
  std::string text;
  PendingBlanks state;
  std::vector<point::Coordinate> map;
};

// Formats with the map attached and returns copies, so the result outlives the writer and list
// declared here. tweak runs after the other fields are set and can override any of them, such as
// the range or the incoming state; as a plain function pointer it takes only lambdas without
// captures. If formatting fails, the test is marked as failed but goes on with a default state.
PageOut formatPage(const page::Page& page, FormatOptions o, void (*tweak)(PageFormatter&) = nullptr,
                   bool runs = true) {
  BufferWriter w(Allocator::c());
  datastruct::ArrayList<point::Coordinate> list(Allocator::c());
  PageFormatter f(page, o);
  f.pin_map = PagePinMap{&list, 0};
  f.runs = runs;
  if (tweak) tweak(f);
  auto r = f.formatWithState(w);
  EXPECT_TRUE(r.has_value());
  PageOut out{vec(w), r.value_or(PendingBlanks{}), {}};
  out.map.assign(list.begin(), list.end());
  EXPECT_EQ(out.map.size(), out.text.size()) << "one pin-map entry per byte";
  return out;
}

page::Page& firstPage(TestTerminal& t) { return Screen::pageOf(t.screen().page_list.first); }

FormatOptions kind(FormatKind k) {
  FormatOptions o;
  o.kind = k;
  return o;
}

// Setting the flag is not enough: manualStyleUpdate has to intern the changed style before printed
// cells can refer to it. A failed ASSERT here leaves this helper but not the test that called it.
void setBold(TestTerminal& t, bool on) {
  t.screen().cursor.style.flags.set_bold(on);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
}

// A print that filled the last column leaves a wrap pending. It is cleared so that the next
// character lands at (x, y) instead of wrapping first.
void moveTo(TestTerminal& t, uint16_t x, uint16_t y) {
  t.screen().cursorAbsolute(x, y);
  t.screen().cursor.pending_wrap = false;
}

// --- Style formatters ---------------------------------------------------------------------

struct StyleCase {
  const char* name;
  style::Style style;
  bool with_palette;
  std::string vt;
  std::string html;  // empty: not checked
};
// GoogleTest calls this to show the parameter in messages; without it the struct would be dumped
// as raw bytes.
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

// Lets a style with several attributes be built inside the parameter list below, where statements
// cannot stand.
style::Style makeStyle(void (*f)(style::Style&)) {
  style::Style s;
  f(s);
  return s;
}

class StyleFormat : public ::testing::TestWithParam<StyleCase> {};

TEST_P(StyleFormat, VtAndHtml) {
  const StyleCase& c = GetParam();
  color::Palette table = color::builtinPalette();
  // Index 7 is pinned to a known colour so that the paletteTable case does not depend on the
  // built-in table.
  table[7] = {204, 204, 204};
  const color::Palette* p = c.with_palette ? &table : nullptr;
  BufferWriter vt(Allocator::c());
  ASSERT_TRUE(style::VTFormatter::format(c.style, p, vt));
  EXPECT_EQ(vec(vt), c.vt);
  if (!c.html.empty()) {
    BufferWriter html(Allocator::c());
    ASSERT_TRUE(style::HtmlFormatter::formatOpen(p, html, c.style));
    EXPECT_EQ(vec(html), c.html);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StyleFormat,
    ::testing::Values(
        StyleCase{"default", {}, false, "\033[0m", "<div style=\"display: inline;\">"},
        StyleCase{"boldItalicFaintPaletteRed", makeStyle([](style::Style& s) {
                    // The setters run in a different order from the output: SGR comes out as bold,
                    // faint, italic (1, 2, 3), while the CSS puts the colour first, then weight,
                    // style and opacity.
                    s.flags.set_bold(true);
                    s.flags.set_italic(true);
                    s.flags.set_faint(true);
                    s.fg_color = style::Color::palette(1);
                  }),
                  false, "\033[0m\033[1m\033[2m\033[3m\033[38;5;1m",
                  "<div style=\"display: inline;color: var(--vt-palette-1);font-weight: "
                  "bold;font-style: italic;opacity: 0.5;\">"},
        StyleCase{"curlyRgbUnderline", makeStyle([](style::Style& s) {
                    // The curly kind becomes 4:3 in SGR and wavy in CSS. The underline colour
                    // travels separately, as SGR 58 or text-decoration-color.
                    s.flags.set_underline(style::Underline::curly);
                    s.underline_color = style::Color::rgb({255, 0, 128});
                  }),
                  false, "\033[0m\033[4:3m\033[58;2;255;0;128m",
                  "<div style=\"display: inline;text-decoration-color: rgb(255, 0, "
                  "128);text-decoration-line: underline;text-decoration-style: wavy;\">"},
        StyleCase{"strikeBlink", makeStyle([](style::Style& s) {
                    // Both lines share one text-decoration-line property, because a second
                    // declaration of it would replace the first.
                    s.flags.set_strikethrough(true);
                    s.flags.set_blink(true);
                  }),
                  false, "\033[0m\033[5m\033[9m",
                  "<div style=\"display: inline;text-decoration-line: line-through blink;\">"},
        StyleCase{"paletteTable", makeStyle([](style::Style& s) {
                    // With a table given, index 7 is resolved in both forms: SGR uses
                    // 38;2;204;204;204 rather than 38;5;7, and CSS uses rgb() rather than the
                    // variable.
                    s.fg_color = style::Color::palette(7);
                    s.bg_color = style::Color::rgb({24, 27, 33});
                  }),
                  true, "\033[0m\033[38;2;204;204;204m\033[48;2;24;27;33m",
                  "<div style=\"display: inline;color: rgb(204, 204, 204);background-color: "
                  "rgb(24, 27, 33);\">"},
        StyleCase{"everything", makeStyle([](style::Style& s) {
                    // This is the longest SGR form: 4 bytes of reset, 7 flags of 4, overline with
                    // 5, the underline kind with 6 and three colours of 19 make 100 bytes.
                    s.flags.bits = 0x05FF;  // every flag, dashed underline
                    s.fg_color = style::Color::rgb({255, 255, 255});
                    s.bg_color = style::Color::rgb({255, 255, 255});
                    s.underline_color = style::Color::rgb({255, 255, 255});
                  }),
                  false,
                  "\033[0m\033[1m\033[2m\033[3m\033[5m\033[7m\033[8m\033[9m\033[53m\033[4:5m"
                  "\033[38;2;255;255;255m\033[48;2;255;255;255m\033[58;2;255;255;255m",
                  "<div style=\"display: inline;color: rgb(255, 255, 255);background-color: "
                  "rgb(255, 255, 255);text-decoration-color: rgb(255, 255, "
                  "255);text-decoration-line: underline line-through overline "
                  "blink;text-decoration-style: dashed;font-weight: bold;font-style: "
                  "italic;opacity: 0.5;visibility: hidden;filter: invert(100%);\">"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Page formatter -----------------------------------------------------------------------

TEST(PageFormatter, BlankRowsOweLineBreaks) {
  // The text fills rows 0 and 4 and leaves rows 1 to 3 blank. Those rows still count, so four
  // breaks separate "ab" from "c".
  TestTerminal t(80, 5);
  t.print("ab\n\n\n\nc");
  const PageOut plain = formatPage(firstPage(t), kind(FormatKind::plain));
  EXPECT_EQ(plain.text, "ab\n\n\n\nc");
  // The break that ends the last row is not written but handed back, so that a following page can
  // write it if it has text.
  EXPECT_EQ(plain.state, (PendingBlanks{1, 0}));
  // The breaks stand for the last cell before them, then column 0 of each row after.
  EXPECT_EQ(plain.map[2], (point::Coordinate{1, 0}));
  EXPECT_EQ(plain.map[3], (point::Coordinate{0, 1}));
  EXPECT_EQ(plain.map[5], (point::Coordinate{0, 3}));
  EXPECT_EQ(plain.map[6], (point::Coordinate{0, 4}));

  const PageOut html = formatPage(firstPage(t), kind(FormatKind::html));
  const std::string head = "<div style=\"font-family: monospace; white-space: pre;\">";
  EXPECT_EQ(html.text, head + "ab\n\n\n\nc</div>");
  // Here the wrapper is closed at the end of the text, and no break is left owing.
  EXPECT_EQ(html.state.lineBreaks, 0u);

  const PageOut vt = formatPage(firstPage(t), kind(FormatKind::vt));
  // VT output needs the carriage return as well, since a line feed alone would keep the column.
  EXPECT_EQ(vt.text, "ab\r\n\r\n\r\n\r\nc");
}

TEST(PageFormatter, TrailingSpacesAndTheirCells) {
  TestTerminal t(80, 3);
  t.print("a   b  \n \na b ");
  FormatOptions o = kind(FormatKind::plain);
  o.trimTrailing = true;
  const PageOut trimmed = formatPage(firstPage(t), o);
  // The all-space row is not blank: its break is written, its spaces are dropped.
  EXPECT_EQ(trimmed.text, "a   b\n\na b");
  // Each carried blank stands for its own column.
  EXPECT_EQ(trimmed.map[1], (point::Coordinate{1, 0}));
  EXPECT_EQ(trimmed.map[2], (point::Coordinate{2, 0}));
  EXPECT_EQ(trimmed.map[3], (point::Coordinate{3, 0}));
  EXPECT_EQ(trimmed.map[4], (point::Coordinate{4, 0}));

  // Without trimming, printed spaces stay, yet the cells of each row that were never written still
  // add nothing.
  const PageOut kept = formatPage(firstPage(t), kind(FormatKind::plain));
  EXPECT_EQ(kept.text, "a   b  \n \na b ");
}

TEST(PageFormatter, VtGapsBackgroundRunsAndStyles) {
  TestTerminal t(80, 3);
  t.print("x");
  // Leaves columns 1 to 9 unwritten, a gap of nine cells that VT output crosses with one
  // cursor-forward of 9.
  moveTo(t, 10, 0);
  t.print("y");
  // Row 1: three palette-1 background cells, then a default "t".
  page::Page& p = firstPage(t);
  for (uint16_t x = 0; x < 3; x++) {
    // These cells are written into the page directly because they hold a background colour and no
    // character.
    page::Cell* c = p.getRowAndCell(x, 1).cell;
    c->set_content_tag(page::ContentTag::background_palette);
    c->set_color_palette(1);
  }
  moveTo(t, 3, 1);
  t.print("t");
  moveTo(t, 0, 2);
  setBold(t, true);
  t.print("bold");
  setBold(t, false);
  // The coloured run takes two sequences: 3X erases three cells in the current background but
  // leaves the cursor where it is, so 3C has to step over them. The bold text is the last thing on
  // the page and still gets a closing reset.
  const PageOut vt = formatPage(firstPage(t), kind(FormatKind::vt));
  EXPECT_EQ(vt.text,
            "x\033[9Cy\r\n\033[0m\033[48;5;1m\033[3X\033[3C\033[0mt\r\n\033[0m\033[1mbold\033[0m");
  // The cursor-forward bytes stand for the first skipped cell; the run for its first cell.
  EXPECT_EQ(vt.map[1], (point::Coordinate{1, 0}));
  // Byte 14 lies inside the background sequence, which takes bytes 12 to 20 after "x", the 4-byte
  // move, "y", the line break and the 4-byte reset.
  EXPECT_EQ(vt.map[14], (point::Coordinate{0, 1}));
}

TEST(PageFormatter, BoldRowThenNextRow) {
  TestTerminal t(80, 2);
  setBold(t, true);
  t.print("bold");
  setBold(t, false);
  t.print("\nnext");
  // The style is closed before the line break, so the break itself and the next row are unstyled.
  // HTML follows the same order with its closing tag.
  EXPECT_EQ(formatPage(firstPage(t), kind(FormatKind::vt)).text,
            "\033[0m\033[1mbold\033[0m\r\nnext");
  EXPECT_EQ(formatPage(firstPage(t), kind(FormatKind::html)).text,
            "<div style=\"font-family: monospace; white-space: pre;\"><div style=\"display: "
            "inline;font-weight: bold;\">bold</div>\nnext</div>");
}

TEST(PageFormatter, HtmlEscapingAndLinks) {
  TestTerminal t(80, 2);
  // The last two bytes are U+00E9 in UTF-8. In HTML text it becomes the numeric reference 233,
  // while inside the href below the bytes stay as they are and only the markup characters are
  // escaped.
  t.print("<b&>\"'\xC3\xA9");
  moveTo(t, 0, 1);
  const std::string uri = "https://ex.am/\xC3\xA9?a=1&b=\"<>\"";
  ASSERT_TRUE(t.screen().startHyperlink(
      std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
  t.print("L");
  t.screen().endHyperlink();
  t.print("n");
  const PageOut html = formatPage(firstPage(t), kind(FormatKind::html));
  const std::string head = "<div style=\"font-family: monospace; white-space: pre;\">";
  EXPECT_EQ(html.text, head +
                           "&lt;b&amp;&gt;&quot;&#39;&#233;\n"
                           "<a href=\"https://ex.am/\xC3\xA9?a=1&amp;b=&quot;&lt;&gt;&quot;\">L"
                           "</a>n</div>");
  // VT output does not escape anything: the URI goes into an OSC 8 sequence unchanged, and an OSC
  // 8 with an empty URI ends the link before "n".
  const PageOut vt = formatPage(firstPage(t), kind(FormatKind::vt));
  EXPECT_EQ(vt.text, "<b&>\"'\xC3\xA9\r\n\033]8;;" + uri + "\033\\L\033]8;;\033\\n");
}

TEST(PageFormatter, WideCharactersAtTheRangeStart) {
  TestTerminal t(10, 2);
  t.print(
      "a\xE4\xB8\xAD"
      "b");  // 中 in columns 1-2
  moveTo(t, 9, 1);
  t.print("\xE4\xB8\xAD");  // does not fit: spacer head in column 9 of row 1, wraps
  // Column 2 is the second half of the wide character. The range start moves back to column 1, so
  // the character is written whole and its bytes map to its first cell.
  const PageOut tail = formatPage(firstPage(t), kind(FormatKind::plain), [](PageFormatter& f) {
    f.startX = 2;
    f.endY = 0;
  });
  EXPECT_EQ(tail.text,
            "\xE4\xB8\xAD"
            "b");
  EXPECT_EQ(tail.map[0], (point::Coordinate{1, 0}));

  // The range is the spacer head alone. It is padding for the wrap, so it gives no text and leaves
  // neither a break nor blanks owing.
  const PageOut head = formatPage(firstPage(t), kind(FormatKind::plain), [](PageFormatter& f) {
    f.startX = 9;
    f.startY = 1;
    f.endY = 1;
  });
  EXPECT_EQ(head.text, "");
  EXPECT_EQ(head.state, (PendingBlanks{0, 0}));
}

TEST(PageFormatter, JoinWrappedCarriesBlanks) {
  TestTerminal t(6, 2);
  t.print("abcd");
  page::Page& p = firstPage(t);
  // "abcd" is too short to wrap in six columns, so the two rows are linked by hand. The unwritten
  // columns 4 and 5 then lie inside one logical line and come out as two spaces before "z".
  p.getRow(0)->set_wrap(true);
  p.getRow(1)->set_wrap_continuation(true);
  moveTo(t, 0, 1);
  t.print("z");
  FormatOptions o = kind(FormatKind::plain);
  o.joinWrapped = true;
  const PageOut plain = formatPage(p, o);
  EXPECT_EQ(plain.text, "abcd  z");
  EXPECT_EQ(plain.map[4], (point::Coordinate{4, 0}));
  EXPECT_EQ(plain.map[5], (point::Coordinate{5, 0}));

  // VT cannot move the cursor back over the wrap: the blanks become spaces, unstyled.
  setBold(t, true);
  moveTo(t, 0, 0);
  t.print("abcd");
  setBold(t, false);
  o.kind = FormatKind::vt;
  EXPECT_EQ(formatPage(p, o).text, "\033[0m\033[1mabcd\033[0m  z");
}

// Blanks that open a joined row are spaces in VT, with the style reset and set again after them,
// and the run fast path writes what the per-cell way writes.
TEST(PageFormatter, JoinWrappedRowOpeningWithBlanks) {
  // "abcd" fills row 0 exactly and leaves a wrap pending, which moveTo clears before "ef" is
  // placed in the last two columns of row 1.
  TestTerminal t(4, 2);
  setBold(t, true);
  t.print("abcd");
  moveTo(t, 2, 1);
  t.print("ef");
  page::Page& p = firstPage(t);
  p.getRow(0)->set_wrap(true);
  p.getRow(1)->set_wrap_continuation(true);
  FormatOptions o = kind(FormatKind::vt);
  o.joinWrapped = true;
  const std::string want = "\033[0m\033[1mabcd\033[0m  \033[0m\033[1mef";
  // Only the beginning is compared with the literal; the whole text is covered by the comparison
  // of both paths below.
  EXPECT_EQ(formatPage(p, o, nullptr, true).text.substr(0, want.size()), want);
  EXPECT_EQ(formatPage(p, o, nullptr, true).text, formatPage(p, o, nullptr, false).text);
}

TEST(PageFormatter, RangesAndIncomingState) {
  // With two breaks and three blanks coming in, the breaks are written but no spaces appear before
  // "hello". Starting one column or one row later drops the incoming state altogether.
  TestTerminal t(10, 2);
  t.print("hello\nworld");
  // Applied at (0, 0) only.
  EXPECT_EQ(formatPage(firstPage(t), kind(FormatKind::plain),
                       [](PageFormatter& f) {
                         f.incoming = PendingBlanks{2, 3};
                       })
                .text,
            "\n\nhello\nworld");
  EXPECT_EQ(formatPage(firstPage(t), kind(FormatKind::plain),
                       [](PageFormatter& f) {
                         f.incoming = PendingBlanks{2, 3};
                         f.startX = 1;
                       })
                .text,
            "ello\nworld");
  EXPECT_EQ(formatPage(firstPage(t), kind(FormatKind::plain),
                       [](PageFormatter& f) {
                         f.incoming = PendingBlanks{2, 3};
                         f.startY = 1;
                       })
                .text,
            "world");
  // An empty range writes nothing, not even the header, and hands the state back.
  const PageOut empty = formatPage(firstPage(t), kind(FormatKind::html), [](PageFormatter& f) {
    f.incoming = PendingBlanks{2, 3};
    // The last column is 9, so a start at 10 selects no cell.
    f.startX = 10;
  });
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.state, (PendingBlanks{2, 3}));
  // Rectangle: every row cut to the same columns.
  EXPECT_EQ(formatPage(firstPage(t), kind(FormatKind::plain),
                       [](PageFormatter& f) {
                         // Both bounds are inclusive: columns 1 to 3 of "hello" give "ell", and
                         // those of "world" give "orl".
                         f.startX = 1;
                         f.endX = 3;
                         f.rectangle = true;
                       })
                .text,
            "ell\norl");
}

TEST(PageFormatter, CodepointMapAndHeaders) {
  TestTerminal t(10, 1);
  t.print("abc");
  // The ranges overlap on 'b': 'a' and 'c' become "x", while 'b' becomes an arrow and "!", four
  // bytes that all belong to one cell.
  const CodepointReplacement entries[] = {
      {'a', 'c', 'x', std::nullopt},
      {'b', 'b', 0, std::string_view("\xE2\x86\x92!")},  // later entry wins
  };
  FormatOptions o = kind(FormatKind::vt);
  o.codepointMap = entries;
  // VT states colours as two-digit hex, so 24, 27, 33 reads 18/1b/21, and puts foreground (OSC 10)
  // before background (OSC 11). The HTML header lists the background first.
  o.foreground = color::RGB{1, 2, 255};
  o.background = color::RGB{24, 27, 33};
  const PageOut vt = formatPage(firstPage(t), o);
  EXPECT_EQ(vt.text, "\033]10;rgb:01/02/ff\033\\\033]11;rgb:18/1b/21\033\\x\xE2\x86\x92!x");
  EXPECT_EQ(vt.map.back(), (point::Coordinate{2, 0}));
  // The replacement text passes through the HTML escaping too: the arrow, U+2192, is written as
  // the reference 8594.
  o.kind = FormatKind::html;
  EXPECT_EQ(formatPage(firstPage(t), o).text,
            "<div style=\"font-family: monospace; white-space: pre;background-color: "
            "#181b21;color: #0102ff;\">x&#8594;!x</div>");
}

TEST(PageFormatter, PinMapOutOfMemory) {
  TestTerminal t(20, 3);
  t.print("some text\nmore text\nlast");
  lib::FailingAllocator fa;
  // Each round makes a later allocation fail, until one round needs fewer allocations than that
  // and succeeds. Only the pin map uses the failing allocator, so the text writer cannot be the
  // source of the error.
  for (size_t i = 0;; i++) {
    datastruct::ArrayList<point::Coordinate> list(fa.allocator());
    fa.failAt(i);
    BufferWriter w(Allocator::c());
    PageFormatter f(firstPage(t), kind(FormatKind::vt));
    f.pin_map = PagePinMap{&list, 0};
    auto r = f.formatWithState(w);
    // Switched off before the results are looked at, so the planned failure applies to the
    // formatting call alone.
    fa.neverFail();
    if (r) {
      EXPECT_EQ(list.size(), w.written().size());
      break;
    }
    EXPECT_EQ(r.error(), Error::OutOfMemory);
  }
  // The list of every round has been destroyed by now, so a block still alive would have leaked on
  // a failure path.
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// --- Differential: the run fast path against the cell-by-cell rules ----------------------

// Fills the terminal with random text, styles, wide characters, graphemes, background cells
// and links.
void fillRandom(TestTerminal& t, uint32_t seed) {
  // The standard fixes the output of mt19937, and plain remainders are used instead of
  // distributions, whose results differ between libraries.
  std::mt19937 rng(seed);
  Screen& s = t.screen();
  const char* texts[] = {"a", " ", "  ", "word", "\xE4\xB8\xAD", "e\xCC\x81", "<&>", "\xC3\xA9"};
  for (uint16_t y = 0; y < t->rows; y++) {
    moveTo(t, 0, y);
    // A step starts at column cols - 3 at the latest, but its text may go further: "word" begun at
    // column 37 of 40 wraps its last letter to the next row.
    while (s.cursor.x + 2 < t->cols) {
      // Of 16 outcomes, two change the style, one each starts a link, ends a link, skips cells or
      // paints a background, and the other ten print text.
      const unsigned r = rng() % 16;
      if (r < 2) {
        // Each change starts from the default style, so attributes do not pile up until every cell
        // has them all.
        s.cursor.style = {};
        if (rng() % 2) s.cursor.style.flags.set_bold(true);
        if (rng() % 2) s.cursor.style.fg_color = style::Color::palette(rng() % 16);
        if (rng() % 3 == 0) s.cursor.style.bg_color = style::Color::rgb({1, 2, 3});
        ASSERT_TRUE(s.manualStyleUpdate());
      } else if (r == 2) {
        // With only three URIs the same link often comes back, both next to itself and after a
        // gap.
        const std::string uri = "u" + std::to_string(rng() % 3);
        ASSERT_TRUE(s.startHyperlink(
            std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
      } else if (r == 3) {
        s.endHyperlink();
      } else if (r == 4) {
        // The step is capped at the last column: from column 37 of 40 it moves by at most 2.
        s.cursorRight(
            static_cast<uint16_t>(std::min<int>(1 + rng() % 3, t->cols - 1 - s.cursor.x)));
      } else if (r == 5) {
        // The page and row come from the cursor's pin, not from y, which counts screen rows and
        // differs from the page row once the screen has scrolled.
        page::Page& p = Screen::pageOf(s.cursor.page_pin->node);
        const uint16_t n = static_cast<uint16_t>(1 + rng() % 3);
        for (uint16_t k = 0; k < n && s.cursor.x + k < t->cols; k++) {
          page::Cell* c = p.getRowAndCell(s.cursor.x + k, s.cursor.page_pin->y).cell;
          // The cell is about to be overwritten raw, which would bypass the page's records of
          // styles, graphemes and links and could cut a wide character in half. Painting therefore
          // stops at the first cell that has any of these.
          if (c->wide() != page::Wide::narrow || c->hasGrapheme() || c->hyperlink()) break;
          if (c->hasStyling()) break;
          *c = page::Cell{};
          c->set_content_tag(page::ContentTag::background_palette);
          // Two colours only, so that neighbouring cells often match and form longer runs.
          c->set_color_palette(static_cast<uint8_t>(rng() % 2));
        }
        s.cursorRight(static_cast<uint16_t>(std::min<int>(n, t->cols - 1 - s.cursor.x)));
      } else {
        t.print(texts[rng() % 8]);
      }
    }
    // About a third of the rows are marked as wrapped, whatever their content, which gives
    // joinWrapped something to act on.
    if (rng() % 3 == 0) {
      Screen::pageOf(s.cursor.page_pin->node).getRow(s.cursor.page_pin->y)->set_wrap(true);
    }
  }
}

// Forty seeds, three kinds and four option sets give 480 comparisons of text, map and owed state.
TEST(PageFormatter, RunsMatchCellByCellRules) {
  for (uint32_t seed = 0; seed < 40; seed++) {
    TestTerminal t(40, 8);
    fillRandom(t, seed);
    for (FormatKind k : {FormatKind::plain, FormatKind::vt, FormatKind::html}) {
      for (int flags = 0; flags < 4; flags++) {
        FormatOptions o = kind(k);
        // Bit 0 joins wrapped rows and bit 1 trims trailing blanks, so 3 turns on both.
        o.joinWrapped = flags & 1;
        o.trimTrailing = flags & 2;
        const PageOut fast = formatPage(firstPage(t), o, nullptr, true);
        const PageOut slow = formatPage(firstPage(t), o, nullptr, false);
        ASSERT_EQ(fast.text, slow.text) << "seed " << seed << " kind " << int(k);
        ASSERT_EQ(fast.map, slow.map) << "seed " << seed << " kind " << int(k);
        ASSERT_EQ(fast.state, slow.state);
      }
    }
  }
}

// Every byte of a character maps to the cell holding that character.
TEST(PageFormatter, PinMapPointsAtTheCellOfEachCharacter) {
  for (uint32_t seed = 100; seed < 120; seed++) {
    TestTerminal t(40, 8);
    fillRandom(t, seed);
    // HTML is left out because letters in its tags would look like screen text.
    for (FormatKind k : {FormatKind::plain, FormatKind::vt}) {
      const PageOut out = formatPage(firstPage(t), kind(k));
      page::Page& p = firstPage(t);
      const std::string& o = out.text;
      for (size_t i = 0; i < o.size(); i++) {
        if (o[i] == '\033') {  // skip the whole escape sequence
          if (o[i + 1] == '[') {
            // The scan starts behind the bracket, because '[' itself lies in the range of final
            // bytes and would end it at once. It stops on the final byte, and the outer loop steps
            // past that.
            for (i += 2; !(o[i] >= 0x40 && o[i] <= 0x7E); i++) {
            }
          } else {
            // An OSC 8 string holds the letters of its URI, which are no screen text, so
            // everything up to the closing ESC and backslash is skipped.
            for (i += 2; !(o[i] == '\033' && o[i + 1] == '\\'); i++) {
            }
            i++;
          }
          continue;
        }
        const char ch = o[i];
        // Bytes of multi-byte characters, spaces, breaks and symbols fall outside a to z. The 'e'
        // with a combining accent is still checked, since its cell reports the base letter.
        if (ch < 'a' || ch > 'z') continue;
        const point::Coordinate c = out.map[i];
        const page::Cell cell = *p.getRowAndCell(c.x, c.y).cell;
        ASSERT_EQ(cell.codepoint(), static_cast<uint32_t>(ch)) << "seed " << seed << " byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::formatter
