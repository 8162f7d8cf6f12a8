// The whole byte stream through the C interface: eight corpora fed through
// brivant_terminal_vt_write on an 80x24 terminal configured as the engine configures it
// (scrollback of 16 MiB and 10,000 rows through the options), in the writes a PTY reader
// delivers (16 KiB for the first four corpora, 4096 bytes for the four random ones); and, in the
// same run, the same bytes through two peers: libvterm's screen layer with a scrollback callback
// that keeps the pushed lines, and libtsm's screen with a 10,000-row scrollback. Reported in
// bytes per second. The Brivant runs on a terminal whose scrollback is full report the allocator
// calls per write once warmed up and the resident bytes per stored row; the fresh runs start
// each pass on a new terminal; the null-parser runs give the stream's decoding alone. The
// alternating runs feed all three libraries in turn, one pass each, and the round runs a turn of
// 64 passes each (BRIVANT_BENCH_ROUND_PASSES sets fewer); both report each one's rate and our ratio
// to the best peer. The store-floor runs give, for the plain-text corpora, the least any print
// path on this page layout does per row (clear the row's cells, store its text's) and the best
// full/null ratio that leaves. BM_TerminalRss reports resident memory from the process's own
// counters and is meaningful only run alone (--benchmark_filter=BM_TerminalRss).
#include <benchmark/benchmark.h>
#include <brivant/vt.h>
#include <immintrin.h>
#include <libtsm.h>
#include <malloc.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NullHandler.h"
#include "lib/utf8.h"
#include "parser/stream.h"
#include "simd/vt.h"
#include "stream_corpora.h"

namespace {

using namespace bench_corpora;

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

void feedBrivant(BrivantTerminal* t, int which) {
  forEachWrite(which, [&](const char* p, size_t n) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(p), n);
  });
}

uint64_t scrollbackRows(BrivantTerminal* t) {
  uint64_t rows = 0;
  brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_SCROLLBACK_ROWS, &rows);
  return rows;
}

// An 80x24 terminal configured as the engine configures every terminal; nullptr when it cannot
// be made.
BrivantTerminal* newBrivant(const BrivantCAllocator* alloc) {
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(alloc, &t, 80, 24) != BRIVANT_SUCCESS) return nullptr;
  const uint64_t continuation = 16777216, scrollback = 16777216, rows = 10000;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, &continuation);
  const BrivantRgb fg{220, 224, 232}, bg{24, 27, 33};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_BACKGROUND, &bg);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  const BrivantModeValue grapheme{2027, true};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &grapheme);
  return t;
}

constexpr int kWordLines = 4;

// newBrivant's terminal with its 10,000 scrollback rows full: fed `which` until the scrollback
// stops growing, topped up with word lines for a corpus that does not scroll, then fed `which`
// once more.
BrivantTerminal* newFullBrivant(int which) {
  BrivantTerminal* t = newBrivant(&kCounting);
  if (t == nullptr) return nullptr;
  for (int i = 0; i < 12 && scrollbackRows(t) < 10000; i++) feedBrivant(t, which);
  for (int i = 0; i < 12 && scrollbackRows(t) < 10000; i++) feedBrivant(t, kWordLines);
  feedBrivant(t, which);
  return t;
}

// Resident bytes of the primary screen's pages per row stored, scrollback included.
double bytesPerRow(BrivantTerminal* t) {
  BrivantMemoryUsage usage{};
  usage.size = sizeof usage;
  uint64_t total = 0;
  if (brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_MEMORY_USAGE, &usage) != BRIVANT_SUCCESS ||
      brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_TOTAL_ROWS, &total) != BRIVANT_SUCCESS ||
      total == 0) {
    return 0;
  }
  return static_cast<double>(usage.primary.resident_bytes) / static_cast<double>(total);
}

double elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VtWriteBrivant(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  BrivantTerminal* t = newFullBrivant(which);
  if (t == nullptr) {
    state.SkipWithError("brivant_terminal_new failed");
    return;
  }

  const size_t calls_before = g_allocator_calls;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    feedBrivant(t, which);
    seconds += elapsedSince(start);
  }
  const double writes =
      static_cast<double>(state.iterations()) * static_cast<double>(writesPerPass(which));
  state.counters["allocs_per_write"] =
      static_cast<double>(g_allocator_calls - calls_before) / writes;
  state.counters["bytes_per_row"] = bytesPerRow(t);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  if (seconds > 0) {
    brivantRates()[which] = static_cast<double>(state.iterations() * bytes.size()) / seconds;
  }
  brivant_terminal_free(t);
}

// One pass of the corpus on a new terminal each iteration; making and freeing it is not timed.
void BM_VtWriteBrivantFresh(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  for (auto _ : state) {
    state.PauseTiming();
    BrivantTerminal* t = newBrivant(&kCounting);
    state.ResumeTiming();
    if (t == nullptr) {
      state.SkipWithError("brivant_terminal_new failed");
      return;
    }
    feedBrivant(t, which);
    state.PauseTiming();
    brivant_terminal_free(t);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

using brivant::bench::NullHandler;

// The stream front end alone over the same writes: the decoding the terminal cannot avoid.
void BM_VtWriteNullParser(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  brivant::terminal::stream::Stream<NullHandler> s(brivant::Allocator::c());
  for (auto _ : state) {
    forEachWrite(which, [&](const char* p, size_t n) { s.feed(std::string_view(p, n)); });
    benchmark::DoNotOptimize(s.handler.count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus(which).size()));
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
  void feed(int which) {
    forEachWrite(which, [&](const char* p, size_t n) { vterm_input_write(vt, p, n); });
  }
};

// libtsm's screen with a 10,000-row scrollback; replies are dropped.
struct TsmPeer {
  tsm_screen* screen = nullptr;
  tsm_vte* vte = nullptr;
  TsmPeer() {
    if (tsm_screen_new(&screen, nullptr, nullptr) != 0) return;
    tsm_screen_resize(screen, 80, 24);
    tsm_screen_set_max_sb(screen, 10000);
    if (tsm_vte_new(&vte, screen, dropReply, nullptr, nullptr, nullptr) != 0) vte = nullptr;
  }
  TsmPeer(const TsmPeer&) = delete;
  TsmPeer& operator=(const TsmPeer&) = delete;
  ~TsmPeer() {
    if (vte != nullptr) tsm_vte_unref(vte);
    if (screen != nullptr) {
      // Unref frees the screen's lines but not those it pushed to the scrollback.
      tsm_screen_clear_sb(screen);
      tsm_screen_unref(screen);
    }
  }
  bool ok() const { return vte != nullptr; }
  void feed(int which) {
    forEachWrite(which, [&](const char* p, size_t n) { tsm_vte_input(vte, p, n); });
  }
  static void dropReply(tsm_vte*, const char*, size_t, void*) {}
};

template <class Peer>
void peerRun(benchmark::State& state, Peer& peer) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  peer.feed(which);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    peer.feed(which);
    seconds += elapsedSince(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  const auto it = brivantRates().find(which);
  if (seconds > 0 && it != brivantRates().end()) {
    const double rate = static_cast<double>(state.iterations() * bytes.size()) / seconds;
    state.counters["brivant_ratio"] = it->second / rate;
  }
}

void BM_VtWriteLibvterm(benchmark::State& state) {
  VtermPeer peer;
  peerRun(state, peer);
}

void BM_VtWriteLibtsm(benchmark::State& state) {
  TsmPeer peer;
  if (!peer.ok()) {
    state.SkipWithError("libtsm setup failed");
    return;
  }
  peerRun(state, peer);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three libraries, each fed the corpus once: this library on a terminal whose scrollback is
// full, libvterm and libtsm with theirs filling.
struct ThreeLibraries {
  const int which;
  BrivantTerminal* t;
  VtermPeer vterm;
  TsmPeer tsm;
  explicit ThreeLibraries(int corpus_index) : which(corpus_index), t(newFullBrivant(corpus_index)) {
    vterm.feed(which);
    if (tsm.ok()) tsm.feed(which);
  }
  ThreeLibraries(const ThreeLibraries&) = delete;
  ThreeLibraries& operator=(const ThreeLibraries&) = delete;
  ~ThreeLibraries() {
    if (t != nullptr) brivant_terminal_free(t);
  }
  // Whether all three were made; if not, the benchmark is skipped with the reason.
  bool ready(benchmark::State& state) const {
    if (t == nullptr)
      state.SkipWithError("brivant_terminal_new failed");
    else if (!tsm.ok())
      state.SkipWithError("libtsm setup failed");
    return t != nullptr && tsm.ok();
  }
  // One pass of the corpus through library 0 (this one), 1 (libvterm) or 2 (libtsm).
  void feed(int library) {
    if (library == 0) feedBrivant(t, which);
    if (library == 1) vterm.feed(which);
    if (library == 2) tsm.feed(which);
  }
};

// The three libraries fed the corpus in turn, one whole pass each per iteration, so that all
// see the same state of the machine. `brivant_ratio` (over libvterm) and `best_peer_ratio` (over
// the faster peer of that iteration) are medians of the per-iteration ratios, the figures least
// moved by a machine whose speed drifts between runs.
void BM_VtWriteAlternating(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = corpus(which);
  ThreeLibraries libs(which);
  if (!libs.ready(state)) return;
  std::vector<double> vterm_ratios, best_ratios;
  double brivant_seconds = 0, vterm_seconds = 0, tsm_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    libs.feed(0);
    const double b = elapsedSince(start);
    start = std::chrono::steady_clock::now();
    libs.feed(1);
    const double v = elapsedSince(start);
    start = std::chrono::steady_clock::now();
    libs.feed(2);
    const double m = elapsedSince(start);
    brivant_seconds += b;
    vterm_seconds += v;
    tsm_seconds += m;
    if (b > 0) {
      vterm_ratios.push_back(v / b);
      best_ratios.push_back(std::min(v, m) / b);
    }
  }
  state.counters["brivant_ratio"] = median(vterm_ratios);
  state.counters["best_peer_ratio"] = median(best_ratios);
  const double total = static_cast<double>(state.iterations() * bytes.size());
  if (brivant_seconds > 0) state.counters["brivant_MBps"] = total / brivant_seconds / 1e6;
  if (vterm_seconds > 0) state.counters["libvterm_MBps"] = total / vterm_seconds / 1e6;
  if (tsm_seconds > 0) state.counters["libtsm_MBps"] = total / tsm_seconds / 1e6;
}

// The three libraries in rounds of 64 whole passes each (64 MiB for the first four corpora),
// as an outside check feeds each program a 64 MiB file: a library's own working set stays in
// cache through its turn, where the pass-by-pass alternation above makes each pass start after
// the peers have evicted it. Five rounds, the order rotating each round; the rates and ratios
// are medians of the per-round figures.
void BM_VtWriteRounds(benchmark::State& state) {
  constexpr int kRounds = 5;
  // The test suite's smoke run sets fewer passes through the environment.
  const char* passes_env = std::getenv("BRIVANT_BENCH_ROUND_PASSES");
  const int passes = passes_env != nullptr ? std::max(1, std::atoi(passes_env)) : 64;
  const int which = static_cast<int>(state.range(0));
  const double bytes = static_cast<double>(corpus(which).size()) * passes;
  ThreeLibraries libs(which);
  if (!libs.ready(state)) return;
  const auto turn = [&](int peer) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; i++) libs.feed(peer);
    return elapsedSince(start);
  };
  std::vector<double> rates[3], vterm_ratios, best_ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      double seconds[3];
      for (int k = 0; k < 3; k++) {
        const int peer = (round + k) % 3;
        seconds[peer] = turn(peer);
      }
      for (int peer = 0; peer < 3; peer++) rates[peer].push_back(bytes / seconds[peer] / 1e6);
      vterm_ratios.push_back(seconds[1] / seconds[0]);
      best_ratios.push_back(std::min(seconds[1], seconds[2]) / seconds[0]);
    }
  }
  state.counters["brivant_MBps"] = median(rates[0]);
  state.counters["libvterm_MBps"] = median(rates[1]);
  state.counters["libtsm_MBps"] = median(rates[2]);
  state.counters["brivant_ratio"] = median(vterm_ratios);
  state.counters["best_peer_ratio"] = median(best_ratios);
}

