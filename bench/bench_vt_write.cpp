// The whole byte stream through the C interface: four corpora fed through
// brivant_terminal_vt_write on an 80x24 terminal configured as the engine configures it
// (scrollback of 16 MiB and 10,000 rows through the options), in 16 KiB writes as a PTY reader
// delivers them; and, in the same run, the same bytes through libvterm's screen layer with a
// scrollback callback that keeps the pushed lines. Reported in bytes per second; the libvterm
// runs also report `brivant_ratio` (our rate over libvterm's) and the Brivant runs report the
// allocator calls per write once warmed up.
#include <benchmark/benchmark.h>
#include <brivant/vt.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stream_corpora.h"

namespace {

using bench_corpora::corpus;
using bench_corpora::kCorpusNames;

constexpr size_t kWriteBytes = 16 * 1024;

// Brivant's measured rate per corpus, for the libvterm runs' ratio.
std::map<int, double>& brivantRates() {
  static std::map<int, double> rates;
  return rates;
}

// Counts the allocator calls of the terminal.
size_t g_allocator_calls = 0;
void* countAlloc(void*, size_t len, uint8_t alignment, size_t) {
  g_allocator_calls++;
  size_t align = size_t{1} << alignment;
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  return posix_memalign(&p, align, len == 0 ? 1 : len) == 0 ? p : nullptr;
}
bool countResize(void*, void*, size_t, uint8_t, size_t, size_t) {
  g_allocator_calls++;
  return false;
}
void* countRemap(void*, void*, size_t, uint8_t, size_t, size_t) {
  g_allocator_calls++;
  return nullptr;
}
void countFree(void*, void* p, size_t, uint8_t, size_t) { std::free(p); }
const BrivantCAllocatorVTable kCountingVTable = {countAlloc, countResize, countRemap, countFree};
const BrivantCAllocator kCounting = {nullptr, &kCountingVTable};

void feedBrivant(BrivantTerminal* t, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size(); off += kWriteBytes) {
    const size_t n = std::min(kWriteBytes, bytes.size() - off);
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(bytes.data() + off), n);
  }
}

// An 80x24 terminal configured as the engine configures every terminal, warmed up with `bytes`
// until its scrollback is at the row limit; nullptr when it cannot be made.
BrivantTerminal* newBrivant(const std::string& bytes) {
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(&kCounting, &t, 80, 24) != BRIVANT_SUCCESS) return nullptr;
  const uint64_t continuation = 16777216, scrollback = 16777216, rows = 10000;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, &continuation);
  const BrivantRgb fg{220, 224, 232}, bg{24, 27, 33};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_BACKGROUND, &bg);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  const BrivantModeValue grapheme{2027, true};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &grapheme);
  for (int i = 0; i < 12; i++) feedBrivant(t, bytes);
  return t;
}

void BM_VtWriteBrivant(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  BrivantTerminal* t = newBrivant(bytes);
  if (t == nullptr) {
    state.SkipWithError("brivant_terminal_new failed");
    return;
  }

  const size_t calls_before = g_allocator_calls;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    feedBrivant(t, bytes);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double writes = static_cast<double>(state.iterations()) *
                        static_cast<double>((bytes.size() + kWriteBytes - 1) / kWriteBytes);
  state.counters["allocs_per_write"] =
      static_cast<double>(g_allocator_calls - calls_before) / writes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  if (seconds > 0) {
    brivantRates()[which] = static_cast<double>(state.iterations() * bytes.size()) / seconds;
  }
  brivant_terminal_free(t);
}

// The pushed lines are kept in a ring of 10,000 rows, as a scrollback would keep them.
struct VtermScrollback {
  std::vector<VTermScreenCell> cells = std::vector<VTermScreenCell>(10000 * 80);
  size_t next = 0;
};

int pushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<VtermScrollback*>(user);
  const size_t n = static_cast<size_t>(std::min(cols, 80));
  std::copy(cells, cells + n, sb->cells.begin() + static_cast<ptrdiff_t>(sb->next * 80));
  sb->next = (sb->next + 1) % 10000;
  return 1;
}

// libvterm's screen layer with the scrollback callback, fed in the same writes.
struct VtermPeer {
  VTerm* vt = vterm_new(24, 80);
  VtermScrollback sb;
  // libvterm keeps a pointer to this record, not a copy.
  VTermScreenCallbacks callbacks{};
  VtermPeer() {
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    callbacks.sb_pushline = pushLine;
    vterm_screen_set_callbacks(screen, &callbacks, &sb);
    vterm_screen_reset(screen, 1);
  }
  VtermPeer(const VtermPeer&) = delete;
  VtermPeer& operator=(const VtermPeer&) = delete;
  ~VtermPeer() { vterm_free(vt); }
  void feed(const std::string& bytes) {
    for (size_t off = 0; off < bytes.size(); off += kWriteBytes) {
      const size_t n = std::min(kWriteBytes, bytes.size() - off);
      vterm_input_write(vt, bytes.data() + off, n);
    }
  }
};

void BM_VtWriteLibvterm(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  VtermPeer peer;
  auto feed = [&] { peer.feed(bytes); };
  feed();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    feed();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  const auto it = brivantRates().find(which);
  if (seconds > 0 && it != brivantRates().end()) {
    const double rate = static_cast<double>(state.iterations() * bytes.size()) / seconds;
    state.counters["brivant_ratio"] = it->second / rate;
  }
}

// Both libraries fed the corpus alternately, one whole pass each per iteration, so that both see
// the same state of the machine; `brivant_ratio` is the median of the per-iteration ratios, the
// figure least moved by a machine whose speed drifts between runs.
void BM_VtWriteAlternating(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  BrivantTerminal* t = newBrivant(bytes);
  if (t == nullptr) {
    state.SkipWithError("brivant_terminal_new failed");
    return;
  }
  VtermPeer peer;
  peer.feed(bytes);
  std::vector<double> ratios;
  double brivant_seconds = 0, vterm_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    feedBrivant(t, bytes);
    const double b =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    peer.feed(bytes);
    const double v =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    brivant_seconds += b;
    vterm_seconds += v;
    if (b > 0) ratios.push_back(v / b);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["brivant_ratio"] = ratios[ratios.size() / 2];
  }
  const double total = static_cast<double>(state.iterations() * bytes.size());
  if (brivant_seconds > 0) state.counters["brivant_MBps"] = total / brivant_seconds / 1e6;
  if (vterm_seconds > 0) state.counters["libvterm_MBps"] = total / vterm_seconds / 1e6;
  brivant_terminal_free(t);
}

void registerAll() {
  for (int which = 0; which < 4; which++) {
    benchmark::RegisterBenchmark((std::string("BM_VtWriteBrivant/") + kCorpusNames[which]).c_str(),
                                 BM_VtWriteBrivant)
        ->Arg(which)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_VtWriteLibvterm/") + kCorpusNames[which]).c_str(),
                                 BM_VtWriteLibvterm)
        ->Arg(which)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (std::string("BM_VtWriteAlternating/") + kCorpusNames[which]).c_str(),
        BM_VtWriteAlternating)
        ->Arg(which)
        ->Unit(benchmark::kMillisecond);
  }
}

const bool kRegistered = (registerAll(), true);

}  // namespace
