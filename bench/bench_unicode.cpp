// Property lookups and cluster decisions over mixed text, as printing performs them.
#include <benchmark/benchmark.h>

#include <vector>

#include "unicode/grapheme.h"
#include "unicode/props.h"

namespace {

// The 16 samples repeat 256 times. Their order matters for the break test: marks follow bases, a
// joiner stands between two emoji, and regional indicators come as a pair.
std::vector<uint32_t> mixedText() {
  const uint32_t sample[] = {0x4E00, 0x4E8C, 0x0301, 0x1F468, 0x200D, 0x1F469, 0x0915, 0x094D,
                             0x0937, 0x1F1FA, 0x1F1F8, 0xAC00, 0x11A8, 0x00E9, 0x1F44D, 0x1F3FB};
  std::vector<uint32_t> text;
  for (int i = 0; i < 4096; i++) text.push_back(sample[i % std::size(sample)]);
  return text;
}

void BM_PropsWidth(benchmark::State& state) {
  const auto text = mixedText();
  for (auto _ : state) {
    // Summing the widths gives each lookup a use, so the compiler cannot drop the loop.
    unsigned total = 0;
    for (uint32_t cp : text) total += brivant::unicode::props::get(cp).width();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PropsWidth);

void BM_GraphemeBreak(benchmark::State& state) {
  const auto text = mixedText();
  for (auto _ : state) {
    // The state carries what one pair cannot show, such as an earlier regional indicator, so it
    // must pass through the pairs in order and start from 0 for each pass.
    uint8_t st = 0;
    unsigned breaks = 0;
    for (size_t i = 1; i < text.size(); i++) {
      breaks += brivant::unicode::grapheme::graphemeBreak(text[i - 1], text[i], &st);
    }
    benchmark::DoNotOptimize(breaks);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GraphemeBreak);

}  // namespace