// The cells each row of a plain-text corpus (printable text and CRLF only) takes on an
// 80-column screen, wrapping as the terminal wraps; a character above U+1100 takes two, as every
// wide character of the corpora does.
std::vector<uint8_t> cellsPerRow(const std::string& text) {
  std::vector<uint8_t> rows;
  size_t col = 0;
  for (size_t at = 0; at < text.size();) {
    const uint32_t cp = brivant::lib::utf8::next(text, at);
    if (cp == '\r') continue;
    if (cp == '\n') {
      rows.push_back(static_cast<uint8_t>(col));
      col = 0;
      continue;
    }
    const size_t width = cp > 0x1100 ? 2 : 1;
    if (col + width > 80) {
      rows.push_back(static_cast<uint8_t>(col));
      col = 0;
    }
    col += width;
  }
  if (col > 0) rows.push_back(static_cast<uint8_t>(col));
  return rows;
}

// Clears each row of 80 cells in turn round the ring from `next` on and stores `cells` cells of
// `text` into it; returns the next row. With 64-byte stores where the machine has them, as the
// terminal's own cell stores.
__attribute__((target("avx512f"))) size_t storeRowsAvx512(const std::vector<uint8_t>& rows,
                                                          uint64_t* ring, size_t ring_rows,
                                                          size_t next, const uint64_t* text) {
  const __m512i zero = _mm512_setzero_si512();
  for (const uint8_t cells : rows) {
    uint64_t* row = ring + next * 80;
    for (size_t x = 0; x < 80; x += 8) _mm512_storeu_si512(row + x, zero);
    size_t x = 0;
    for (; x + 8 <= cells; x += 8) _mm512_storeu_si512(row + x, _mm512_loadu_si512(text + x));
    const auto tail = static_cast<__mmask8>((1u << (cells - x)) - 1);
    _mm512_mask_storeu_epi64(row + x, tail, _mm512_maskz_loadu_epi64(tail, text + x));
    if (++next == ring_rows) next = 0;
  }
  return next;
}

