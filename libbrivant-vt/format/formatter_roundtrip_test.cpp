// Round trip: the VT form of a screen, replayed on a fresh terminal, gives the same cells. The
// replayer understands exactly the sequences the page formatter writes for content (text,
// CR LF, CUF, ECH, SGR, OSC 8) and drives the terminal with direct calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format/formatter.h"
#include "handler/stream_terminal.h"
#include "parser/stream.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::formatter {
namespace {

using testing::TestTerminal;

// Splits a parameter list at ';' or ':' into numbers. The list starts with one 0, so an empty body
// gives {0} and an empty field counts as 0: "4:3" gives {4, 3}, "1;;5" gives {1, 0, 5}. Characters
// other than the separators are taken as digits without a check.
std::vector<int> params(std::string_view s) {
  std::vector<int> out{0};
  for (char c : s) {
    if (c == ';' || c == ':') {
      out.push_back(0);
    } else {
      out.back() = out.back() * 10 + (c - '0');
    }
  }
  return out;
}

// Reads the colour that follows a 38, 48 or 58 at p[i] and leaves i on its last number, so that
// the caller's i++ lands on the next attribute. For 38;5;200 with i = 0, i ends at 2; for
// 38;2;r;g;b it ends at 4 and the components are p[2] to p[4]. The list must hold the complete
// colour.
style::Color sgrColor(const std::vector<int>& p, size_t& i) {
  if (p[i + 1] == 5) {
    i += 2;
    return style::Color::palette(static_cast<uint8_t>(p[i]));
  }
  i += 4;
  return style::Color::rgb(
      {static_cast<uint8_t>(p[i - 2]), static_cast<uint8_t>(p[i - 1]), static_cast<uint8_t>(p[i])});
}

void applySgr(Screen& s, std::string_view body) {
  const std::vector<int> p = params(body);
  style::Style& st = s.cursor.style;
  // The formatter writes "4:n" as its own sequence; any other list is one attribute.
  if (p.size() == 2 && p[0] == 4 && body.find(':') != std::string_view::npos) {
    // The number after the colon is the enum value itself, so "4:3" sets the underline whose value
    // is 3. Without this branch the loop below would read 4 as a single underline and 3 as italic.
    st.flags.set_underline(static_cast<style::Underline>(p[1]));
  } else {
    for (size_t i = 0; i < p.size(); i++) {
      switch (p[i]) {
        case 0:
          st = {};
          break;
        case 1:
          st.flags.set_bold(true);
          break;
        case 2:
          st.flags.set_faint(true);
          break;
        case 3:
          st.flags.set_italic(true);
          break;
        case 4:
          st.flags.set_underline(style::Underline::single);
          break;
        case 5:
          st.flags.set_blink(true);
          break;
        case 7:
          st.flags.set_inverse(true);
          break;
        case 8:
          st.flags.set_invisible(true);
          break;
        case 9:
          st.flags.set_strikethrough(true);
          break;
        case 53:
          st.flags.set_overline(true);
          break;
        case 38:
          st.fg_color = sgrColor(p, i);
          break;
        case 48:
          st.bg_color = sgrColor(p, i);
          break;
        case 58:
          st.underline_color = sgrColor(p, i);
          break;
        // A number not handled above fails the test instead of being dropped, so new formatter
        // output can't slip past the replayer.
        default:
          ADD_FAILURE() << "unexpected SGR " << p[i];
      }
    }
  }
  // The switch edits the cursor's style in place; this call has to follow before more text is
  // printed, as after the other direct style edits in these tests.
  ASSERT_TRUE(s.manualStyleUpdate());
}

// Walks the bytes once, collecting plain text until a control sequence starts. Each of the three
// sequence branches flushes that text first, so that it is printed with the pen, link and position
// that were in force when it was written.
void replay(TestTerminal& t, const std::string& vt) {
  Screen& s = t.screen();
  std::string text;
  const auto flushText = [&] {
    if (!text.empty()) t.print(text);
    text.clear();
  };
  for (size_t i = 0; i < vt.size();) {
    const char c = vt[i];
    if (c == '\r') {
      flushText();
      ASSERT_EQ(vt[i + 1], '\n');
      ASSERT_TRUE(t->index());
      s.cursorHorizontalAbsolute(0);
      // A row that filled the last column leaves a wrap pending. Were it kept, the first character
      // after the line break would wrap again and land one row too low.
      s.cursor.pending_wrap = false;
      i += 2;
    } else if (c == '\033' && vt[i + 1] == '[') {
      flushText();
      size_t j = i + 2;
      while (!(vt[j] >= 0x40 && vt[j] <= 0x7E)) j++;
      const std::string_view body(vt.data() + i + 2, j - i - 2);
      // A missing count means 1, so "\033[C" moves one column. SGR doesn't use n: applySgr parses
      // the body itself, where an empty body becomes 0, a reset.
      const int n = body.empty() ? 1 : params(body)[0];
      switch (vt[j]) {
        case 'm':
          applySgr(s, body);
          break;
        case 'C':
          // Clamped to the last column: at x = 28 on 30 columns, a count of 5 moves by 1.
          s.cursorRight(static_cast<uint16_t>(std::min<int>(n, s.cols() - 1 - s.cursor.x)));
          break;
        case 'X': {
          // Erase in the current background: the cells get the pen's background alone.
          page::Page& p = s.cursorPage();
          // Stops at the right edge and leaves the cursor where it is. At x = 28 on 30 columns, a
          // count of 5 blanks columns 28 and 29.
          for (int k = 0; k < n && s.cursor.x + k < s.cols(); k++) {
            *p.getRowAndCell(s.cursor.x + k, s.cursor.page_pin->y).cell = s.blankCell();
          }
          break;
        }
        default:
          ADD_FAILURE() << "unexpected CSI " << vt[j];
      }
      i = j + 1;
    } else if (c == '\033' && vt[i + 1] == ']') {
      flushText();
      const size_t end = vt.find("\033\\", i);
      const std::string_view body(vt.data() + i + 2, end - i - 2);
      EXPECT_EQ(body.substr(0, 2), "8;");
      const std::string_view rest = body.substr(2);
      // After "8;" comes a parameter field, then the URI. Splitting at the first ';' keeps later
      // semicolons inside the URI. The parameter field, which may hold an id, is ignored.
      const size_t semi = rest.find(';');
      const std::string_view uri = rest.substr(semi + 1);
      // OSC 8 with an empty URI closes the open link.
      if (uri.empty()) {
        s.endHyperlink();
      } else {
        ASSERT_TRUE(s.startHyperlink(
            std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
      }
      // Skips the two-byte terminator, ESC and backslash.
      i = end + 2;
    } else {
      text += c;
      i++;
    }
  }
  // Text after the last sequence has no later branch to flush it.
  flushText();
}

// A cell reduced to what can be compared between two terminals. Style and hyperlink ids are looked
// up in the cell's own page, so the values behind them are stored here instead of the ids.
struct CellView {
  uint32_t cp;
  page::Wide wide;
  style::Style style;
  std::string link;
  bool operator==(const CellView& o) const {
    return cp == o.cp && wide == o.wide && style.eql(o.style) && link == o.link;
  }
};

// Reads the active area row by row, resolving ids through the page that holds each row, since rows
// may lie in different pages.
std::vector<CellView> cells(TestTerminal& t) {
  std::vector<CellView> out;
  Screen& s = t.screen();
  for (uint16_t y = 0; y < t->rows; y++) {
    const auto pin = s.page_list.pin(Point{PointTag::active, {0, y}});
    page::Page& p = Screen::pageOf(pin->node);
    const page::Row* row = p.getRow(pin->y);
    for (const page::Cell& c : p.getCells(row)) {
      CellView v{0, c.wide(), {}, {}};
      // A cell that holds just a background colour becomes a style with that background and
      // codepoint 0. A space printed with the same background has codepoint ' ' and so doesn't
      // compare equal.
      if (c.content_tag() == page::ContentTag::background_palette) {
        v.style.bg_color = style::Color::palette(c.color_palette());
      } else if (c.content_tag() == page::ContentTag::background_rgb) {
        v.style.bg_color = style::Color::rgb(c.color_rgb());
      } else {
        // A styled empty cell comes back as a styled space.
        v.cp = c.codepoint() == 0 && c.style_id() != 0 ? ' ' : c.codepoint();
        if (c.style_id() != 0) v.style = p.styles.get(p.base(), c.style_id());
      }
      if (const auto id = p.lookupHyperlink(&c)) {
        const auto uri = p.hyperlink_set.get(p.base(), *id).uri.slice(p.base());
        v.link.assign(reinterpret_cast<const char*>(uri.data()), uri.size());
      }
      out.push_back(v);
    }
  }
  return out;
}

// Fills the screen with a random mix of styles, links, gaps, background cells and text. The
// generator is seeded by the argument, so a failing seed can be run again with the same contents.
void fill(TestTerminal& t, uint32_t seed) {
  std::mt19937 rng(seed);
  Screen& s = t.screen();
  const char* texts[] = {"a", " ", "word", "\xE4\xB8\xAD", "\xC3\xA9", "xy"};
  for (uint16_t y = 0; y < t->rows; y++) {
    s.cursorAbsolute(0, y);
    s.cursor.pending_wrap = false;
    // The longest step, "word", takes 4 columns. The last allowed start on 30 columns is x = 25,
    // which ends at x = 29, so no step wraps and the last column stays unwritten.
    while (s.cursor.x + 4 < t->cols) {
      const unsigned r = rng() % 12;
      if (r < 2) {
        s.cursor.style = {};
        if (rng() % 2) s.cursor.style.flags.set_bold(true);
        if (rng() % 2) s.cursor.style.flags.set_underline(style::Underline::curly);
        if (rng() % 2) s.cursor.style.fg_color = style::Color::palette(rng() % 256);
        if (rng() % 3 == 0) s.cursor.style.underline_color = style::Color::rgb({9, 8, 7});
        ASSERT_TRUE(s.manualStyleUpdate());
      } else if (r == 2) {
        const std::string uri = "https://h/" + std::to_string(rng() % 3);
        ASSERT_TRUE(s.startHyperlink(
            std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
      } else if (r == 3) {
        s.endHyperlink();
      } else if (r == 4) {
        s.cursorRight(static_cast<uint16_t>(1 + rng() % 3));
      } else if (r == 5) {
        page::Page& p = s.cursorPage();
        for (uint16_t k = 0; k < 3; k++) {
          page::Cell* c = p.getRowAndCell(s.cursor.x + k, s.cursor.page_pin->y).cell;
          // The plain overwrite below releases nothing, so the run stops at a cell that is part of
          // a wide character or carries a link or style.
          if (c->wide() != page::Wide::narrow || c->hyperlink() || c->hasStyling()) break;
          *c = page::Cell{};
          c->set_content_tag(page::ContentTag::background_rgb);
          // Red is 0 or 1, so neighbouring cells sometimes share a colour and sometimes differ,
          // which gives both longer and single-cell background runs.
          c->set_color_rgb({static_cast<uint8_t>(rng() % 2), 0, 0});
        }
        s.cursorRight(3);
      } else {
        t.print(texts[rng() % 6]);
      }
    }
  }
  // Closes a link that the random steps may have left open, so that the cursor doesn't carry it
  // into what the caller does next.
  s.endHyperlink();
}

TEST(FormatterRoundTrip, VtFormReplaysToTheSameCells) {
  for (uint32_t seed = 0; seed < 30; seed++) {
    TerminalOptions opts;
    // Without scrollback the whole screen is the active area, which is the part cells() compares.
    opts.max_scrollback_bytes = 0;
    TestTerminal src(30, 6, opts);
    fill(src, seed);
    FormatOptions o;
    o.kind = FormatKind::vt;
    BufferWriter w(Allocator::c());
    ScreenFormatter f{src.screen(), o, Content::whole(), std::nullopt, 0, 0, ScreenExtras{}};
    ASSERT_TRUE(f.format(w));
    const std::vector<CellView> want = cells(src);
    // Keeps the comparison below from passing on nearly empty screens: more than 20 cells must
    // show something other than a blank.
    ASSERT_GT(std::count_if(want.begin(), want.end(), [](const CellView& v) { return v.cp > ' '; }),
              20);
    TestTerminal dst(30, 6, opts);
    replay(dst, std::string(w.written()));
    ASSERT_EQ(cells(src), cells(dst)) << "seed " << seed;
  }
}

// The whole terminal form through the real byte stream: cells, pen, cursor, modes, tab stops,
// margins and palette come back.
TEST(FormatterRoundTrip, TerminalFormThroughTheStream) {
  for (uint32_t seed = 0; seed < 10; seed++) {
    TerminalOptions opts;
    opts.max_scrollback_bytes = 0;
    TestTerminal src(30, 6, opts);
    fill(src, seed);
    src->modes.set(modes::Mode::bracketed_paste, true);
    src->modes.set(modes::Mode::cursor_keys, true);
    src->colors.palette.set(3, {10, 20, 30});
    src->tabstops.clearAll();
    src->tabstops.set(5);
    src->tabstops.set(17);
    // Zero-based and inclusive, so rows 1 to 4 are written as "2;5" in the one-based margin
    // sequence.
    src->scrolling_region.top = 1;
    src->scrolling_region.bottom = 4;
    src.screen().cursorAbsolute(7, 2);
    src.screen().cursor.pending_wrap = false;
    src.screen().cursor.style = {};
    src.screen().cursor.style.flags.set_italic(true);
    src.screen().cursor.style.bg_color = style::Color::palette(200);
    ASSERT_TRUE(src.screen().manualStyleUpdate());

    FormatOptions o;
    o.kind = FormatKind::vt;
    BufferWriter w(Allocator::c());
    TerminalFormatter f{*src, o, Content::whole(), std::nullopt,
                        TerminalExtras{TerminalExtras::all}};
    ASSERT_TRUE(f.format(w));
    TestTerminal dst(30, 6, opts);
    {
      stream::Stream<stream_terminal::Handler> feed(Allocator::c(), dst.term);
      feed.feed(w.written());
    }
    ASSERT_EQ(cells(src), cells(dst)) << "seed " << seed;
    EXPECT_EQ(dst->modes.values, src->modes.values);
    EXPECT_EQ(dst->colors.palette.current, src->colors.palette.current);
    for (size_t c = 0; c < 30; c++) EXPECT_EQ(dst->tabstops.get(c), src->tabstops.get(c)) << c;
    EXPECT_EQ(dst->scrolling_region.top, 1);
    EXPECT_EQ(dst->scrolling_region.bottom, 4);
    // Setting margins moves the cursor home, so this position survives only if the output places
    // the cursor after them.
    EXPECT_EQ(dst.screen().cursor.x, 7);
    EXPECT_EQ(dst.screen().cursor.y, 2);
    EXPECT_TRUE(dst.screen().cursor.style.eql(src.screen().cursor.style));
  }
}

// The terminal form written where the cursor waits to wrap, or where a joined row starts with
// blanks, replays to the same cells, and the replayed terminal goes on as the original does.
TEST(FormatterRoundTrip, ReplayGoesOnWhereTheOriginalWould) {
  struct Case {
    const char* name;
    std::string input;
    bool joined;
  };
  // In the first case columns 1 to 5 are the margins, so "abcde" leaves the wrap pending in column
  // 5 of 10. The next two colour the last cell of row two, fill row one to a pending wrap, then
  // scroll up by one, which brings the coloured cell under the waiting cursor. In the last, "klm"
  // wraps onto row two and erasing "k" leaves that row starting with a blank.
  const Case cases[] = {
      {"pending_wrap_at_right_margin", "\x1b[?69h\x1b[1;5sabcde", false},
      {"pending_wrap_on_a_coloured_cell", "\x1b[2;10H\x1b[44m\x1b[X\x1b[49m\x1b[Habcdefghij\x1b[S",
       false},
      {"pending_wrap_on_an_rgb_cell",
       "\x1b[2;10H\x1b[48;2;1;2;3m\x1b[X\x1b[49m\x1b[Habcdefghij\x1b[S", false},
      {"joined_row_opening_with_blanks", "abcdefghijklm\x1b[2;1H\x1b[X", true},
  };
  const auto feed = [](TestTerminal& t, std::string_view bytes) {
    stream::Stream<stream_terminal::Handler> s(Allocator::c(), t.term);
    s.feed(bytes);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOptions opts;
    opts.max_scrollback_bytes = 0;
    TestTerminal src(10, 3, opts);
    feed(src, c.input);
    FormatOptions o;
    o.kind = FormatKind::vt;
    o.joinWrapped = c.joined;
    BufferWriter w(Allocator::c());
    TerminalFormatter f{*src, o, Content::whole(), std::nullopt,
                        c.joined ? TerminalExtras{} : TerminalExtras{TerminalExtras::all}};
    ASSERT_TRUE(f.format(w));
    TestTerminal dst(10, 3, opts);
    feed(dst, w.written());
    // The joined case is written without terminal state, so just the text is compared, not the pen
    // or the wrap.
    if (c.joined) {
      EXPECT_EQ(testing::activeText(*dst), testing::activeText(*src));
      continue;
    }
    EXPECT_EQ(cells(dst), cells(src));
    EXPECT_EQ(dst.screen().cursor.pending_wrap, src.screen().cursor.pending_wrap);
    // Equal cells don't show where the next character goes. With the wrap restored, X lands on the
    // next row in both terminals; without it, X would overwrite the cell under the cursor.
    feed(src, "X");
    feed(dst, "X");
    EXPECT_EQ(cells(dst), cells(src));
  }
}

}  // namespace
}  // namespace brivant::terminal::formatter
