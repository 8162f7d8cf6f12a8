// Parser and dispatcher throughput with a handler that does nothing: plain text, dense SGR and
// cursor motion. CSI final bytes go to csiDispatchFinal, as in the stream's bulk parameter path;
// every other byte takes one table step (text included, which the stream itself decodes apart).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "NullHandler.h"
#include "parser/EventRouter.h"
#include "parser/Parser.h"
#include "parser/csi_dispatch.h"
#include "parser/esc_dispatch.h"

namespace {

using namespace brivant::terminal;
using stream::ActionTag;

using brivant::bench::NullHandler;

struct NoOsc {
  void reset() {}
  void next(uint8_t) {}
  std::optional<int> end(uint8_t) { return std::nullopt; }
};

using Router = stream::EventRouter<NullHandler>;

std::string repeat(const std::string& unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

void run(benchmark::State& state, const std::string& input) {
  Parser parser;
  NoOsc osc;
  NullHandler handler;
  Router router{handler};
  for (auto _ : state) {
    for (char ch : input) {
      const auto c = static_cast<uint8_t>(ch);
      const bool params =
          parser.state == ParserState::csi_entry || parser.state == ParserState::csi_param;
      if (params && c >= 0x40 && c <= 0x7E) {
        stream::csiDispatchFinal(parser, handler, c);
      } else {
        parser.next(c, osc, router);
      }
    }
    benchmark::DoNotOptimize(handler.count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

constexpr size_t kInputBytes = 1 << 20;

void BM_ParserPlainText(benchmark::State& state) {
  static const std::string input =
      repeat("The quick brown fox jumps over the lazy dog 0123456789.\r\n", kInputBytes);
  run(state, input);
}
BENCHMARK(BM_ParserPlainText);

void BM_ParserDenseSgr(benchmark::State& state) {
  static const std::string input = repeat(
      "\x1b[0m\x1b[1;31mE\x1b[38;5;196mr\x1b[38;2;10;20;30mr\x1b[48:2::1:2:3mo\x1b[4:3;58;5;9mr",
      kInputBytes);
  run(state, input);
}
BENCHMARK(BM_ParserDenseSgr);

void BM_ParserCursorMotion(benchmark::State& state) {
  static const std::string input = repeat(
      "\x1b[12;40Hx\x1b[A\x1b[3B\x1b[10C\x1b[2D\x1b[K\x1b[5G\x1b[?25l\x1b[?25h\x1b"
      "7\x1b"
      "8",
      kInputBytes);
  run(state, input);
}
BENCHMARK(BM_ParserCursorMotion);

}  // namespace
