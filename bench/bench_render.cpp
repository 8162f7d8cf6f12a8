// Render state updates of an 80x24 and a 200x60 terminal full of styled text with some
// graphemes: nothing changed, one row changed, every row changed and a full rebuild (colours
// changed). The cost must follow the number of dirty rows; `allocs` counts allocations per
// update and must stay 0 once the state has been built.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "c/render.h"
#include "c/terminal.h"
#include "lib/FailingAllocator_test_util.h"
#include "render/RenderState.h"

namespace {

using brivant::terminal::PageList;
using brivant::terminal::PointTag;
using brivant::terminal::Terminal;
using brivant::terminal::render::RenderState;

enum class Change { nothing, one_row, all_rows, full };

struct Fixture {
  Fixture(uint16_t cols, uint16_t rows) {
    brivant_terminal_new(nullptr, &handle, cols, rows);
    std::string text;
    for (int y = 0; y < rows; y++) {
      text += "\x1b[" + std::to_string(y + 1) + ";1H";
      for (int x = 0; x + 12 <= cols; x += 12) {
        text += "\x1b[1;3" + std::to_string((x + y) % 8) + "mword\x1b[0m plain";
        text += (x / 12) % 3 == 0 ? "e\xcc\x81 " : "ab ";
      }
    }
    brivant_terminal_vt_write(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    term = brivant::terminal::c::terminal::fromC(handle)->terminal;
    // The page rows of the viewport; nothing is written afterwards, so they stay put.
    const PageList::Pin top = term->screen().page_list.getTopLeft(PointTag::viewport);
    for (uint16_t y = 0; y < rows; y++) {
      const PageList::Pin p = *top.down(y);
      page_rows.push_back(p.node->page.getRow(p.y));
    }
  }
  ~Fixture() { brivant_terminal_free(handle); }

  void markRow(uint16_t y) { page_rows[y]->set_dirty(true); }

  void change(Change c) {
    switch (c) {
      case Change::nothing:
        break;
      case Change::one_row:
        markRow(term->rows / 2);
        break;
      case Change::all_rows:
        for (uint16_t y = 0; y < term->rows; y++) markRow(y);
        break;
      case Change::full:
        term->status_flags |= Terminal::kStatusColorsChanged;
        break;
    }
  }

  BrivantTerminal* handle = nullptr;
  Terminal* term = nullptr;
  std::vector<brivant::terminal::page::Row*> page_rows;
};

void BM_RenderUpdate(benchmark::State& bs) {
  const auto cols = static_cast<uint16_t>(bs.range(0));
  const auto rows = static_cast<uint16_t>(bs.range(1));
  const auto change = static_cast<Change>(bs.range(2));
  Fixture f(cols, rows);
  brivant::lib::FailingAllocator counting;
  RenderState state(counting.allocator());
  // Two warm-up rounds size every buffer.
  for (int i = 0; i < 2; i++) {
    f.change(Change::full);
    (void)state.update(*f.term);
  }
  const size_t before = counting.allocations();
  for (auto _ : bs) {
    f.change(change);
    benchmark::DoNotOptimize(state.update(*f.term));
    state.clean();
  }
  bs.counters["allocs"] = benchmark::Counter(double(counting.allocations() - before),
                                             benchmark::Counter::kAvgIterations);
  bs.SetLabel(change == Change::nothing    ? "nothing"
              : change == Change::one_row  ? "one row"
              : change == Change::all_rows ? "all rows"
                                           : "full");
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const auto& [c, r] : {std::pair{80, 24}, std::pair{200, 60}}) {
    for (int change = 0; change < 4; change++) b->Args({c, r, change});
  }
}

BENCHMARK(BM_RenderUpdate)->Apply(sizes);

}  // namespace
