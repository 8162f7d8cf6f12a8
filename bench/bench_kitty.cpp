// Kitty graphics command throughput: a 1 MiB base64 payload parsed byte by byte, in bulk runs
// (the stream's path), and its base64 decoding alone. Bytes per second of command text.
#include <benchmark/benchmark.h>

#include <string>

#include "kitty/graphics_command.h"
#include "simd/base64.h"

namespace {

using brivant::Allocator;
using brivant::terminal::kitty::graphics_command::Parser;

std::string payloadText(size_t decoded) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < decoded / 3 * 4; i++) s += kAlpha[(i * 37) % 64];
  return s;
}

const std::string& body() {
  static const std::string b = "a=T,f=32,s=512,v=512,i=7;" + payloadText(1 << 20);
  return b;
}

void BM_KittyCommandBytewise(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    Parser p(Allocator::c());
    for (char c : b) (void)p.feed(uint8_t(c));
    auto cmd = p.complete();
    benchmark::DoNotOptimize(cmd->payload().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_KittyCommandBytewise);

void BM_KittyCommandBulkPayload(benchmark::State& state) {
  const std::string& b = body();
  const size_t semi = b.find(';') + 1;
  for (auto _ : state) {
    Parser p(Allocator::c());
    for (size_t i = 0; i < semi; i++) (void)p.feed(uint8_t(b[i]));
    for (size_t i = semi; i < b.size(); i += 4096) {
      const size_t n = std::min<size_t>(4096, b.size() - i);
      (void)p.appendPayload({reinterpret_cast<const uint8_t*>(b.data() + i), n});
    }
    auto cmd = p.complete();
    benchmark::DoNotOptimize(cmd->payload().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_KittyCommandBulkPayload);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = payloadText(1 << 20);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    auto n = brivant::simd::base64::decode(
        {reinterpret_cast<uint8_t*>(out.data()), out.size()}, text);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64Decode);

}  // namespace
