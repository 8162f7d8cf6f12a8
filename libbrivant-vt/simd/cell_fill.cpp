#include "simd/cell_fill.h"

#include <immintrin.h>

#include "simd/vt.h"

namespace brivant::simd::cell_fill {

namespace {

constexpr bool inNarrowRange(uint32_t c) { return c - 16 <= 255 - 16; }

size_t narrowScalar(const uint32_t* cps, uint64_t* cells, size_t i, size_t n, const Fill& f) {
  for (; i < n; i++) {
    if (!inNarrowRange(cps[i]) || (cells[i] & f.mask) != f.pattern) break;
    cells[i] = f.value | (uint64_t{cps[i]} << 2);
  }
  return i;
}

size_t wideScalar(const uint32_t* cps, uint64_t* cells, size_t i, size_t n, const Fill& f,
                  uint64_t tail) {
  for (; i < n; i++) {
    uint64_t* pair = cells + 2 * i;
    if ((pair[0] & f.mask) != f.pattern || (pair[1] & f.mask) != f.pattern) break;
    pair[0] = f.value | (uint64_t{cps[i] & 0x1FFFFF} << 2);
    pair[1] = tail;
  }
  return i;
}

// Whether the byte `past` bytes from p lies on another 4 KiB page of memory than the byte `last`
// bytes from it.
inline bool crossesPage(const void* p, size_t last, size_t past) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return (a + last) >> 12 != (a + past) >> 12;
}

bool bitSet(const uint64_t* bits, uint32_t limit, uint32_t c) {
  return c < limit && ((bits[c >> 6] >> (c & 63)) & 1) != 0;
}

size_t wideRunScalar(const uint32_t* cps, uint64_t* cells, size_t i, size_t n, const Fill& f,
                     uint64_t tail, const uint64_t* bits, uint32_t limit) {
  for (; i < n; i++) {
    uint64_t* pair = cells + 2 * i;
    if (!bitSet(bits, limit, cps[i]) || (pair[0] & f.mask) != f.pattern ||
        (pair[1] & f.mask) != f.pattern) {
      break;
    }
    pair[0] = f.value | (uint64_t{cps[i]} << 2);
    pair[1] = tail;
  }
  return i;
}

// Each of the four old cells at p that matches the pattern under the mask, as a lane of ones.
__attribute__((target("avx2"))) inline __m256i plainMask4(const uint64_t* p, __m256i mask,
                                                          __m256i pattern) {
  const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_cmpeq_epi64(_mm256_and_si256(old, mask), pattern);
}

// Whether the four old cells at p all match the pattern under the mask.
__attribute__((target("avx2"))) inline bool plain4(const uint64_t* p, __m256i mask,
                                                   __m256i pattern) {
  return _mm256_movemask_pd(_mm256_castsi256_pd(plainMask4(p, mask, pattern))) == 0xF;
}

// The four cells of four code points (unsigned 32-bit lanes).
__attribute__((target("avx2"))) inline void store4(uint64_t* p, __m128i c, __m256i value) {
  const __m256i wide = _mm256_slli_epi64(_mm256_cvtepu32_epi64(c), 2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_or_si256(value, wide));
}

// The four head and tail pairs of the four code points in c (the value's lanes head, tail, head,
// tail).
__attribute__((target("avx2"))) inline void storePairs4(uint64_t* p, __m128i c, __m256i value) {
  const __m128i zero = _mm_setzero_si128();
  store4(p, _mm_unpacklo_epi32(c, zero), value);
  store4(p + 4, _mm_unpackhi_epi32(c, zero), value);
}

}  // namespace

