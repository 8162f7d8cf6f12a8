// The engine wrapper over the C glue: `feed` on the stream corpora (in their PTY-sized writes),
// alternated in one run with the same bytes through the library's own brivant_terminal_vt_write
// on a terminal configured as the engine configures it, reporting the wrapper's median
// overhead; and `snapshot()` and `restoreSnapshot(_:)` of a session whose scrollback is full.
#include <benchmark/benchmark.h>
#include <brivant/vt.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "TerminalCore/BrivantEngine.h"
#include "stream_corpora.h"

namespace {

using bench_corpora::corpus;
using bench_corpora::forEachWrite;
using bench_corpora::kCorpora;
using bench_corpora::kCorpusCount;
using Clock = std::chrono::steady_clock;

// Seconds to feed corpus `which` in its PTY-sized writes.
template <typename Write>
double timedWrites(int which, Write write) {
  const auto start = Clock::now();
  forEachWrite(which,
               [&](const char* p, size_t n) { write(reinterpret_cast<const uint8_t*>(p), n); });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

BrivantTerminal* newConfiguredTerminal() {
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, 80, 24) != BRIVANT_SUCCESS) return nullptr;
  const uint64_t continuation = 16777216, scrollback = 16777216, rows = 10000;
  const BrivantRgb fg{220, 224, 232}, bg{24, 27, 33};
  const BrivantModeValue grapheme{2027, true};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, &continuation);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_BACKGROUND, &bg);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &grapheme);
  return t;
}

void BM_EngineFeed(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  BrivantTerminal* t = newConfiguredTerminal();
  if (t == nullptr) {
    state.SkipWithError("brivant_terminal_new failed");
    return;
  }
  vesk::BrivantEngine engine(vesk::TerminalSize(80, 24));
  auto library = [&](const uint8_t* p, size_t n) { brivant_terminal_vt_write(t, p, n); };
  auto wrapper = [&](const uint8_t* p, size_t n) { engine.feed(std::span(p, n)); };
  // Warm both up until their scrollback is at the row limit.
  for (int i = 0; i < 12; i++) timedWrites(which, library), timedWrites(which, wrapper);

  std::vector<double> ratios;
  double library_seconds = 0, wrapper_seconds = 0;
  for (auto _ : state) {
    const double l = timedWrites(which, library);
    const double w = timedWrites(which, wrapper);
    library_seconds += l;
    wrapper_seconds += w;
    if (l > 0) ratios.push_back(w / l);
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty())
    state.counters["wrapper_overhead_pct"] = (ratios[ratios.size() / 2] - 1) * 100;
  const double total = static_cast<double>(state.iterations() * bytes.size());
  if (library_seconds > 0) state.counters["library_MBps"] = total / library_seconds / 1e6;
  if (wrapper_seconds > 0) state.counters["engine_MBps"] = total / wrapper_seconds / 1e6;
  brivant_terminal_free(t);
}

// A session's life as the host's benchmark makes it: a new engine, then 8 passes of the corpus in
// the pieces the host's PTY reader hands on (`piece` bytes), `gap_us` microseconds apart as they
// arrive in the host, alternated with a new configured library terminal fed the same passes
// back to back in the corpus's PTY-sized writes, as BM_VtWrite feeds it. Only the feeding is timed,
// not the gaps, nor making and freeing either. Medians of the per-iteration figures;
// `engine_ms_passN` is the engine's median for pass N, to show where in a terminal's life the time
// goes (a dense page set fills the byte limit only after several passes). With gaps the same
// feeding costs more: each piece finds the page's cells and style set gone from the caches.
void BM_EngineSessionFeed(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const size_t piece = static_cast<size_t>(state.range(1));
  const auto gap = std::chrono::microseconds(state.range(2));
  constexpr int kPasses = 8;
  const std::string& bytes = corpus(which);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::vector<double> engine_ms, library_ms, ratios;
  std::vector<std::vector<double>> per_pass(kPasses);
  for (auto _ : state) {
    double e = 0, l = 0;
    {
      vesk::BrivantEngine engine(vesk::TerminalSize(80, 24));
      for (int pass = 0; pass < kPasses; pass++) {
        double s = 0;
        for (size_t off = 0; off < bytes.size(); off += piece) {
          const auto start = Clock::now();
          engine.feed(std::span(data + off, std::min(piece, bytes.size() - off)));
          s += std::chrono::duration<double>(Clock::now() - start).count();
          if (gap.count() > 0) std::this_thread::sleep_for(gap);
        }
        per_pass[static_cast<size_t>(pass)].push_back(s * 1e3);
        e += s;
      }
    }
    BrivantTerminal* t = newConfiguredTerminal();
    if (t == nullptr) {
      state.SkipWithError("brivant_terminal_new failed");
      return;
    }
    auto write = [&](const uint8_t* p, size_t n) { brivant_terminal_vt_write(t, p, n); };
    for (int pass = 0; pass < kPasses; pass++) l += timedWrites(which, write);
    brivant_terminal_free(t);
    state.SetIterationTime(e);
    engine_ms.push_back(e * 1e3 / kPasses);
    library_ms.push_back(l * 1e3 / kPasses);
    if (l > 0) ratios.push_back(e / l);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["engine_ms_per_MiB"] = median(engine_ms);
  state.counters["library_ms_per_MiB"] = median(library_ms);
  state.counters["engine_over_library"] = median(ratios);
  for (int pass = 0; pass < kPasses; pass++) {
    state.counters["engine_ms_pass" + std::to_string(pass)] =
        median(per_pass[static_cast<size_t>(pass)]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size() * kPasses));
}

// An 80x24 engine whose 10,000 rows of scrollback are full of styled text.
vesk::BrivantEngine& fullEngine() {
  static const auto engine = [] {
    auto e = std::make_unique<vesk::BrivantEngine>(vesk::TerminalSize(80, 24));
    const std::string& bytes = corpus(1);
    for (int i = 0; i < 12; i++)
      e->feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return e;
  }();
  return *engine;
}

void BM_EngineSnapshot(benchmark::State& state) {
  vesk::BrivantEngine& engine = fullEngine();
  size_t size = 0;
  for (auto _ : state) {
    std::vector<uint8_t> record = engine.snapshot();
    size = record.size();
    benchmark::DoNotOptimize(record.data());
  }
  state.counters["record_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_EngineRestore(benchmark::State& state) {
  const std::vector<uint8_t> record = fullEngine().snapshot();
  vesk::BrivantEngine engine(vesk::TerminalSize(80, 24));
  for (auto _ : state) engine.restoreSnapshot(record);
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

void registerAll() {
  for (int which = 0; which < kCorpusCount; which++) {
    benchmark::RegisterBenchmark((std::string("BM_EngineFeed/") + kCorpora[which].name).c_str(),
                                 BM_EngineFeed)
        ->Arg(which)
        ->Unit(benchmark::kMillisecond);
  }
  for (int which = 0; which < kCorpusCount; which++) {
    benchmark::RegisterBenchmark(
        (std::string("BM_EngineSessionFeed/") + kCorpora[which].name).c_str(), BM_EngineSessionFeed)
        ->Args({which, 4096, 0})
        ->Args({which, 65536, 0})
        ->Args({which, 262144, 0})
        ->Args({which, 65536, 1000})
        ->Args({which, 262144, 1000})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_EngineSnapshot/full_scrollback", BM_EngineSnapshot)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EngineRestore/full_scrollback", BM_EngineRestore)
      ->Unit(benchmark::kMillisecond);
}

const bool kRegistered = (registerAll(), true);

}  // namespace
