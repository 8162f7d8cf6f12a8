/*
 * Checks that painting a checkpoint reproduces the session's screen on another terminal. Each case
 * feeds a program to an 80x24 engine, takes its snapshot, paints that at the case's size and feeds
 * the result to a second engine of that size. The two frames must then agree in text, cells and
 * cursor, and mouse tracking must match. A separate test checks that damaged and empty records
 * throw.
 */
#include "VeskWindow/screen_paint.h"

#include <gtest/gtest.h>

#include <string>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/TerminalError.h"

namespace vesk::window {
namespace {

struct PaintCase {
  const char* name;
  std::string program;  // what the session's terminal was fed
  TerminalSize paintedAt{80, 24};
};

void PrintTo(const PaintCase& c, std::ostream* os) { *os << c.name; }

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

class Paint : public testing::TestWithParam<PaintCase> {};

// Differential: a fresh terminal fed the painted bytes shows what the session's terminal (resized
// to the painted size, as the host will be) shows, cell by cell, with the cursor.
TEST_P(Paint, AFreshTerminalFedThePaintShowsTheSessionsScreen) {
  const auto& c = GetParam();
  BrivantEngine session(TerminalSize(80, 24));
  (void)session.feed({reinterpret_cast<const uint8_t*>(c.program.data()), c.program.size()});
  // The snapshot is taken before the session is resized below, so paint() has to do its own resize
  // from 80x24; in PaintedNarrower that is down to 40x20.
  const auto painted = paint(session.snapshot(), c.paintedAt, 9, 20);
  ASSERT_TRUE(painted.starts_with("\033c"));

  (void)session.resize(c.paintedAt, 9, 20);
  BrivantEngine local(c.paintedAt);
  (void)local.feed({reinterpret_cast<const uint8_t*>(painted.data()), painted.size()});
  const auto want = session.frame();
  const auto got = local.frame();
  EXPECT_EQ(got.text(), want.text());
  // Text alone would miss a lost colour or attribute, so the cells are compared too.
  EXPECT_EQ(got.cells, want.cells);
  EXPECT_EQ(got.cursorColumn, want.cursorColumn);
  EXPECT_EQ(got.cursorRow, want.cursorRow);
  EXPECT_EQ(got.cursorVisible, want.cursorVisible);
  EXPECT_EQ(local.mouseTrackingEnabled(), session.mouseTrackingEnabled());
}

// The program of 80 'w's fills one row exactly, so the cursor waits in the last column with the
// wrap still pending.
INSTANTIATE_TEST_SUITE_P(
    Screens, Paint,
    testing::Values(
        PaintCase{"Empty", ""}, PaintCase{"Prompt", "$ echo hi\r\nhi\r\n$ "},
        PaintCase{"ColoursAndAttributes",
                  "\033[1;31mred\033[0m \033[4;38;5;200mpink\033[0m \033[48;2;1;2;3mrgb\033[0m"},
        PaintCase{"WideCharactersAndCombining",
                  "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x98\x80"},
        PaintCase{"CursorMovedAndHidden", "abc\033[10;40Hxyz\033[?25l"},
        PaintCase{"PendingWrapInTheLastColumn", std::string(80, 'w')},
        PaintCase{"ScrollbackBeyondTheScreen", lines(100) + "$ "},
        PaintCase{"AlternateScreen", "primary\033[?1049h\033[2J\033[Halternate\033[5;5Hhere"},
        PaintCase{"ScrollRegion", lines(5) + "\033[3;10r\033[10;1H" + lines(12)},
        PaintCase{"MouseTracking", "\033[?1000h\033[?1006hmouse"},
        PaintCase{"PaintedNarrower",
                  lines(30) + "a long line that will wrap when the terminal is narrower",
                  TerminalSize(40, 20)},
        PaintCase{"PaintedWider", lines(10) + "$ ", TerminalSize(120, 40)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaintRefusal, ARecordThatCannotBeRestoredThrows) {
  BrivantEngine session(TerminalSize(80, 24));
  auto corrupted = session.snapshot();
  corrupted.back() ^= 0xff;  // breaks the last record's checksum
  EXPECT_THROW(paint(corrupted, TerminalSize(80, 24), 9, 20), TerminalError);
  // An empty span holds no record at all and must throw as well, not paint a blank screen.
  EXPECT_THROW(paint({}, TerminalSize(80, 24), 9, 20), TerminalError);
}

}  // namespace
}  // namespace vesk::window
