// UTF-8 decoding up to the first ESC: the vectorised form the stream uses and its scalar twin.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "simd/vt.h"

namespace {

std::vector<uint8_t> corpus(bool cjk) {
  std::string s;
  while (s.size() < 4000) s += cjk ? "漢字かな交じり文😀 " : "The quick brown fox jumps. ";
  // Cuts both corpora to the same byte count. The CJK unit is 29 bytes, so 137 units fill 3973 and
  // the last 27 end three bytes into the four-byte emoji: each pass also meets an incomplete
  // sequence.
  s.resize(4000);
  return {s.begin(), s.end()};
}

template <bool kCjk, bool kScalar>
void BM_Utf8Decode(benchmark::State& state) {
  const auto in = corpus(kCjk);
  // One slot per input byte is enough, as no codepoint takes less than a byte; ASCII text fills
  // all 4000.
  std::vector<uint32_t> out(in.size());
  for (auto _ : state) {
    auto r = kScalar ? brivant::simd::vt::scalar::utf8DecodeUntilControlSeq(in, out.data())
                     : brivant::simd::vt::utf8DecodeUntilControlSeq(in, out.data());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Utf8Decode<false, false>)->Name("BM_Utf8Decode/ascii/vector");
BENCHMARK(BM_Utf8Decode<false, true>)->Name("BM_Utf8Decode/ascii/scalar");
BENCHMARK(BM_Utf8Decode<true, false>)->Name("BM_Utf8Decode/cjk/vector");
BENCHMARK(BM_Utf8Decode<true, true>)->Name("BM_Utf8Decode/cjk/scalar");

}  // namespace
