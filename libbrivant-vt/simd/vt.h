// Vectorised UTF-8 decoding of terminal output up to the first ESC. Printable text is almost all
// of what programs write, so the stream decodes it here in bulk and sends only escape sequences
// through the parser. The SSE2 and AVX2 forms are chosen at run time; the scalar form gives the
// same results and is what the tests compare them against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <emmintrin.h>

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

// Length of the printable run at the start of `cps`: the index of the first C0 (0x00-0x1F),
// DEL (0x7F) or C1 (0x80-0x9F) code point, or the length when there is none. Scans 8 code points
// per step.
size_t printableRunLength(std::span<const uint32_t> cps);

// Marks each code point of `cps` that printableRunLength stops at (C0, DEL, C1): bit i % 64 of
// bits[i / 64] for cps[i]. Writes (cps.size() + 63) / 64 whole words, the bits past the end
// clear. One pass over a decoded chunk, so that each run's length is then read off the bits.
void controlBits(std::span<const uint32_t> cps, uint64_t* bits);

// Index of the first marked code point at or after `from` in the bits controlBits wrote for
// `count` code points, or `count` when there is none.
inline size_t nextControl(const uint64_t* bits, size_t from, size_t count) {
  if (from >= count) return count;
  size_t w = from / 64;
  uint64_t m = bits[w] & (~uint64_t{0} << (from % 64));
  while (m == 0) {
    if (++w * 64 >= count) return count;
    m = bits[w];
  }
  return w * 64 + static_cast<size_t>(__builtin_ctzll(m));
}

// Length of the APC payload run at the start of `input`: the index of the first byte that is
// 0x80 or above, CAN (0x18), SUB (0x1A) or ESC (0x1B), or the length when there is none.
size_t apcRunLength(std::span<const uint8_t> input);

// Most bytes shortAsciiRun takes; it reads up to this many bytes of its input.
inline constexpr size_t kShortRunMax = 16;

// The short case of utf8DecodeUntilControlSeq, cheap enough for the few letters between two
// escape sequences: when `input` starts with fewer than 16 bytes of 0x20-0x7E that end at an
// ESC or at the end of the input, they are widened into `out` (room for 16 code points; the
// entries past the run are overwritten with undefined values) and their count is returned, what
// the decoder would consume and write. Returns 0 for anything else.
inline size_t shortAsciiRun(std::span<const uint8_t> input, uint32_t* out) {
  const uint8_t* in = input.data();
  const size_t n = input.size();
  if (n >= kShortRunMax) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Bytes below 0x20, DEL and those from 0x80 up end the run: one added, the printable ones
    // are exactly those at 0x21 or above as signed bytes (DEL becomes 0x80, 0xFF becomes 0).
    const __m128i up = _mm_add_epi8(v, _mm_set1_epi8(1));
    const unsigned stops =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(up, _mm_set1_epi8(0x21))));
    if (stops == 0) return 0;
    const unsigned len = static_cast<unsigned>(__builtin_ctz(stops));
    if (len == 0 || in[len] != 0x1B) return 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, zero));
    return len;
  }
  size_t k = 0;
  while (k < n && in[k] >= 0x20 && in[k] <= 0x7E) k++;
  if (k == 0 || (k < n && in[k] != 0x1B)) return 0;
  for (size_t j = 0; j < k; j++) out[j] = in[j];
  return k;
}

// The plain forms, without vector instructions; same results.
namespace scalar {
size_t printableRunLength(std::span<const uint32_t> cps);
void controlBits(std::span<const uint32_t> cps, uint64_t* bits);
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
void controlBitsSse2(std::span<const uint32_t> cps, uint64_t* bits);
void controlBitsAvx2(std::span<const uint32_t> cps, uint64_t* bits);
size_t apcRunLengthSse2(std::span<const uint8_t> input);
size_t apcRunLengthAvx2(std::span<const uint8_t> input);
bool hasAvx2();
bool hasAvx512();
}  // namespace detail

// Which implementation the run-time check picked ("avx2", "sse2" or "scalar").
const char* selectedImplementation();

}  // namespace brivant::simd::vt