namespace detail {

__attribute__((target("avx2"))) size_t narrowAvx2(const uint32_t* cps, uint64_t* cells, size_t n,
                                                  const Fill& f) {
  const __m256i value = _mm256_set1_epi64x(static_cast<long long>(f.value));
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(f.mask));
  const __m256i pattern = _mm256_set1_epi64x(static_cast<long long>(f.pattern));
  const __m256i sixteen = _mm256_set1_epi32(16);
  const __m256i span = _mm256_set1_epi32(255 - 16);
  size_t i = 0;
  // The eight code points and old cells from j on, each lane all ones where both pass: the code
  // point in range (unsigned distance above 16 at most 239) and the old cell plain.
  const auto pass8 = [&](size_t j) __attribute__((target("avx2"))) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cps + j));
    const __m256i d = _mm256_sub_epi32(c, sixteen);
    const __m256i in = _mm256_cmpeq_epi32(_mm256_min_epu32(d, span), d);
    return _mm256_and_si256(in, _mm256_and_si256(plainMask4(cells + j, mask, pattern),
                                                 plainMask4(cells + j + 4, mask, pattern)));
  };
  // The four cells of the four code points from j on, zero-extended straight from memory.
  const auto store4At = [&](size_t j) __attribute__((target("avx2"))) {
    store4(cells + j, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cps + j)), value);
  };
  // Whether the eight code points and old cells from j on all pass (one test for all: every
  // byte of the checks set); if so, their cells stored.
  const auto step8 = [&](size_t j) __attribute__((target("avx2"))) {
    if (_mm256_movemask_epi8(pass8(j)) != -1) return false;
    store4At(j);
    store4At(j + 4);
    return true;
  };
  // Sixteen at a time while all pass; the eight-wide steps take over where some does not.
  for (; i + 16 <= n; i += 16) {
    if (_mm256_movemask_epi8(_mm256_and_si256(pass8(i), pass8(i + 8))) != -1) break;
    store4At(i);
    store4At(i + 4);
    store4At(i + 8);
    store4At(i + 12);
  }
  for (; i + 8 <= n; i += 8) {
    if (!step8(i)) break;
  }
  // The last one to seven of a longer run: the eight that end at n, overlapping cells already
  // written. Those hold what they are stored again, and pass the test again when the value
  // matches the pattern under the mask (otherwise the step fails and the scalar form goes on).
  if (i < n && i + 8 > n && n >= 8 && step8(n - 8)) return n;
  if (i + 4 <= n) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cps + i));
    const __m128i d = _mm_sub_epi32(c, _mm_set1_epi32(16));
    const __m128i in = _mm_cmpeq_epi32(_mm_min_epu32(d, _mm_set1_epi32(255 - 16)), d);
    if (_mm_movemask_ps(_mm_castsi128_ps(in)) == 0xF && plain4(cells + i, mask, pattern)) {
      store4(cells + i, c, value);
      i += 4;
    }
  }
  return narrowScalar(cps, cells, i, n, f);
}

