// Turning bytes that should be UTF-8 into valid UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk {

// UTF-8 text of `bytes` with each invalid or cut sequence replaced by one U+FFFD.
std::string decodeReplacing(std::span<const uint8_t> bytes);

}  // namespace vesk
