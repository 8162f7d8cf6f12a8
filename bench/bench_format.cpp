// Formatting a full scrollback: 10,000 rows of 80-column text as plain text (the copy path),
// plain text with the pin map, and VT. Reported in output bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "format/formatter.h"
#include "lib/TinyIo.h"
#include "screen/Terminal.h"

namespace {

using brivant::Allocator;
using brivant::terminal::Terminal;
using brivant::terminal::TerminalOptions;
namespace fmt = brivant::terminal::formatter;

// Fills the terminal through direct screen calls rather than a VT stream, and owns it until
// destruction.
struct FullScrollback {
  FullScrollback() {
    TerminalOptions opts;
    opts.cols = 80;
    opts.rows = 24;
    opts.max_scrollback_rows = 10000;
    term = *Terminal::create(brivant::lib::TinyIo::io(), Allocator::c(), opts);
    std::vector<uint32_t> line;
    // The first 23 index calls only move the cursor down the 24-row screen, so the extra rows are
    // needed to push a full 10,000 into history.
    for (int row = 0; row < 10000 + 24; row++) {
      line.clear();
      // Lengths stay within 20 to 79 (row 0 gives 20, row 1 gives 57, row 2 gives 34), so no row
      // reaches column 80 and wraps.
      const int len = 20 + (row * 37) % 60;
      for (int i = 0; i < len; i++) line.push_back(i % 9 == 8 ? ' ' : 'a' + (row + i) % 26);
      (void)term->printSlice(line);
      // Index keeps the column, so without this the next row would start where this one ended.
      term->screen().cursorHorizontalAbsolute(0);
      term->screen().cursor.pending_wrap = false;
      (void)term->index();
    }
  }
  ~FullScrollback() { Terminal::destroy(term); }
  Terminal* term;
};

// The terminal is filled before the loop, which keeps that cost out of the timing.
void run(benchmark::State& state, fmt::FormatKind kind, bool with_map) {
  FullScrollback fs;
  fmt::FormatOptions o;
  o.kind = kind;
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh writer and map each pass stop output from accumulating, and their allocations are
    // timed too.
    fmt::BufferWriter w(Allocator::c());
    fmt::PinMap::Map map(Allocator::c());
    fmt::ScreenFormatter f{fs.term->screen(), o, fmt::Content::whole(), std::nullopt, 0, 0, {}};
    if (with_map) f.pin_map = fmt::MapRef{Allocator::c(), &map};
    (void)f.format(w);
    // The screen never changes between passes, so the last size stands for each of them in the
    // total below.
    bytes = w.written().size();
    benchmark::DoNotOptimize(w.list.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_FormatPlainScrollback(benchmark::State& state) {
  run(state, fmt::FormatKind::plain, false);
}
void BM_FormatPlainScrollbackPinMap(benchmark::State& state) {
  run(state, fmt::FormatKind::plain, true);
}
void BM_FormatVtScrollback(benchmark::State& state) { run(state, fmt::FormatKind::vt, false); }

BENCHMARK(BM_FormatPlainScrollback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatPlainScrollbackPinMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatVtScrollback)->Unit(benchmark::kMillisecond);

}  // namespace
