// Style set throughput inside a page: interning many distinct styles, looking them up, and
// re-adding styles already present (the common case when SGR repeats a style).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "page/page.h"

namespace {

using brivant::terminal::page::Capacity;
using brivant::terminal::page::Page;
using brivant::terminal::style::Color;
using brivant::terminal::style::Id;
using brivant::terminal::style::Style;

struct BenchPage {
  explicit BenchPage(uint16_t styles) {
    const Capacity cap{0, 0, 8, 8, styles, 0};
    len = Page::layout(cap).total_size;
    buf = static_cast<uint8_t*>(std::aligned_alloc(4096, len));
    std::memset(buf, 0, len);
    page = Page::init({buf, len}, cap);
  }
  ~BenchPage() { std::free(buf); }
  size_t len;
  uint8_t* buf;
  Page page;
};

std::vector<Style> distinctStyles(size_t n) {
  std::vector<Style> out;
  for (size_t i = 0; i < n; i++) {
    Style s;
    s.fg_color = Color::rgb({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7});
    s.flags.bits = static_cast<uint16_t>(i >> 16);
    out.push_back(s);
  }
  return out;
}

// Capacity for n distinct styles (the set keeps 81.25% of its buckets as items).
uint16_t stylesFor(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n * 2, 65535)); }

// Adds n distinct styles, then releases them all (the next round trims and reuses the ids).
void BM_StyleAddDistinct(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BenchPage p(stylesFor(n));
  const auto styles = distinctStyles(n);
  std::vector<Id> ids(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; i++) ids[i] = *p.page.styles.add(p.page.base(), styles[i], {});
    for (size_t i = 0; i < n; i++) p.page.styles.release(p.page.base(), ids[i]);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StyleAddDistinct)->Arg(100)->Arg(1000)->Arg(20000);

// Looks up random styles among n living ones.
void BM_StyleLookup(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BenchPage p(stylesFor(n));
  const auto styles = distinctStyles(n);
  for (const Style& s : styles) (void)p.page.styles.add(p.page.base(), s, {});
  std::mt19937 rng(1);
  std::vector<uint32_t> order(4096);
  for (auto& o : order) o = rng() % n;
  size_t k = 0;
  for (auto _ : state) {
    auto id = p.page.styles.lookup(p.page.base(), styles[order[k++ & 4095]], {});
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StyleLookup)->Arg(100)->Arg(1000)->Arg(20000);

// Adds a style already present and releases the new reference.
void BM_StyleAddExisting(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BenchPage p(stylesFor(n));
  const auto styles = distinctStyles(n);
  for (const Style& s : styles) (void)p.page.styles.add(p.page.base(), s, {});
  size_t k = 0;
  for (auto _ : state) {
    const Id id = *p.page.styles.add(p.page.base(), styles[k++ % n], {});
    p.page.styles.release(p.page.base(), id);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StyleAddExisting)->Arg(100)->Arg(20000);

}  // namespace
