// Standard-alphabet base64 decoding (A-Z a-z 0-9 + /, "=" padding) for the payloads that
// programs send: kitty graphics, OSC 52 and the kitty clipboard protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace brivant::simd::base64 {

// The decoded length of `text` with its trailing "=" ignored: 3 bytes per 4 characters, plus 1
// for 2 and 2 for 3 leftover characters. A leftover of 1 cannot be decoded: InvalidPadding.
[[nodiscard]] Result<size_t> decodedLength(std::string_view text);

// Decodes `text` into `out`, which must hold at least decodedLength(text) bytes; `out` may
// start at `text` itself (decoding in place). Trailing "=" are ignored. A length that cannot be
// decoded logs "failed to calculate base64 size for payload: InvalidPadding" and gives 0 bytes;
// a character outside the alphabet gives Base64Invalid. Returns the number of bytes written.
[[nodiscard]] Result<size_t> decode(std::span<uint8_t> out, std::string_view text);

// Strict form: at most two "=" at the end, the length a multiple of 4 unless `allow_unpadded`
// and there is no "=" (then any length but 4k + 1), and the decoded length exactly what the
// padding promises. Every failure is Base64Invalid. Returns the decoded bytes within `out`.
[[nodiscard]] Result<std::span<uint8_t>> decodeStrict(std::span<uint8_t> out, std::string_view text,
                                                      bool allow_unpadded);

}  // namespace brivant::simd::base64
