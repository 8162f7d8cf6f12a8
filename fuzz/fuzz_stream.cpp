// The byte stream on any input: feeding it in random pieces (the split points taken from the
// input itself) or one byte at a time gives the same actions as feeding it at once, and nothing
// crashes, hangs or leaks on the way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/stream_test_util.h"

using brivant::Allocator;
using brivant::terminal::stream::testing::TraceStream;

namespace {

void configure(TraceStream& s, uint8_t flags) {
  s.apc.unknown_capture_limit = flags & 1 ? 64 : 0;
  s.osc_parser.max_unknown_bytes = flags & 2 ? 64 : 0;
  s.apc.kitty_graphics_enabled = !(flags & 4);
  s.apc.glyph_enabled = !(flags & 8);
  if (flags & 16) s.apc.glyph_payload_limit = 16;
  if (flags & 32) s.apc.kitty_payload_limit = 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  uint32_t seed = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  TraceStream whole(Allocator::c());
  configure(whole, flags);
  whole.feed(input);
  const auto want = whole.handler.trace();

  TraceStream pieces(Allocator::c());
  configure(pieces, flags);
  for (size_t off = 0; off < input.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(input.size() - off, 1 + (seed >> 16) % 5000);
    pieces.feed(input.substr(off, n));
    off += n;
  }
  if (pieces.handler.trace() != want) std::abort();

  TraceStream bytes(Allocator::c());
  configure(bytes, flags);
  for (char c : input) bytes.feed(std::string_view(&c, 1));
  if (bytes.handler.trace() != want) std::abort();
  return 0;
}
