/*
 * Checks paste text by searching for strings and rewrites it through a 256-entry table built at
 * compile time; the check has to run first, since the rewrite turns ESC into a space and so hides
 * the end marker.
 */
#include "input/paste_encode.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace brivant::terminal::input::paste {

namespace {

constexpr std::array<bool, 256> makeBlanked() {
  std::array<bool, 256> t{};
  for (uint8_t b : {0x00, 0x03, 0x04, 0x05, 0x08, 0x0F, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x1A,
                    0x1B, 0x1C, 0x7F}) {
    t[b] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kBlanked = makeBlanked();

constexpr std::string_view kBracketEnd = "\x1b[201~";

}  // namespace

bool isUnsafe(std::span<const uint8_t> data, bool bracketed) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.find(kBracketEnd) != std::string_view::npos) return true;
  return !bracketed && text.find_first_of("\n\r") != std::string_view::npos;
}

void encode(std::span<uint8_t> data, bool bracketed) {
  for (uint8_t& b : data) {
    // LF is not in the table, so with bracketed paste it passes through unchanged.
    if (kBlanked[b])
      b = ' ';
    else if (b == '\n' && !bracketed)
      b = '\r';
  }
}

}  // namespace brivant::terminal::input::paste
