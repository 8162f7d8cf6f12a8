// Standard base64 (RFC 4648 alphabet, with padding, no line breaks), as the application side
// writes binary data into JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

std::string base64Encode(std::span<const uint8_t> bytes);

// Strict decoding: only the standard alphabet, a length that is a multiple of 4 and "=" padding
// only at the end. Anything else (whitespace included) is nullopt.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace vesk
