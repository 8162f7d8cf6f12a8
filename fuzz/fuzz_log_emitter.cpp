// Splits the input into pieces and logs them as one message: the sink must receive exactly the
// input bytes, in calls of at most 2048 bytes, none empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/log.h"

namespace {
std::string received;

void sink(void*, uint32_t, const uint8_t*, size_t, const uint8_t* msg, size_t len) {
  if (len == 0 || len > 2048) std::abort();
  received.append(reinterpret_cast<const char*>(msg), len);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brivant::terminal::c::sys::LogEmitter;
  using brivant::terminal::c::sys::LogLevel;
  brivant::terminal::c::sys::setLogSink(sink, nullptr);
  received.clear();
  std::string expected;
  {
    LogEmitter e("fuzz", LogLevel::info);
    size_t i = 0;
    while (i < size) {
      // First byte of each piece picks its length (scaled so pieces can exceed the buffer).
      size_t len = static_cast<size_t>(data[i]) * 17;
      i++;
      len = std::min(len, size - i);
      std::string_view piece(reinterpret_cast<const char*>(data + i), len);
      e.write(piece);
      expected.append(piece);
      i += len;
    }
  }
  if (received != expected) std::abort();
  return 0;
}