// Sixteen cells a step while all pass; then one step through lane masks takes the rest of the
// run, or the cells before the first that fails. Lanes past n are neither loaded (masked loads do
// not fault) nor stored.
// GCC 12 takes the intrinsics' undefined start values for uninitialised reads.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) size_t narrowAvx512(const uint32_t* cps, uint64_t* cells,
                                                       size_t n, const Fill& f) {
  const __m512i value = _mm512_set1_epi64(static_cast<long long>(f.value));
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(f.mask));
  const __m512i pattern = _mm512_set1_epi64(static_cast<long long>(f.pattern));
  const __m512i sixteen = _mm512_set1_epi32(16);
  const __m512i span = _mm512_set1_epi32(255 - 16);
  // The lanes of the sixteen code points c (from j on) and old cells that pass, of `lanes`: the
  // code point in range (unsigned distance above 16 at most 239) and the old cell plain.
  const auto pass16 = [&](__m512i c, size_t j, __mmask16 lanes) __attribute__((target("avx512f"))) {
    const __mmask16 in = _mm512_mask_cmple_epu32_mask(lanes, _mm512_sub_epi32(c, sixteen), span);
    const __m512i lo = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(lanes), cells + j);
    const __m512i hi = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(lanes >> 8), cells + j + 8);
    const __mmask8 plain_lo = _mm512_cmpeq_epi64_mask(_mm512_and_si512(lo, mask), pattern);
    const __mmask8 plain_hi = _mm512_cmpeq_epi64_mask(_mm512_and_si512(hi, mask), pattern);
    return _mm512_kand(in, _mm512_kunpackb(plain_hi, plain_lo));
  };
  // The cells of the code points c (from j on) in `lanes`.
  const auto store16 = [&](__m512i c, size_t j, __mmask16 lanes)
      __attribute__((target("avx512f"))) {
    const __m512i shifted = _mm512_slli_epi32(c, 2);
    const __m512i lo = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(shifted));
    const __m512i hi = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(shifted, 1));
    _mm512_mask_storeu_epi64(cells + j, static_cast<__mmask8>(lanes), _mm512_or_si512(value, lo));
    _mm512_mask_storeu_epi64(cells + j + 8, static_cast<__mmask8>(lanes >> 8),
                             _mm512_or_si512(value, hi));
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i c = _mm512_loadu_si512(cps + i);
    if (!_kortestc_mask16_u8(pass16(c, i, 0xFFFF), 0)) break;
    store16(c, i, 0xFFFF);
  }
  if (i == n) return n;
  const size_t left = n - i;
  // Lanes masked off on a page of memory that is not mapped in (a fresh buffer's next page)
  // cost a fault assist of hundreds of cycles each: such a last step is the scalar form's.
  if (left < 16 && (crossesPage(cps, 4 * (n - 1), 4 * (i + 15)) ||
                    crossesPage(cells, 8 * (n - 1), 8 * (i + 15))))
    return narrowScalar(cps, cells, i, n, f);
  const __mmask16 lanes = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
  const __m512i c = _mm512_maskz_loadu_epi32(lanes, cps + i);
  const unsigned pass = pass16(c, i, lanes);
  // The lanes before the first that fails.
  const unsigned done = pass == lanes ? pass : (1u << __builtin_ctz(~pass)) - 1;
  store16(c, i, static_cast<__mmask16>(done));
  return i + static_cast<size_t>(__builtin_popcount(done));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

__attribute__((target("avx2"))) size_t wideAvx2(const uint32_t* cps, uint64_t* cells, size_t n,
                                                const Fill& f, uint64_t tail) {
  // Lanes head, tail, head, tail; the code points go into the head lanes.
  const __m256i value =
      _mm256_setr_epi64x(static_cast<long long>(f.value), static_cast<long long>(tail),
                         static_cast<long long>(f.value), static_cast<long long>(tail));
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(f.mask));
  const __m256i pattern = _mm256_set1_epi64x(static_cast<long long>(f.pattern));
  const __m128i cp_bits = _mm_set1_epi32(0x1FFFFF);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  // Four code points, eight cells, at a time.
  for (; i + 4 <= n; i += 4) {
    uint64_t* p = cells + 2 * i;
    if (!plain4(p, mask, pattern) || !plain4(p + 4, mask, pattern)) break;
    const __m128i c =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cps + i)), cp_bits);
    storePairs4(p, c, value);
  }
  // Two code points, four cells.
  if (i + 2 <= n && plain4(cells + 2 * i, mask, pattern)) {
    const __m128i c =
        _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cps + i)), cp_bits);
    store4(cells + 2 * i, _mm_unpacklo_epi32(c, zero), value);
    i += 2;
  }
  return wideScalar(cps, cells, i, n, f, tail);
}

