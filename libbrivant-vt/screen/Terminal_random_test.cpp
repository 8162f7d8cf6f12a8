// Random operations on small terminals with the invariant checker after every step: the cursor's
// pin, row and cell agree, and every style and hyperlink reference is accounted for.
#include <gtest/gtest.h>

#include <random>

#include "screen/Terminal_test_util.h"

namespace brivant::terminal {
namespace {

using modes::Mode;

// Performs one random operation and returns its number (for failure messages).
uint32_t randomStep(Terminal& t, std::mt19937& rng) {
  // Mixes narrow letters with a combining accent (U+0301), wide characters (U+4E2D, U+1F600), both
  // variation selectors and the zero-width joiner, so random runs build, extend and resize
  // grapheme clusters, and also meet joining characters with nothing before them to attach to.
  static constexpr uint32_t kText[] = {'a',    'b',    ' ',    0xe9,   0x301,   0x4e2d,   0x1F600,
                                       0x2764, 0xfe0f, 0xfe0e, 0x200d, 0x1F469, 0x10EEEE, 'z'};
  Screen& s = t.screen();
  // Yields 0 to n - 1. n must not be zero, which would divide by zero; the callers below pass
  // constants or sizes that are at least 1.
  const auto pick = [&](uint32_t n) { return static_cast<uint16_t>(rng() % n); };
  // The modulus must equal the number of case labels, or some operations would never be drawn.
  // Printing a slice owns labels 0 to 3, so it has 4 chances in 25.
  const uint32_t op = rng() % 25;
  switch (op) {
    case 0:
    case 1:
    case 2:
    case 3: {
      std::vector<uint32_t> cps(1 + rng() % 12);
      for (uint32_t& c : cps) c = kText[rng() % std::size(kText)];
      (void)t.printSlice(cps);
      break;
    }
    case 4:
      (void)t.print(kText[rng() % std::size(kText)]);
      break;
    case 5:
      (void)t.index();
      break;
    case 6:
      // Ranges over 0 to rows + 1 and 0 to cols + 1, so zero and positions just past the edge are
      // tried too.
      t.setCursorPos(pick(t.rows + 2), pick(t.cols + 2));
      break;
    case 7:
      t.eraseDisplay(static_cast<uint8_t>(rng() % 4), rng() % 2);
      break;
    case 8:
      t.eraseLine(static_cast<uint8_t>(rng() % 3), rng() % 2);
      break;
    case 9:
      t.insertLines(pick(4));
      break;
    case 10:
      t.deleteLines(pick(4));
      break;
    case 11:
      t.insertBlanks(pick(5));
      break;
    case 12:
      (void)t.scrollUp(pick(4));
      break;
    case 13:
      t.scrollDown(pick(4));
      break;
    case 14: {
      // The fields are written directly, so the draw itself must keep top <= bottom < rows. With 5
      // rows and top 3, pick(2) adds 0 or 1 and bottom is 3 or 4.
      const uint16_t top = pick(t.rows), bottom = static_cast<uint16_t>(top + pick(t.rows - top));
      t.scrolling_region.top = top;
      t.scrolling_region.bottom = bottom;
      if (rng() % 2) {
        const uint16_t left = pick(t.cols);
        t.scrolling_region.left = left;
        t.scrolling_region.right = static_cast<uint16_t>(left + pick(t.cols - left));
      } else {
        t.scrolling_region.left = 0;
        t.scrolling_region.right = static_cast<uint16_t>(t.cols - 1);
      }
      break;
    }
    case 15:
      s.cursor.style.fg_color = style::Color::palette(static_cast<uint8_t>(rng()));
      s.cursor.style.bg_color =
          rng() % 2 ? style::Color::palette(static_cast<uint8_t>(rng())) : style::Color::none();
      // One time in four both colours are dropped again for the default style. manualStyleUpdate
      // has to follow any direct change, so that the cursor's style id matches its style.
      if (rng() % 4 == 0) s.cursor.style = {};
      (void)s.manualStyleUpdate();
      break;
    case 16: {
      if (rng() % 3 == 0) {
        s.endHyperlink();
      } else {
        // Just five different URIs, so links already held by a page come up again and their reuse
        // is exercised.
        const std::string uri = "u" + std::to_string(rng() % 5);
        (void)s.startHyperlink(std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()),
                               std::nullopt);
      }
      break;
    }
    case 17:
      t.modes.set(Mode::grapheme_cluster, rng() % 2);
      break;
    case 18:
      t.modes.set(Mode::insert, rng() % 4 == 0);
      break;
    case 19:
      t.modes.set(Mode::wraparound, rng() % 5 != 0);
      break;
    case 20:
      (void)t.switchScreenMode(static_cast<uint8_t>(rng() % 3), rng() % 2);
      break;
    case 21:
      t.cursorLeft(pick(6));
      t.cursorUp(pick(3));
      break;
    case 22:
      if (rng() % 2)
        t.saveCursor();
      else
        t.restoreCursor();
      break;
    case 23:
      // Reset is kept to about one step in 500, so that state can build up between resets.
      if (rng() % 20 == 0)
        t.fullReset();
      else
        s.cursor.protected_ = rng() % 2;
      break;
    case 24: {
      ResizeSize size;
      size.cols = static_cast<uint16_t>(2 + rng() % 12);
      size.rows = static_cast<uint16_t>(1 + rng() % 8);
      if (rng() % 2) size.cell = ResizeSize::CellSize{8, 16};
      (void)t.resize(Allocator::c(), size);
      break;
    }
  }
  return op;
}

TEST(TerminalRandom, InvariantsHoldAfterEveryOperation) {
  // Fixed seeds make a failure repeatable from the seed and step in its message.
  for (uint32_t seed = 1; seed <= 12; seed++) {
    std::mt19937 rng(seed);
    testing::TestTerminal t(static_cast<uint16_t>(2 + rng() % 12),
                            static_cast<uint16_t>(1 + rng() % 8));
    for (int step = 0; step < 400; step++) {
      const uint32_t op = randomStep(*t, rng);
      ASSERT_NO_FATAL_FAILURE(testing::check(*t)) << "seed " << seed << " step " << step;
      // ASSERT_NO_FATAL_FAILURE does not stop on a failed EXPECT inside the checker, so this ends
      // the run at the first bad step, before later steps bury its cause.
      if (::testing::Test::HasFailure())
        FAIL() << "seed " << seed << " step " << step << " op " << op;
    }
  }
}

}  // namespace
}  // namespace brivant::terminal
