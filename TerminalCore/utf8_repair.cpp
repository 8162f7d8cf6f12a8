/*
 * Walks the bytes one decoding step at a time, copying valid sequences as they are and writing
 * U+FFFD for the others.
 */
#include "TerminalCore/utf8_repair.h"

#include <algorithm>

#include "lib/utf8.h"

namespace vesk {

std::string decodeReplacing(std::span<const uint8_t> bytes) {
  namespace utf8 = brivant::lib::utf8;
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const utf8::Step step = utf8::decode(bytes.data() + at, bytes.size() - at);
    if (step.kind == utf8::Step::Kind::ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), step.len);
    } else {
      utf8::append(out, 0xFFFD);
    }
    // At least one byte is consumed, so a step of length 0 cannot loop forever.
    at += std::max<size_t>(step.len, 1);
  }
  return out;
}

}  // namespace vesk
