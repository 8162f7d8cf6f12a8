// Turning bytes that should be UTF-8 into valid UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

// UTF-8 text of `bytes` with each invalid or cut sequence replaced by one U+FFFD.
std::string decodeReplacing(std::span<const uint8_t> bytes);
// The same for text held in a string.
inline std::string decodeReplacing(std::string_view text) {
  return decodeReplacing(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vesk
