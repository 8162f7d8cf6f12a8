// LZ4 block-format decoder: restores compressed history pages into their buffers. The block
// carries no sizes, so the caller names the exact output length (the page buffer length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.h"

namespace brivant::terminal::compress::lz4 {

// Decodes the LZ4 block `src` into `dst`. Succeeds only when every input byte is consumed and
// the output fills `dst` exactly; returns the bytes written (dst.size()). Errors:
// TruncatedInput, InvalidOffset (0 or reaching before the output start), OutputTooSmall,
// OutputSizeMismatch (the input ended with the output not full). Never reads or writes outside
// the two spans; on error the contents of `dst` are unspecified.
[[nodiscard]] Result<size_t> decompress(std::span<const uint8_t> src, std::span<uint8_t> dst);

}  // namespace brivant::terminal::compress::lz4

namespace brivant::terminal::compress::lz4 {

// Encodes `src` as one LZ4 block into `dst` (greedy, one pass, 64 KiB window) and returns the
// block length, or nothing when the block would not fit in dst (the caller then keeps the
// input as it is). Every block it makes decodes with decompress() to exactly src, leaves the
// last 5 input bytes as literals and starts no match after src.size() - 12.
[[nodiscard]] std::optional<size_t> compress(std::span<const uint8_t> src, std::span<uint8_t> dst);

}  // namespace brivant::terminal::compress::lz4
