// Shell output through a real PTY: spawn, read in 16 KiB pieces, deliver to the main queue
// and reap, per iteration.
#include <benchmark/benchmark.h>

#include <string>

#include "TerminalCore/PTYProcess.h"

namespace {

void BM_PTYProcessOutput(benchmark::State& state) {
  const auto bytes = static_cast<int64_t>(state.range(0));
  vesk::ShellConfiguration config(
      "/bin/sh", {"-c", "head -c " + std::to_string(bytes) + " /dev/zero"}, "/", {});
  for (auto _ : state) {
    int64_t received = 0;
    bool exited = false;
    auto process = vesk::PTYProcess::create(
        config, {80, 24}, [&](std::vector<uint8_t> data) { received += data.size(); },
        [&](int32_t) { exited = true; }, [](const vesk::TerminalError&) {});
    vesk::dispatch::runMainQueueUntil([&] { return exited; }, std::chrono::seconds(60));
    if (received != bytes) state.SkipWithError("output lost");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PTYProcessOutput)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
