/*
 * Tests a byte string for well-formed UTF-8 by decoding one step at a time until one is not ok;
 * empty input passes.
 */
#include "parser/stream.h"

#include "lib/utf8.h"

namespace brivant::terminal::stream {

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const lib::utf8::Step step = lib::utf8::decode(p + i, bytes.size() - i);
    if (step.kind != lib::utf8::Step::Kind::ok) return false;
    i += step.len;
  }
  return true;
}

}  // namespace brivant::terminal::stream