__attribute__((target("avx2"))) size_t bitmapRunAvx2(const uint32_t* cps, size_t n,
                                                     const uint64_t* bits, uint32_t limit) {
  const __m256i first = _mm256_set1_epi32(static_cast<int>(kIdeographFirst));
  const __m256i ideograph_span =
      _mm256_set1_epi32(static_cast<int>(kIdeographLast - kIdeographFirst));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(limit - 1));
  const __m256i low5 = _mm256_set1_epi32(31);
  const int* words = reinterpret_cast<const int*>(bits);
  // The lanes of the eight code points from j on that are set, as bits.
  const auto set8 = [&](size_t j) __attribute__((target("avx2"))) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cps + j));
    const __m256i d = _mm256_sub_epi32(c, first);
    const __m256i ideograph = _mm256_cmpeq_epi32(_mm256_min_epu32(d, ideograph_span), d);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(ideograph)) == 0xFF) return 0xFFu;
    // Lanes at or above the limit read word 0 and are cleared after.
    const __m256i in = _mm256_cmpeq_epi32(_mm256_min_epu32(c, last), c);
    const __m256i index = _mm256_and_si256(_mm256_srli_epi32(c, 5), in);
    const __m256i word = _mm256_i32gather_epi32(words, index, 4);
    const __m256i bit = _mm256_slli_epi32(_mm256_srlv_epi32(word, _mm256_and_si256(c, low5)), 31);
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(bit, in))));
  };
  if (n < 8) return scalar::bitmapRun(cps, n, bits, limit);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const unsigned mask = set8(i);
    if (mask != 0xFF) return i + static_cast<size_t>(__builtin_ctz(~mask));
  }
  if (i == n) return n;
  // The last one to seven: the eight that end at n, of which those before i are known to be set,
  // so that the first lane not set lies at i or after.
  const unsigned mask = set8(n - 8);
  return mask == 0xFF ? n : n - 8 + static_cast<size_t>(__builtin_ctz(~mask));
}

__attribute__((target("avx2"))) size_t wideRunAvx2(const uint32_t* cps, uint64_t* cells, size_t n,
                                                   const Fill& f, uint64_t tail,
                                                   const uint64_t* bits, uint32_t limit) {
  // Lanes head, tail, head, tail; the code points go into the head lanes.
  const __m256i value =
      _mm256_setr_epi64x(static_cast<long long>(f.value), static_cast<long long>(tail),
                         static_cast<long long>(f.value), static_cast<long long>(tail));
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(f.mask));
  const __m256i pattern = _mm256_set1_epi64x(static_cast<long long>(f.pattern));
  const __m128i first = _mm_set1_epi32(static_cast<int>(kIdeographFirst));
  const __m128i ideograph_span = _mm_set1_epi32(static_cast<int>(kIdeographLast - kIdeographFirst));
  // Whether the four code points from q on (also in c) all have their bit set: four ideographs
  // without reading the bitmap, otherwise each read on its own (a gather waits far longer).
  const auto set4 = [&](const uint32_t* q, __m128i c) __attribute__((target("avx2"))) {
    const __m128i d = _mm_sub_epi32(c, first);
    const __m128i ideograph = _mm_cmpeq_epi32(_mm_min_epu32(d, ideograph_span), d);
    if (_mm_movemask_ps(_mm_castsi128_ps(ideograph)) == 0xF) return true;
    const auto bit = [&](uint32_t c) { return static_cast<unsigned>(bitSet(bits, limit, c)); };
    return (bit(q[0]) & bit(q[1]) & bit(q[2]) & bit(q[3])) != 0;
  };
  // The eight old cells at p each plain, or marked in `known` (lanes of ones: cells 0-3 in lo,
  // 4-7 in hi).
  const auto plain8 = [&](const uint64_t* p, __m256i known_lo, __m256i known_hi)
      __attribute__((target("avx2"))) {
    const __m256i both =
        _mm256_and_si256(_mm256_or_si256(plainMask4(p, mask, pattern), known_lo),
                         _mm256_or_si256(plainMask4(p + 4, mask, pattern), known_hi));
    return _mm256_movemask_pd(_mm256_castsi256_pd(both)) == 0xF;
  };
  const __m256i none = _mm256_setzero_si256();
  size_t i = 0;
  // Four code points, eight cells, at a time.
  for (; i + 4 <= n; i += 4) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cps + i));
    uint64_t* p = cells + 2 * i;
    if (!set4(cps + i, c) || !plain8(p, none, none)) {
      return wideRunScalar(cps, cells, i, n, f, tail, bits, limit);
    }
    storePairs4(p, c, value);
  }
  // The last one to three of a longer run: the four that end at n. The pairs before i are
  // written already (their heads no longer match the pattern), so their cells are taken as
  // known; storing them again stores what they hold.
  if (i < n && n >= 4) {
    const size_t j = n - 4;
    const __m256i known =
        _mm256_set1_epi64x(static_cast<long long>(2 * (i - j)));  // 2, 4 or 6 cells
    const __m256i lane_lo = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i lane_hi = _mm256_setr_epi64x(4, 5, 6, 7);
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cps + j));
    uint64_t* p = cells + 2 * j;
    if (set4(cps + j, c) &&
        plain8(p, _mm256_cmpgt_epi64(known, lane_lo), _mm256_cmpgt_epi64(known, lane_hi))) {
      storePairs4(p, c, value);
      return n;
    }
  }
  return wideRunScalar(cps, cells, i, n, f, tail, bits, limit);
}

}  // namespace detail

