// OSC parser throughput: a typical OSC 8 hyperlink and a 64 KiB OSC 52 clipboard payload, fed
// as the stream does (byte by byte until the capture starts, then whole runs), and the
// hyperlink also byte by byte throughout.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/allocator.h"
#include "parser/osc/osc.h"
#include "parser/osc/osc_test_util.h"

namespace {

using brivant::terminal::osc::Parser;
namespace testing = brivant::terminal::osc::testing;

const std::string kHyperlink =
    "8;id=prompt-42;https://example.com/projects/brivant/src/terminal/osc.cpp?line=120#L120";

std::string clipboardBody() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = "52;c;";
  for (size_t i = 0; i < 65536; i++) body += kAlphabet[(i * 7 + i / 3) % 64];
  return body;
}

void run(benchmark::State& state, const std::string& body, size_t chunk) {
  Parser p(brivant::Allocator::c());
  for (auto _ : state) {
    auto* cmd =
        chunk == 0 ? testing::feedBytes(p, body, 0x07) : testing::feedRuns(p, body, 0x07, chunk);
    benchmark::DoNotOptimize(cmd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_OscHyperlinkRuns(benchmark::State& state) { run(state, kHyperlink, 4096); }
BENCHMARK(BM_OscHyperlinkRuns);

void BM_OscHyperlinkBytes(benchmark::State& state) { run(state, kHyperlink, 0); }
BENCHMARK(BM_OscHyperlinkBytes);

void BM_OscClipboard64KiB(benchmark::State& state) {
  static const std::string body = clipboardBody();
  run(state, body, 4096);
}
BENCHMARK(BM_OscClipboard64KiB);

}  // namespace
