// The session-host frame codec: framing outgoing messages and reading incoming ones, as the
// host does for every request and output event. Bytes per second of frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "TerminalCore/SessionHostWire.h"
#include "platform/base64.h"

namespace {

using vesk::SessionHostMessage;
using vesk::SessionHostWire::FrameReader;

// An output event carrying `size` bytes of base64 text.
SessionHostMessage outputEvent(size_t size) {
  return {{"event", "output"}, {"data", std::string(size, 'Q')}};
}

void BM_FrameOutputEvent(benchmark::State& state) {
  const auto message = outputEvent(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = vesk::SessionHostWire::frame(message);
    benchmark::DoNotOptimize(frame);
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrameOutputEvent)->Arg(64)->Arg(16384)->Arg(1 << 20);

// Frames read in 64 KiB pieces, as the connection receives them.
void BM_ReadFrames(benchmark::State& state) {
  const auto frame =
      *vesk::SessionHostWire::frame(outputEvent(static_cast<size_t>(state.range(0))));
  std::vector<uint8_t> stream;
  while (stream.size() < (size_t{4} << 20)) stream.insert(stream.end(), frame.begin(), frame.end());
  for (auto _ : state) {
    FrameReader reader;
    for (size_t at = 0; at < stream.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, stream.size() - at);
      if (!reader.append({stream.data() + at, n})) state.SkipWithError("violation");
      SessionHostMessage m;
      while (reader.next(m) == FrameReader::Next::message) benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadFrames)->Arg(64)->Arg(16384)->Arg(1 << 20);

std::vector<uint8_t> outputBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(' ' + i * 7 % 95);
  return bytes;
}

// An output event's frame produced in the writer's 64 KiB pieces, as the host sends it. Bytes
// per second of output.
void BM_EncodeOutputEvent(benchmark::State& state) {
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(
      outputBytes(static_cast<size_t>(state.range(0))));
  std::vector<uint8_t> piece(65536);
  for (auto _ : state) {
    auto encoder = vesk::SessionHostWire::BytesEventEncoder::make("output", "data", bytes);
    while (encoder->produce(piece.data(), piece.size()) > 0) benchmark::DoNotOptimize(piece);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_EncodeOutputEvent)->Arg(65536)->Arg(262144);

// The base64 of output, the plain encoder and decoder beside the vectorised ones. Bytes per
// second of output.
template <bool vectorised>
void BM_Base64Encode(benchmark::State& state) {
  if (vectorised && !vesk::base64HasAvx2()) return state.SkipWithError("no AVX2");
  const auto bytes = outputBytes(65536);
  std::string text(vesk::base64EncodedSize(bytes.size()), '\0');
  for (auto _ : state) {
    vectorised ? vesk::base64EncodeIntoAvx2(bytes, text.data())
               : vesk::base64EncodeIntoScalar(bytes, text.data());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode<false>)->Name("BM_HostBase64Encode/scalar");
BENCHMARK(BM_Base64Encode<true>)->Name("BM_HostBase64Encode/avx2");

template <bool vectorised>
void BM_Base64Decode(benchmark::State& state) {
  if (vectorised && !vesk::base64HasAvx2()) return state.SkipWithError("no AVX2");
  const std::string text = vesk::base64Encode(outputBytes(65536));
  for (auto _ : state) {
    auto bytes = vectorised ? vesk::base64DecodeAvx2(text) : vesk::base64DecodeScalar(text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65536));
}
BENCHMARK(BM_Base64Decode<false>)->Name("BM_HostBase64Decode/scalar");
BENCHMARK(BM_Base64Decode<true>)->Name("BM_HostBase64Decode/avx2");

}  // namespace
