// Snapshots: encode and decode of an 80x24 terminal with empty and with full 10,000-row
// scrollback (history resident or compressed on arrival), the compressed size of that history
// against its resident size, the LZ4 page compressor against liblz4 on the same page buffers,
// and CRC-32C throughput of the hardware and table paths.
#include <benchmark/benchmark.h>
#include <brivant/vt.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "c/terminal.h"
#include "page/lz4.h"
#include "simd/crc32c.h"

namespace {

namespace ct = brivant::terminal::c::terminal;
using brivant::terminal::PageList;

// The text depends only on `history_lines`: the generator has a fixed seed, so runs and variants
// compare the same bytes. The widest line, such as "10023 $ ls -la /usr/" plus six words of five
// characters, takes 50 columns, so no line wraps at 80 and each makes one row. The caller frees
// the terminal.
BrivantTerminal* makeTerminal(size_t history_lines) {
  BrivantTerminal* t = nullptr;
  brivant_terminal_new(nullptr, &t, 80, 24);
  // Ten thousand rows of 80 eight-byte cells come to 6.4 MB, far below the 64 MiB given here, so
  // the row count is meant to be the limit that counts.
  const uint64_t bytes = 64 << 20, rows = 10000;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  std::string s;
  std::mt19937 rng(1);
  for (size_t i = 0; i < history_lines + 24; i++) {
    s += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + " $ ls -la /usr/";
    for (int w = 0; w < 6; w++) s += std::string(1, static_cast<char>('a' + rng() % 26)) + "xyz ";
    s += "\x1b[0m\r\n";
  }
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return t;
}

// Encodes twice: the call with a null buffer only yields the length, the second fills a vector of
// that size. The terminal must not change between the two.
std::vector<uint8_t> encode(BrivantTerminal* t) {
  size_t len = 0;
  brivant_snapshot_encode_buf(t, nullptr, 0, &len);
  std::vector<uint8_t> out(len);
  brivant_snapshot_encode_buf(t, out.data(), len, &len);
  return out;
}

// Reads `bytes` through a decoder that lives only for this call and hands the new terminal to the
// caller, who must free it. `compress` has to be set before decoding starts, since it governs how
// pages are stored as they arrive.
BrivantTerminal* decode(const std::vector<uint8_t>& bytes, bool compress) {
  BrivantSnapshotDecoder* d = nullptr;
  brivant_snapshot_decoder_new_buf(nullptr, &d, bytes.data(), bytes.size());
  brivant_snapshot_decoder_set(d, BRIVANT_SNAPSHOT_DECODER_COMPRESS_HISTORY, &compress);
  BrivantTerminal* t = nullptr;
  brivant_snapshot_decoder_decode(d, &t);
  brivant_snapshot_decoder_free(d);
  return t;
}

// Args: history lines, history compressed in the source terminal.
void BM_SnapshotEncode(benchmark::State& state) {
  BrivantTerminal* src = makeTerminal(static_cast<size_t>(state.range(0)));
  BrivantTerminal* t = src;
  // A snapshot round trip is how the source gets compressed history: `makeTerminal` has no such
  // switch, but the decoder does.
  if (state.range(1) != 0) t = decode(encode(src), true);
  // One untimed encode fixes the buffer size, so the timed loop makes a single encode call, with
  // no length query and no vector growth of its own.
  std::vector<uint8_t> buf(encode(t).size());
  for (auto _ : state) {
    size_t len = 0;
    benchmark::DoNotOptimize(brivant_snapshot_encode_buf(t, buf.data(), buf.size(), &len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.counters["snapshot_bytes"] = static_cast<double>(buf.size());
  // Without the round trip `t` and `src` are the same terminal, and freeing both would free it
  // twice.
  if (t != src) brivant_terminal_free(t);
  brivant_terminal_free(src);
}
BENCHMARK(BM_SnapshotEncode)
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// Args: history lines, compress history pages on arrival.
void BM_SnapshotDecode(benchmark::State& state) {
  BrivantTerminal* src = makeTerminal(static_cast<size_t>(state.range(0)));
  const auto bytes = encode(src);
  brivant_terminal_free(src);
  const bool compress = state.range(1) != 0;
  uint64_t resident = 0, compressed = 0;
  for (auto _ : state) {
    BrivantTerminal* t = decode(bytes, compress);
    // Measuring and freeing the terminal stay outside the timing, which covers creating the
    // decoder, decoding and freeing the decoder.
    state.PauseTiming();
    // Cleared in each iteration, so the counters describe the last decoded terminal and not a sum
    // over iterations.
    resident = compressed = 0;
    const PageList& list = ct::fromC(t)->terminal->screens.screens[0]->page_list;
    for (const PageList::Node* n = list.first; n != nullptr; n = n->next) {
      // A page adds to exactly one of the two sums, its buffer size or its compressed length, so
      // they can be set against each other.
      resident += n->isCompressed() ? 0 : n->page.memory.size();
      compressed += n->isCompressed() ? n->compressed.len : 0;
    }
    brivant_terminal_free(t);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["resident_bytes"] = static_cast<double>(resident);
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
}
BENCHMARK(BM_SnapshotDecode)
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// The history page buffers of a full terminal.
const std::vector<std::vector<uint8_t>>& historyPages() {
  // Built on first use and shared by both compressor runs, which therefore see identical input.
  // The buffers are copied because the terminal that owns them is freed before the lambda returns.
  static const auto pages = [] {
    BrivantTerminal* t = makeTerminal(10000);
    std::vector<std::vector<uint8_t>> out;
    const PageList& list = ct::fromC(t)->terminal->screens.screens[0]->page_list;
    for (const PageList::Node* n = list.first; n != nullptr; n = n->next) {
      out.emplace_back(n->page.memory.begin(), n->page.memory.end());
    }
    brivant_terminal_free(t);
    return out;
  }();
  return pages;
}

template <bool Ours>
void BM_PageCompress(benchmark::State& state) {
  const auto& pages = historyPages();
  // Twice the standard page size leaves liblz4 room even for a page that grows when compressed.
  std::vector<uint8_t> out(PageList::kStdSize * 2);
  uint64_t in_bytes = 0, out_bytes = 0;
  for (auto _ : state) {
    for (const auto& p : pages) {
      size_t n;
      if constexpr (Ours) {
        // The capacity is 33 bytes short of the page, so a result must be at least that much
        // smaller. A page that does not fit counts as 0 output bytes but still adds its full size
        // to the input.
        n = brivant::terminal::compress::lz4::compress(p, {out.data(), p.size() - 33}).value_or(0);
      } else {
        n = static_cast<size_t>(LZ4_compress_default(
            reinterpret_cast<const char*>(p.data()), reinterpret_cast<char*>(out.data()),
            static_cast<int>(p.size()), static_cast<int>(out.size())));
      }
      benchmark::DoNotOptimize(n);
      in_bytes += p.size();
      out_bytes += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(in_bytes));
  // Both sums grow by the same pages in every iteration, so the quotient does not depend on the
  // iteration count: 4 MB in and 1 MB out give 4.
  state.counters["ratio"] = out_bytes == 0 ? 0 : static_cast<double>(in_bytes) / out_bytes;
}
BENCHMARK(BM_PageCompress<true>)->Name("BM_PageCompress/ours");
BENCHMARK(BM_PageCompress<false>)->Name("BM_PageCompress/liblz4");

template <int Path>
void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(2);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Only the hardware path depends on the processor; the table paths run anywhere.
  if (Path == 0 && !brivant::crc32c::Hardware::available()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  for (auto _ : state) {
    // All three paths start from the same all-ones register over the same seeded bytes, and the
    // raw register is kept without the final inversion of CRC-32C.
    uint32_t r = Path == 0   ? brivant::crc32c::Hardware::update(0xFFFFFFFF, data)
                 : Path == 1 ? brivant::crc32c::Software::update(0xFFFFFFFF, data)
                             : brivant::crc32c::Software::updateSingle(0xFFFFFFFF, data);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
// The 64-byte input shows the fixed cost per call, the 1 MiB input the sustained rate.
BENCHMARK(BM_Crc32c<0>)->Name("BM_Crc32c/hardware")->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<1>)->Name("BM_Crc32c/table_lanes")->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<2>)->Name("BM_Crc32c/table_single")->Arg(1 << 20);

}  // namespace