size_t storeRows(const std::vector<uint8_t>& rows, uint64_t* ring, size_t ring_rows, size_t next,
                 const uint64_t* text) {
  if (brivant::simd::vt::detail::hasAvx512())
    return storeRowsAvx512(rows, ring, ring_rows, next, text);
  for (const uint8_t cells : rows) {
    uint64_t* row = ring + next * 80;
    std::memset(row, 0, 80 * sizeof(uint64_t));
    benchmark::DoNotOptimize(row);
    std::memcpy(row, text, cells * sizeof(uint64_t));
    if (++next == ring_rows) next = 0;
  }
  return next;
}

// The least any print path on this page layout does per new row: clear the row's 80 eight-byte
// cells (a recycled row holds old ones), then store the cells of its text; the rows go round a
// ring as large as the full scrollback's cells. Run on the plain-text corpora, each iteration
// timing the null parser's pass and then this one's. `full_null_ceiling` is the median over
// iterations of null / (null + floor): the highest full/null that a terminal storing these cells
// could reach, with nothing else done per byte.
void BM_VtWriteStoreFloor(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::vector<uint8_t> rows = cellsPerRow(corpus(which));
  constexpr size_t kColumns = 80, kRingRows = 10'024;
  std::vector<uint64_t> ring(kRingRows * kColumns, 1);
  uint64_t text[kColumns];
  for (size_t x = 0; x < kColumns; x++) text[x] = 0x61 + x % 26;
  brivant::terminal::stream::Stream<NullHandler> s(brivant::Allocator::c());
  size_t next = 0;
  std::vector<double> ceilings;
  for (auto _ : state) {
    const auto parse_start = std::chrono::steady_clock::now();
    forEachWrite(which, [&](const char* p, size_t n) { s.feed(std::string_view(p, n)); });
    benchmark::DoNotOptimize(s.handler.count);
    const double parse = elapsedSince(parse_start);
    const auto start = std::chrono::steady_clock::now();
    next = storeRows(rows, ring.data(), kRingRows, next, text);
    benchmark::ClobberMemory();
    const double floor = elapsedSince(start);
    state.SetIterationTime(floor);
    ceilings.push_back(parse / (parse + floor));
  }
  state.counters["full_null_ceiling"] = median(ceilings);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus(which).size()));
}

