// Vectorised UTF-8 decoding of terminal output up to the first ESC. Printable text is almost all
// of what programs write, so the stream decodes it here in bulk and sends only escape sequences
// through the parser. The SSE2 and AVX2 forms are chosen at run time; the scalar form gives the
// same results and is what the tests compare them against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivant::simd::vt {

inline constexpr size_t kMaxInput = 4096;
inline constexpr uint32_t kReplacement = 0xFFFD;

struct DecodeResult {
  size_t consumed;  // input bytes used
  size_t written;   // code points stored
};

// Decodes `input` (at most 4096 bytes) up to, not including, its first ESC into `out` (room for
// as many code points as input bytes). ASCII bytes, controls included, map to themselves; each
// invalid lead byte, and each sequence broken by a wrong byte or cut by the ESC, becomes one
// U+FFFD. A sequence cut by the end of the input (no ESC) is left unconsumed for the caller.
DecodeResult utf8DecodeUntilControlSeq(std::span<const uint8_t> input, uint32_t* out);

// Index of the first ESC in `input`, or its length when there is none.
size_t indexOfEsc(std::span<const uint8_t> input);

// Index of the first byte <= 0x1F in `input`, or its length when there is none.
size_t indexOfControl(std::span<const uint8_t> input);

// Length of the printable run at the start of `cps`: the index of the first C0 (0x00-0x1F) or
// C1 (0x80-0x9F) code point, or the length when there is none. Scans 8 code points per step.
size_t printableRunLength(std::span<const uint32_t> cps);

// Length of the APC payload run at the start of `input`: the index of the first byte that is
// 0x80 or above, CAN (0x18), SUB (0x1A) or ESC (0x1B), or the length when there is none.
size_t apcRunLength(std::span<const uint8_t> input);

// The plain forms, without vector instructions; same results.
namespace scalar {
size_t printableRunLength(std::span<const uint32_t> cps);
size_t apcRunLength(std::span<const uint8_t> input);
DecodeResult utf8DecodeUntilControlSeq(std::span<const uint8_t> input, uint32_t* out);
size_t indexOfEsc(std::span<const uint8_t> input);
size_t indexOfControl(std::span<const uint8_t> input);
}  // namespace scalar

// The vector forms themselves, for tests that compare every form the machine can run.
namespace detail {
DecodeResult decodeSse2(std::span<const uint8_t> input, uint32_t* out);
DecodeResult decodeAvx2(std::span<const uint8_t> input, uint32_t* out);
size_t indexOfControlSse2(std::span<const uint8_t> input);
size_t indexOfControlAvx2(std::span<const uint8_t> input);
size_t printableRunLengthSse2(std::span<const uint32_t> cps);
size_t printableRunLengthAvx2(std::span<const uint32_t> cps);
size_t apcRunLengthSse2(std::span<const uint8_t> input);
size_t apcRunLengthAvx2(std::span<const uint8_t> input);
bool hasAvx2();
}  // namespace detail

// Which implementation the run-time check picked ("avx2", "sse2" or "scalar").
const char* selectedImplementation();

}  // namespace brivant::simd::vt
