// Cost of a log call with no sink installed (one pointer test) and of the C-heap allocator.
#include <benchmark/benchmark.h>

#include "lib/allocator.h"
#include "lib/log.h"

namespace {

void BM_LogWithoutSink(benchmark::State& state) {
  constexpr auto kLog = brivant::log::scoped("bench");
  int value = 0;
  for (auto _ : state) {
    kLog.warn("value=", value++, " hex=0x", brivant::log::Hex{0xffu});
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LogWithoutSink);

void BM_HeapCreateDestroy(benchmark::State& state) {
  auto a = brivant::Allocator::c();
  for (auto _ : state) {
    auto p = a.create<uint64_t>(42u);
    benchmark::DoNotOptimize(*p);
    a.destroy(*p);
  }
}
BENCHMARK(BM_HeapCreateDestroy);

}  // namespace
