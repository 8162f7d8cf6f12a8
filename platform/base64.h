// Standard base64 (RFC 4648 alphabet, with padding, no line breaks), as the application side
// writes binary data into JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

std::string base64Encode(std::span<const uint8_t> bytes);

// Characters the encoding of `size` bytes takes.
constexpr size_t base64EncodedSize(size_t size) { return (size + 2) / 3 * 4; }

// Writes the encoding of `bytes` to `out`, which has room for base64EncodedSize(bytes.size())
// characters; for callers that build a larger buffer around it. Vectorised where the processor
// has AVX2; the same characters as base64EncodeIntoScalar.
void base64EncodeInto(std::span<const uint8_t> bytes, char* out);
// The plain encoder, which the vectorised one is tested against.
void base64EncodeIntoScalar(std::span<const uint8_t> bytes, char* out);
// The AVX2 encoder; only where base64HasAvx2().
void base64EncodeIntoAvx2(std::span<const uint8_t> bytes, char* out);
bool base64HasAvx2();

// Decodes clean, padded base64: a length that is a multiple of 4, only alphabet characters, and
// "=" only as the last one or two. Anything else (whitespace included) is nullopt, and so is
// text that would decode to more than `limit` bytes, which is refused before decoding.
// Vectorised where the processor has AVX2, with the plain decoder's results.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text,
                                                 size_t limit = std::numeric_limits<size_t>::max());
// The plain decoder, and the AVX2 one (only where base64HasAvx2()), for tests.
std::optional<std::vector<uint8_t>> base64DecodeScalar(
    std::string_view text, size_t limit = std::numeric_limits<size_t>::max());
std::optional<std::vector<uint8_t>> base64DecodeAvx2(
    std::string_view text, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace vesk
