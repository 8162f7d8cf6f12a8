// Terminal operations driven by fuzz input: each byte pair picks an operation and its argument,
// on a small terminal whose page list and cursor are checked at the end. Everything a program
// can make the terminal do through the stream reaches one of these operations.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/TinyIo.h"
#include "lib/panic.h"
#include "screen/Terminal.h"

using brivant::Allocator;
using brivant::terminal::Terminal;
using brivant::terminal::TerminalOptions;
using brivant::terminal::modes::Mode;

namespace {

// Entries are picked by index modulo the table length, 16, so adding or removing one changes which
// text every existing input prints.
constexpr uint32_t kText[] = {'a',    ' ',    0xe9,    0x301,    0x4e2d, 0x1F600, 0x2764,  0xfe0f,
                              0xfe0e, 0x200d, 0x1F469, 0x10EEEE, 0x0915, 0x094d,  0x1F1FA, 'z'};

// The operation number is op % 23 and each value from 0 to 22 has a case. A new operation needs a
// larger modulus as well as a new case, and that gives existing inputs a different meaning.
void step(Terminal& t, uint8_t op, uint8_t arg) {
  auto& s = t.screen();
  switch (op % 23) {
    case 0:
    case 1:
    case 2: {
      uint32_t cps[8];
      // Prints 1 to 8 code points. The stride 7 shares no factor with the 16 table entries, so a
      // run never repeats one: arg 3 gives n = 4 and indices 3, 10, 1 and 8.
      const size_t n = 1 + arg % 8;
      for (size_t i = 0; i < n; i++) cps[i] = kText[(arg + i * 7) % std::size(kText)];
      (void)t.printSlice(std::span<const uint32_t>(cps, n));
      break;
    }
    case 3:
      (void)t.print(kText[arg % std::size(kText)]);
      break;
    case 4:
      (void)t.index();
      break;
    case 5:
      // Both arguments run from 0 to 15 while the terminal has at most 8 rows, so zero and
      // positions past the edge are exercised too.
      t.setCursorPos(arg >> 4, arg & 15);
      break;
    case 6:
      t.eraseDisplay(arg % 4 == 3 ? 22 : arg % 4, arg & 4);
      break;
    case 7:
      t.eraseLine(arg % 5, arg & 8);
      break;
    case 8:
      t.insertLines(arg % 5);
      break;
    case 9:
      t.deleteLines(arg % 5);
      break;
    case 10:
      t.insertBlanks(arg % 6);
      break;
    case 11:
      (void)t.scrollUp(arg % 5);
      break;
    case 12:
      t.scrollDown(arg % 5);
      break;
    case 13: {
      // top is below rows, so rows - top is at least 1 and the modulus is never zero; bottom then
      // lies between top and rows - 1. With 6 rows and arg 42, top is 2 and bottom is 2 + 5 % 4 =
      // 3.
      const uint16_t top = static_cast<uint16_t>((arg & 7) % t.rows);
      const uint16_t bottom = static_cast<uint16_t>(top + (arg >> 3) % (t.rows - top));
      t.scrolling_region.top = top;
      t.scrolling_region.bottom = bottom;
      break;
    }
    case 14: {
      const uint16_t left = static_cast<uint16_t>((arg & 7) % t.cols);
      t.scrolling_region.left = left;
      t.scrolling_region.right = static_cast<uint16_t>(left + (arg >> 3) % (t.cols - left));
      break;
    }
    case 15:
      s.cursor.style.fg_color = brivant::terminal::style::Color::palette(arg);
      s.cursor.style.bg_color = arg & 1 ? brivant::terminal::style::Color::palette(arg)
                                        : brivant::terminal::style::Color::none();
      (void)s.manualStyleUpdate();
      break;
    case 16:
      if (arg & 1) {
        s.endHyperlink();
      } else {
        // Only even arguments get here, so arg % 4 is 0 or 2 and just two URIs occur. Links are
        // therefore often started again with a URI already used.
        const uint8_t uri[2] = {'u', static_cast<uint8_t>('0' + arg % 4)};
        (void)s.startHyperlink(uri, std::nullopt);
      }
      break;
    case 17:
      t.modes.set(Mode::grapheme_cluster, arg & 1);
      t.modes.set(Mode::insert, arg & 2);
      t.modes.set(Mode::wraparound, !(arg & 4));
      t.modes.set(Mode::reverse_wrap, arg & 8);
      break;
    case 18:
      (void)t.switchScreenMode(arg % 3, arg & 4);
      break;
    case 19:
      t.cursorLeft(arg % 8);
      t.cursorUp(arg >> 5);
      break;
    case 20:
      if (arg & 1)
        t.saveCursor();
      else
        t.restoreCursor();
      break;
    case 21:
      // Only one argument value in 256 resets, so that state built up by earlier operations
      // usually lives on.
      if (arg == 0)
        t.fullReset();
      else
        s.cursor.protected_ = arg & 2;
      break;
    case 22: {
      brivant::terminal::ResizeSize size;
      // Gives 2 to 17 columns and 1 to 8 rows: arg 0x5F makes 17 by 6. The result is ignored, so
      // the run goes on after a failed resize.
      size.cols = static_cast<uint16_t>(2 + (arg & 15));
      size.rows = static_cast<uint16_t>(1 + (arg >> 4) % 8);
      (void)t.resize(Allocator::c(), size);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TerminalOptions opts;
  opts.cols = static_cast<uint16_t>(2 + data[0] % 14);
  opts.rows = static_cast<uint16_t>(1 + data[1] % 8);
  opts.max_scrollback_bytes = 0;  // keep the list small
  auto made = Terminal::create(brivant::lib::TinyIo::io(), Allocator::c(), opts);
  if (!made) return 0;
  Terminal& t = **made;
#ifdef FUZZ_TRACE
  fprintf(stderr, "new %d %d\n", opts.cols, opts.rows);
#endif
  // Bytes 0 and 1 were used for the size, so operations start at 2. An unpaired last byte is
  // dropped: with size 5 only bytes 2 and 3 make a step.
  for (size_t i = 2; i + 1 < size; i += 2) {
#ifdef FUZZ_TRACE
    fprintf(stderr, "op %d %d\n", data[i] % 23, data[i + 1]);
#endif
    step(t, data[i], data[i + 1]);
#ifdef FUZZ_TRACE
    // The tracing build verifies after every step, which names the operation that broke the list;
    // the normal build checks only once, after the last step.
    for (auto* sc : t.screens.screens) {
      if (sc == nullptr) continue;
      if (const char* err = sc->page_list.verify()) {
        fprintf(stderr, "after op %d arg %d (cols %d rows %d): %s\n", data[i] % 23, data[i + 1],
                t.cols, t.rows, err);
        abort();
      }
    }
#endif
  }
  for (auto* screen : t.screens.screens) {
    if (screen == nullptr) continue;
    if (const char* err = screen->page_list.verify()) brivant::panic(err);
    // The cursor's place is held both as a page pin and as a row number. Turning the pin back into
    // an active-area point must succeed and give the same row.
    auto point = screen->page_list.pointFromPin(brivant::terminal::PointTag::active,
                                                *screen->cursor.page_pin);
    BRIVANT_ASSERT(point && point->coord.y == screen->cursor.y);
  }
  Terminal::destroy(&t);
  return 0;
}
