// Standard base64 (RFC 4648 alphabet, with padding, no line breaks), as the application side
// writes binary data into JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk {

std::string base64Encode(std::span<const uint8_t> bytes);

}  // namespace vesk
