// Program output that fills a page's managed storage: rows moved onto a page that cannot grow
// keep their text, and a page whose cluster marks fill it still takes new styles.
#include <gtest/gtest.h>

#include <string>

#include "handler/stream_terminal.h"
#include "parser/stream.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::stream_terminal {
namespace {

using testing::activeRow;
using testing::TestTerminal;

void feed(TestTerminal& t, std::string_view bytes) {
  stream::Stream<Handler> s(Allocator::c(), t.term);
  s.feed(bytes);
}

// A screen whose active area spans two pages, every row but the first in one link, so that the
// upper page's link map reaches its largest size; then a control moves a row of the lower page
// onto the upper one.
TEST(FullPages, ARowMovedOntoAPageThatCannotGrowKeepsItsText) {
  constexpr uint16_t kCols = 229, kRows = 213;
  const struct {
    const char* name;
    const char* screen;
    uint64_t scrollback;
    const char* control;
  } cases[] = {
      {"delete_line", "", 10'000'000, "\x1b[1;1H\x1b[M"},
      {"scroll_up_in_a_region", "\x1b[1;213r", 10'000'000, "\x1b[S"},
      {"line_feed_on_the_alternate_screen", "\x1b[?1049h", 10'000'000, "\x1b[213;1H\n"},
      {"line_feed_without_scrollback", "", 0, "\x1b[213;1H\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOptions opts;
    opts.max_scrollback_bytes = c.scrollback;
    TestTerminal t(kCols, kRows, opts);
    std::string bytes = c.screen;
    std::vector<std::string> lines;
    for (int y = 0; y < kRows; y++) {
      if (y == 1) bytes += "\x1b]8;;http://example.com/\x1b\\";
      bytes += "\x1b[" + std::to_string(y + 1) + ";1H";
      std::string line = "row" + std::to_string(y) + " ";
      // Wide text where the rows cross the page boundary.
      if (y > 200) {
        for (int k = 0; k < 100; k++) line += "\xe4\xb8\x80";
      }
      while (line.size() < kCols) line += static_cast<char>('a' + y % 26);
      bytes += line;
      lines.push_back(line);
    }
    feed(t, bytes);
    Screen& s = t.screen();
    ASSERT_NE(s.page_list.first, s.page_list.last);
    const auto upper = static_cast<uint16_t>(Screen::pageOf(s.page_list.first).size.rows);
    ASSERT_LT(upper, kRows);
    feed(t, c.control);
    // The lower page's first row is now the upper page's last.
    EXPECT_EQ(activeRow(*t, static_cast<uint16_t>(upper - 1)), lines[upper]);
    // The checker also finds a wide cell left without its spacer tail.
    testing::check(*t);
  }
}

// Cluster marks placed as they came can fill a page that the same marks laid out again row by
// row would overflow; growing its styles must still succeed.
TEST(FullPages, APageFullOfClusterMarksStillTakesNewStyles) {
  TestTerminal t(40, 20);
  const auto marks = [](int n) {
    std::string s;
    for (int k = 0; k < n; k++) lib::utf8::append(s, 0x300 + k % 0x70);
    return s;
  };
  std::string bytes = "\x1b[11;1H";
  for (int i = 0; i < 20; i++) bytes += "a" + marks(52);
  bytes += "\x1b[1;1H";
  for (int i = 0; i < 17; i++) bytes += "b" + marks(44);
  bytes += "\x1b[3;1H";
  for (int i = 0; i < 200; i++) bytes += "\x1b[38;2;1;2;" + std::to_string(i) + "mY";
  feed(t, bytes);
  for (int i = 0; i < 200; i++) {
    const auto x = static_cast<uint16_t>(i % 40), y = static_cast<uint16_t>(2 + i / 40);
    Screen& s = t.screen();
    const auto pin = s.page_list.pin(Point{PointTag::active, {x, y}});
    page::Page& page = Screen::pageOf(pin->node);
    const page::Cell cell = *page.getRowAndCell(x, pin->y).cell;
    ASSERT_EQ(cell.codepoint(), uint32_t{'Y'}) << i;
    const style::Style& st = page.styles.get(page.base(), cell.style_id());
    EXPECT_EQ(st.fg_color.rgbValue().b, i) << i;
  }
  testing::check(*t);
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal
