// Inflation of zlib-compressed kitty image payloads. The output buffer grows with what
// inflation produces (doubling, up to a cap), so a program's claimed dimensions never decide
// an allocation by themselves.
#pragma once

#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::graphics_zlib {

// Inflates one whole zlib stream. `expected` is the output size the caller expects (0 when
// unknown); the buffer starts at no more than that and no more than twice the input (at least
// 4096 bytes), and doubles while inflation needs room, never past `cap`. DecompressionFailed
// for a corrupt or truncated stream, bytes left after its end, or output beyond the cap;
// OutOfMemory when the buffer cannot grow. The result, owned by the caller (freed with
// `alloc`), holds exactly the inflated bytes.
[[nodiscard]] Result<std::span<uint8_t>> inflate(Allocator alloc, std::span<const uint8_t> input,
                                                 uint64_t expected, uint64_t cap);

}  // namespace brivant::terminal::kitty::graphics_zlib
