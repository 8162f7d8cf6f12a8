// Terminal operations through the terminal's own calls: plain ASCII into scrollback at its
// limit, CJK text, emoji and combining text under mode 2027, line feeds inside a scrolling
// region, and full-screen erases. Reported in bytes of UTF-8 per second where text is printed.
// Then a window resize over a full scrollback of linked, coloured text.
#include <benchmark/benchmark.h>
#include <brivant/vt.h>

#include <string>
#include <vector>

#include "lib/TinyIo.h"
#include "screen/Terminal.h"

namespace {

using brivant::Allocator;
using brivant::terminal::Terminal;
using brivant::terminal::TerminalOptions;

struct BenchTerminal {
  explicit BenchTerminal(TerminalOptions opts = {}) {
    opts.cols = 80;
    opts.rows = 24;
    term = *Terminal::create(brivant::lib::TinyIo::io(), Allocator::c(), opts);
  }
  ~BenchTerminal() { Terminal::destroy(term); }
  Terminal* term;
};

size_t utf8Len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// One line of text as codepoints, printed then followed by CR LF.
void printLines(benchmark::State& state, Terminal& t, const std::vector<uint32_t>& line) {
  size_t bytes = 0;
  for (uint32_t c : line) bytes += utf8Len(c);
  for (auto _ : state) {
    (void)t.printSlice(line);
    t.screen().cursorHorizontalAbsolute(0);
    t.screen().cursor.pending_wrap = false;
    (void)t.index();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes + 2)));
}

void BM_AsciiIntoScrollbackAtLimit(benchmark::State& state) {
  TerminalOptions opts;
  opts.max_scrollback_bytes = 1 << 20;  // reached within the warm-up
  BenchTerminal b(opts);
  std::vector<uint32_t> line;
  for (int i = 0; i < 79; i++) line.push_back(static_cast<uint32_t>('!' + i % 90));
  for (int i = 0; i < 20000; i++) (void)b.term->index();  // fill the scrollback first
  printLines(state, *b.term, line);
}
BENCHMARK(BM_AsciiIntoScrollbackAtLimit);

void BM_CjkText(benchmark::State& state) {
  BenchTerminal b;
  std::vector<uint32_t> line;
  for (int i = 0; i < 39; i++) line.push_back(0x4e00 + static_cast<uint32_t>(i * 37));
  printLines(state, *b.term, line);
}
BENCHMARK(BM_CjkText);

void BM_EmojiAndCombiningClusters(benchmark::State& state) {
  BenchTerminal b;
  b.term->modes.set(brivant::terminal::modes::Mode::grapheme_cluster, true);
  std::vector<uint32_t> line;
  for (int i = 0; i < 6; i++) {
    for (uint32_t c : {0x1F469u, 0x200Du, 0x1F467u, 0x2764u, 0xFE0Fu, uint32_t{'e'}, 0x301u,
                       uint32_t{'a'}, 0x1F44Du, 0x1F3FDu, uint32_t{' '}}) {
      line.push_back(c);
    }
  }
  printLines(state, *b.term, line);
}
BENCHMARK(BM_EmojiAndCombiningClusters);

void BM_LineFeedInsideRegion(benchmark::State& state) {
  BenchTerminal b;
  Terminal& t = *b.term;
  std::vector<uint32_t> line(60, 'x');
  for (int i = 0; i < 24; i++) {
    (void)t.printSlice(line);
    (void)t.index();
    t.screen().cursorHorizontalAbsolute(0);
  }
  t.scrolling_region.top = 2;
  t.scrolling_region.bottom = 21;
  t.screen().cursorAbsolute(0, 21);
  for (auto _ : state) (void)t.index();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LineFeedInsideRegion);

void BM_FullScreenEraseDisplayAndLine(benchmark::State& state) {
  BenchTerminal b;
  Terminal& t = *b.term;
  std::vector<uint32_t> screen(80 * 24 - 1, 'y');
  for (auto _ : state) {
    t.screen().cursorAbsolute(0, 0);
    (void)t.printSlice(screen);
    t.eraseDisplay(2, false);
    for (uint16_t y = 0; y < 24; y++) {
      t.screen().cursorAbsolute(0, y);
      t.eraseLine(2, false);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FullScreenEraseDisplayAndLine);

// 10,000 rows of wrapped lines, each a few runs of one link and one colour (as `ls --hyperlink`
// or a compiler's diagnostics print them), reflowed between 80 and 132 columns.
void BM_ReflowLinkedScrollback(benchmark::State& state) {
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, 80, 24) != BRIVANT_SUCCESS) {
    return state.SkipWithError("no terminal");
  }
  const uint64_t rows = 10000;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  std::string text;
  for (int i = 0; i < 6000; i++) {
    for (int run = 0; run < 4; run++) {
      text += "\x1b]8;;file:///home/user/project/src/module" + std::to_string((i + run) % 50) +
              ".cpp\x1b\\\x1b[3" + std::to_string(1 + run) + "mmodule" + std::to_string(run) +
              "/source-file-name.cpp:" + std::to_string(i) + "\x1b[0m\x1b]8;;\x1b\\ ";
    }
    text += "\r\n";
  }
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    brivant_terminal_resize(t, wide ? 132 : 80, 24, 8, 16);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
  brivant_terminal_free(t);
}
BENCHMARK(BM_ReflowLinkedScrollback)->Unit(benchmark::kMillisecond);

}  // namespace
