// The host's frame reader on arbitrary socket bytes. The first byte picks the size of the
// pieces the rest arrives in; the messages and the verdict must not depend on it, and every
// message must survive framing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TerminalCore/SessionHostWire.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} % 17 + 1;
  ++data;
  --size;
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