namespace scalar {
size_t wideRun(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail,
               const uint64_t* bits, uint32_t limit) {
  return wideRunScalar(cps, cells, 0, n, f, tail, bits, limit);
}
size_t bitmapRun(const uint32_t* cps, size_t n, const uint64_t* bits, uint32_t limit) {
  size_t i = 0;
  while (i < n && bitSet(bits, limit, cps[i])) i++;
  return i;
}
size_t narrow(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f) {
  return narrowScalar(cps, cells, 0, n, f);
}
size_t wide(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail) {
  return wideScalar(cps, cells, 0, n, f, tail);
}
}  // namespace scalar

namespace {

detail::NarrowFn pickNarrow() {
  if (vt::detail::hasAvx512()) return detail::narrowAvx512;
  return vt::detail::hasAvx2() ? detail::narrowAvx2 : scalar::narrow;
}
detail::WideFn pickWide() { return vt::detail::hasAvx2() ? detail::wideAvx2 : scalar::wide; }
detail::WideRunFn pickWideRun() {
  return vt::detail::hasAvx2() ? detail::wideRunAvx2 : scalar::wideRun;
}
detail::BitmapRunFn pickBitmapRun() {
  return vt::detail::hasAvx2() ? detail::bitmapRunAvx2 : scalar::bitmapRun;
}

size_t narrowFirst(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f) {
  const detail::NarrowFn form = pickNarrow();
  detail::narrow_form.store(form, std::memory_order_relaxed);
  return form(cps, cells, n, f);
}
size_t wideFirst(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail) {
  const detail::WideFn form = pickWide();
  detail::wide_form.store(form, std::memory_order_relaxed);
  return form(cps, cells, n, f, tail);
}

size_t bitmapRunFirst(const uint32_t* cps, size_t n, const uint64_t* bits, uint32_t limit) {
  const detail::BitmapRunFn form = pickBitmapRun();
  detail::bitmap_run_form.store(form, std::memory_order_relaxed);
  return form(cps, n, bits, limit);
}

size_t wideRunFirst(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail,
                    const uint64_t* bits, uint32_t limit) {
  const detail::WideRunFn form = pickWideRun();
  detail::wide_run_form.store(form, std::memory_order_relaxed);
  return form(cps, cells, n, f, tail, bits, limit);
}

}  // namespace

namespace detail {
std::atomic<NarrowFn> narrow_form{narrowFirst};
std::atomic<WideFn> wide_form{wideFirst};
std::atomic<BitmapRunFn> bitmap_run_form{bitmapRunFirst};
std::atomic<WideRunFn> wide_run_form{wideRunFirst};
}  // namespace detail

}  // namespace brivant::simd::cell_fill
