// The session-host frame codec: framing outgoing messages and reading incoming ones, as the
// host does for every request and output event. Bytes per second of frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TerminalCore/SessionHostWire.h"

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

}  // namespace
