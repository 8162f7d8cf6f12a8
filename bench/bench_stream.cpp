// Stream throughput with a handler that does nothing: plain ASCII lines, dense truecolor SGR
// (a colour change per cell), CJK and emoji lines, and cursor motion (a CUP before every few
// cells). Each corpus is fed in 16 KiB writes, as the host reads a PTY.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "NullHandler.h"
#include "parser/stream.h"

namespace {

using namespace brivant::terminal;

using brivant::bench::NullHandler;

constexpr size_t kCorpusBytes = 1 << 20;
constexpr size_t kWrite = 16384;

std::string ascii() {
  std::string s;
  for (int line = 0; s.size() < kCorpusBytes; line++) {
    for (int i = 0; i < 79; i++) s += static_cast<char>('!' + (line + i) % 94);
    s += "\r\n";
  }
  return s;
}

std::string sgr() {
  std::string s;
  for (int i = 0; s.size() < kCorpusBytes; i++) {
    s += "\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string((i * 7) % 256) + ";" +
         std::to_string((i * 13) % 256) + "m" + static_cast<char>('a' + i % 26);
    if (i % 80 == 79) s += "\r\n";
  }
  return s;
}

std::string cjk() {
  static const char* kUnits[] = {"\xE4\xBD\xA0", "\xE5\xA5\xBD",     "\xE4\xB8\x96",
                                 "\xE7\x95\x8C", "\xF0\x9F\x98\x80", "\xF0\x9F\x9A\x80",
                                 "\xED\x95\x9C"};
  std::string s;
  for (int i = 0; s.size() < kCorpusBytes; i++) {
    s += kUnits[i % 7];
    if (i % 40 == 39) s += "\r\n";
  }
  return s;
}

std::string motion() {
  std::string s;
  for (int i = 0; s.size() < kCorpusBytes; i++) {
    s += "\x1b[" + std::to_string(1 + i % 24) + ";" + std::to_string(1 + (i * 3) % 80) + "Habcd";
  }
  return s;
}

void run(benchmark::State& state, const std::string& corpus) {
  stream::Stream<NullHandler> s(brivant::Allocator::c());
  for (auto _ : state) {
    for (size_t off = 0; off < corpus.size(); off += kWrite) {
      s.feed(std::string_view(corpus).substr(off, kWrite));
    }
    benchmark::DoNotOptimize(s.handler.count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

void BM_StreamAscii(benchmark::State& state) { run(state, ascii()); }
void BM_StreamDenseSgr(benchmark::State& state) { run(state, sgr()); }
void BM_StreamCjkEmoji(benchmark::State& state) { run(state, cjk()); }
void BM_StreamCursorMotion(benchmark::State& state) { run(state, motion()); }

BENCHMARK(BM_StreamAscii);
BENCHMARK(BM_StreamDenseSgr);
BENCHMARK(BM_StreamCjkEmoji);
BENCHMARK(BM_StreamCursorMotion);

}  // namespace