// The process's resident bytes.
double residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

// Resident memory of terminals made with the C heap, as the host makes them (mmap threshold
// fixed at 128 KiB): `idle_bytes` per new 80x24 terminal with a prompt printed (64 of them), and
// `full_bytes` of one terminal whose scrollback is full of word lines.
void BM_TerminalRss(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr int kIdle = 64;
  static const char kPrompt[] = "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/src\x1b[0m$ ";
  // The corpora are made before the first reading: their 8 MB are the benchmark's, not a
  // terminal's.
  benchmark::DoNotOptimize(corpus(kWordLines).data());
  double idle = 0, full = 0;
  for (auto _ : state) {
    std::vector<BrivantTerminal*> terms;
    const double before = residentBytes();
    for (int i = 0; i < kIdle; i++) {
      BrivantTerminal* t = newBrivant(nullptr);
      if (t == nullptr) break;
      brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(kPrompt), sizeof kPrompt - 1);
      terms.push_back(t);
    }
    idle = (residentBytes() - before) / kIdle;
    for (BrivantTerminal* t : terms) brivant_terminal_free(t);

    const double before_full = residentBytes();
    BrivantTerminal* t = newBrivant(nullptr);
    if (t == nullptr) {
      state.SkipWithError("brivant_terminal_new failed");
      return;
    }
    for (int i = 0; i < 12 && scrollbackRows(t) < 10000; i++) feedBrivant(t, kWordLines);
    full = residentBytes() - before_full;
    brivant_terminal_free(t);
  }
  state.counters["idle_bytes"] = idle;
  state.counters["full_bytes"] = full;
}

void registerAll() {
  for (int which = 0; which < kCorpusCount; which++) {
    const std::string name = std::string("/") + kCorpora[which].name;
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
        {"BM_VtWriteBrivant", BM_VtWriteBrivant},
        {"BM_VtWriteBrivantFresh", BM_VtWriteBrivantFresh},
        {"BM_VtWriteNullParser", BM_VtWriteNullParser},
        {"BM_VtWriteLibvterm", BM_VtWriteLibvterm},
        {"BM_VtWriteLibtsm", BM_VtWriteLibtsm},
        {"BM_VtWriteAlternating", BM_VtWriteAlternating},
    };
    for (const auto& [run, fn] : runs) {
      benchmark::RegisterBenchmark((run + name).c_str(), fn)
          ->Arg(which)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int which = 0; which < kCorpusCount; which++) {
    benchmark::RegisterBenchmark((std::string("BM_VtWriteRounds/") + kCorpora[which].name).c_str(),
                                 BM_VtWriteRounds)
        ->Arg(which)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (int which = 0; which < kCorpusCount; which++) {
    if (corpus(which).find('\x1b') != std::string::npos) continue;
    benchmark::RegisterBenchmark(
        (std::string("BM_VtWriteStoreFloor/") + kCorpora[which].name).c_str(), BM_VtWriteStoreFloor)
        ->Arg(which)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_TerminalRss", BM_TerminalRss)->Iterations(1);
}

const bool kRegistered = (registerAll(), true);

}  // namespace
