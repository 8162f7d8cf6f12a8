// Page list: growth per scrolled line once the byte limit is reached (the steady state of a
// busy terminal), and reflowing a 10,000-row scrollback between 80 and 132 columns.
#include <benchmark/benchmark.h>

#include <random>

#include "page/PageList.h"

namespace {

using brivant::terminal::PageList;
using brivant::terminal::PointTag;
namespace page = brivant::terminal::page;

void BM_GrowAtByteLimit(benchmark::State& state) {
  const uint64_t limit = static_cast<uint64_t>(state.range(0)) * 1024 * 1024;
  auto list = PageList::init(80, 24, limit, std::nullopt);
  if (!list) {
    state.SkipWithError("init failed");
    return;
  }
  // Fill to the limit: from here on every new page recycles the oldest.
  while (list->page_bytes + PageList::kStdSize <= limit) (void)list->grow();
  for (int i = 0; i < 2000; i++) (void)list->grow();
  for (auto _ : state) {
    auto r = list->grow();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["page_bytes"] = static_cast<double>(list->page_bytes);
}
BENCHMARK(BM_GrowAtByteLimit)->Arg(1)->Arg(16);

// 10,000 rows of shell-like output at 80 columns: lines of 0 to 200 characters, so about a
// third of them wrap.
PageList scrollback() {
  PageList list = *PageList::init(80, 24, std::nullopt, std::nullopt);
  std::mt19937 rng(42);
  uint32_t y = 0;
  while (y < 10000) {
    const uint32_t len = rng() % 200;
    const uint32_t line_rows = len == 0 ? 1 : (len + 79) / 80;
    for (uint32_t r = 0; r < line_rows; r++, y++) {
      while (list.total_rows <= y) (void)list.grow();
      PageList::Pin p = *list.pin({PointTag::screen, {0, y}});
      page::Row* row = p.row();
      row->set_wrap(r + 1 < line_rows);
      row->set_wrap_continuation(r > 0);
      page::Cell* cells = p.cell();
      for (uint32_t x = 0; x < 80 && r * 80 + x < len; x++) {
        cells[x] = page::Cell::init(static_cast<uint32_t>('!' + rng() % 90));
      }
    }
  }
  return list;
}

void BM_Reflow10kRows80To132(benchmark::State& state) {
  PageList list = scrollback();
  const uint64_t rows = list.total_rows;
  bool wide = false;
  for (auto _ : state) {
    PageList::ResizeRequest req;
    req.cols = wide ? 80 : 132;
    req.reflow = true;
    auto r = list.resize(req);
    if (!r) {
      state.SkipWithError("resize failed");
      break;
    }
    wide = !wide;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Reflow10kRows80To132)->Unit(benchmark::kMillisecond);

}  // namespace
