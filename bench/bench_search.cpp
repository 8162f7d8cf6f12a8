// Scrollback search: a full search of 10,000 rows of 80 columns for a needle that is absent and
// for one that occurs every 100 rows, in bytes of plain text scanned per second; and the cost
// of one incremental step (a line of output, a feed, up to four ticks) once the history has
// been searched; and the cost of a feed that finds nothing new when the history holds some
// 30,000 matches.
#include <benchmark/benchmark.h>
#include <brivant/vt.h>

#include <string>

#include "c/terminal.h"
#include "format/formatter.h"

namespace {

constexpr int kHistoryRows = 10000;

std::string row(int i, bool with_needle) {
  std::string s;
  for (int k = 0; s.size() < 80; k++) s += static_cast<char>('a' + (i + k) % 26);
  if (with_needle) s.replace(30, 6, "NEEDLE");
  return s;
}

struct Filled {
  explicit Filled(bool needles) {
    brivant_terminal_new(nullptr, &t, 80, 24);
    const uint64_t bytes = uint64_t{1} << 30;
    const uint64_t rows = kHistoryRows * 2;  // keeps every row written
    brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes);
    brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
    std::string out;
    for (int i = 0; i < kHistoryRows + 24; i++) {
      // 80 columns exactly: the row wraps softly into a pending wrap, then a hard line end.
      out += row(i, needles && i % 100 == 50);
      out += "\r\n";
    }
    write(out);
    brivant_search_new(nullptr, &s, t);
  }
  ~Filled() {
    brivant_search_free(s);
    brivant_terminal_free(t);
  }
  void write(const std::string& b) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  void query(const char* q) {
    const BrivantString v{reinterpret_cast<const uint8_t*>(q), std::char_traits<char>::length(q)};
    brivant_search_set(s, BRIVANT_SEARCH_OPT_QUERY, &v);
  }
  void complete() {
    brivant_search_feed(s);
    while (true) {
      BrivantSearchStatus st;
      brivant_search_tick(s, &st);
      if (st == BRIVANT_SEARCH_COMPLETE) break;
      if (st == BRIVANT_SEARCH_FEED_REQUIRED) brivant_search_feed(s);
    }
  }
  // Bytes of plain text the search reads: the screen's text, as the formatter writes it.
  size_t textBytes() {
    namespace fmt = brivant::terminal::formatter;
    fmt::CountingWriter w;
    fmt::FormatOptions o;
    o.joinWrapped = true;
    o.trimTrailing = true;
    fmt::ScreenFormatter f{brivant::terminal::c::terminal::fromC(t)->terminal->screen(),
                           o,
                           fmt::Content::whole(),
                           std::nullopt,
                           0,
                           0,
                           {}};
    (void)f.format(w);
    return w.count;
  }

  BrivantTerminal* t = nullptr;
  BrivantSearch* s = nullptr;
};

void fullSearch(benchmark::State& state, bool needles, const char* needle) {
  Filled f(needles);
  const size_t bytes = f.textBytes();
  uint64_t total = 0;
  for (auto _ : state) {
    brivant_search_set(f.s, BRIVANT_SEARCH_OPT_QUERY, nullptr);
    f.query(needle);
    f.complete();
    brivant_search_get(f.s, BRIVANT_SEARCH_DATA_TOTAL, &total);
  }
  state.counters["matches"] = static_cast<double>(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_SearchAbsentNeedle(benchmark::State& state) { fullSearch(state, false, "zqxjzq"); }
BENCHMARK(BM_SearchAbsentNeedle)->Unit(benchmark::kMillisecond);

void BM_SearchNeedleEvery100Rows(benchmark::State& state) { fullSearch(state, true, "needle"); }
BENCHMARK(BM_SearchNeedleEvery100Rows)->Unit(benchmark::kMillisecond);

// One step of the engine's search loop while a shell prints: a line of output, one feed and up
// to four ticks while running.
void BM_SearchIncrementalStep(benchmark::State& state) {
  Filled f(true);
  f.query("needle");
  f.complete();
  int i = 0;
  for (auto _ : state) {
    const int n = i++;
    f.write(row(n, n % 100 == 0) + "\r\n");
    brivant_search_feed(f.s);
    for (int k = 0; k < 4; k++) {
      BrivantSearchStatus st;
      brivant_search_tick(f.s, &st);
      if (st != BRIVANT_SEARCH_RUNNING) break;
    }
  }
}
BENCHMARK(BM_SearchIncrementalStep)->Unit(benchmark::kMicrosecond);

// A feed with nothing changed, once a letter that occurs three times a row has been found all
// through the history: what every feed costs for the matches it already holds.
void BM_SearchFeedWithManyMatches(benchmark::State& state) {
  Filled f(false);
  f.query("a");
  f.complete();
  uint64_t total = 0;
  brivant_search_get(f.s, BRIVANT_SEARCH_DATA_TOTAL, &total);
  for (auto _ : state) brivant_search_feed(f.s);
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchFeedWithManyMatches)->Unit(benchmark::kMicrosecond);

}  // namespace
