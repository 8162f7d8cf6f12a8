/*
 * Decodes the text one code point at a time and stops at the first malformed or control one.
 */
#include "parser/osc/encoding.h"

#include <cstdint>

#include "lib/utf8.h"

namespace brivant::terminal::osc::encoding {

bool isSafeUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    // Only the bytes still left are offered, so a sequence cut off at the end is not completed
    // from beyond it.
    const lib::utf8::Step step = lib::utf8::decode(p + i, bytes.size() - i);
    if (step.kind != lib::utf8::Step::Kind::ok) return false;
    // No C0 or C1 controls, no DEL.
    if (step.cp < 0x20 || (step.cp >= 0x7F && step.cp <= 0x9F)) return false;
    i += step.len;
  }
  return true;
}

}  // namespace brivant::terminal::osc::encoding
