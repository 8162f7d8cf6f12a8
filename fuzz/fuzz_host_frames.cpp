// The host's frame reader on arbitrary socket bytes. The first byte picks the size of the
// pieces the rest arrives in; the messages and the verdict must not depend on it, and every
// message must survive framing and reading again unchanged. The rest, taken as one frame's
// text, must give the flat-object fast path and the general parser the same message whenever
// the fast path takes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "TerminalCore/SessionHostWire.h"
#include "TerminalCore/SessionHostWire_test_util.h"

namespace {

using vesk::SessionHostMessage;
using vesk::SessionHostWire::FrameReader;

struct Outcome {
  std::vector<SessionHostMessage> messages;
  bool violation = false;
};

Outcome read(const uint8_t* data, size_t size, size_t piece) {
  Outcome out;
  FrameReader reader;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    if (!reader.append({data + at, n})) {
      out.violation = true;
      return out;
    }
    for (;;) {
      SessionHostMessage m;
      const auto next = reader.next(m);
      if (next == FrameReader::Next::needMore) break;
      if (next == FrameReader::Next::violation) {
        out.violation = true;
        return out;
      }
      out.messages.push_back(std::move(m));
    }
  }
  return out;
}

void compareParsers(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  const auto fast = vesk::SessionHostWire::parseFlatObject(text);
  if (!fast) return;
  const auto bounded = vesk::SessionHostWire::parseBounded(text);
  if (bounded.is_discarded() || !vesk::test::identicalMessages(*fast, bounded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} % 17 + 1;
  ++data;
  --size;
  compareParsers(data, size);
  for (size_t at = 0; size - at >= 4;) {
    const size_t n = size_t{data[at]} << 24 | size_t{data[at + 1]} << 16 |
                     size_t{data[at + 2]} << 8 | size_t{data[at + 3]};
    at += 4;
    const size_t take = n < size - at ? n : size - at;
    compareParsers(data + at, take);
    at += take;
  }
  const Outcome whole = read(data, size, size + 1);
  const Outcome split = read(data, size, piece);
  if (whole.violation != split.violation || whole.messages != split.messages) std::abort();
  for (const auto& m : whole.messages) {
    if (!m.is_object()) std::abort();
    const auto again = vesk::SessionHostWire::frame(m);
    if (!again) std::abort();  // whatever was read can be sent
    const Outcome back = read(again->data(), again->size(), again->size());
    if (back.violation || back.messages.size() != 1 || back.messages[0] != m) std::abort();
  }
  return 0;
}
