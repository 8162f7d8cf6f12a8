// Vectorised steps of the print path: a run of decoded code points stored into a row's 64-bit
// cells, each cell one value with the code point placed at bit 2, for as long as the cells
// being replaced hold nothing that needs releasing (the caller says what that is as a mask and
// the pattern the masked old cell must equal); and the scans for a run of wide text that needs
// no property lookup (CJK ideographs, code points marked in a bitmap). The AVX2 forms (for the
// narrow fill, AVX-512 where the CPU has it) are chosen at run time; the scalar forms give the
// same results and are what the tests compare them against.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace brivant::simd::cell_fill {

// The cells of one write: the value every cell gets (code point bits zero), and the mask and
// pattern an old cell must match to be overwritten.
struct Fill {
  uint64_t value;
  uint64_t mask;
  uint64_t pattern;
};

// Stores cells[i] = f.value | cps[i] << 2 for i in [0, k) and returns k: the first index below
// n whose code point lies outside 16-255 or whose old cell, masked, is not the pattern (n when
// there is none). Cells from k on are left as they were.
inline size_t narrow(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);

// Stores pairs of cells, cells[2i] = head | cps[i] << 2 and cells[2i + 1] = tail, for i in
// [0, k) and returns k: the first index below n where either old cell of the pair, masked, is
// not the pattern (n when there is none). The code points are taken as they are (the caller
// has checked them); f.value is the head.
inline size_t wide(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail);

// The CJK unified ideographs: every one is two columns wide and of the boundary class that
// breaks against any other wide character.
inline constexpr uint32_t kIdeographFirst = 0x4E00;
inline constexpr uint32_t kIdeographLast = 0x9FFF;

// Length of the run at the start of cps[0, n) of code points below `limit` whose bit is set in
// `bits` (bit c of the little-endian words): the print path's scan of a wide run against the
// plain-wide bitmap. Eight at a time; eight ideographs are taken without reading the bitmap, so
// it must have every ideograph's bit set (and limit lie above them).
inline size_t bitmapRun(const uint32_t* cps, size_t n, const uint64_t* bits, uint32_t limit);

// bitmapRun and wide in one pass: stores the pairs of wide's cells for i in [0, k) and returns
// k, the first index below n whose code point is not below `limit` with its bit set in `bits`,
// or where either old cell of the pair, masked, is not the pattern (n when there is none). The
// bitmap must have every ideograph's bit set, as for bitmapRun.
inline size_t wideRun(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail,
                      const uint64_t* bits, uint32_t limit);

namespace scalar {
size_t narrow(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);
size_t wide(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail);
size_t bitmapRun(const uint32_t* cps, size_t n, const uint64_t* bits, uint32_t limit);
size_t wideRun(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail,
               const uint64_t* bits, uint32_t limit);
}  // namespace scalar

namespace detail {
size_t narrowAvx2(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);
size_t narrowAvx512(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);
size_t wideAvx2(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail);
size_t bitmapRunAvx2(const uint32_t* cps, size_t n, const uint64_t* bits, uint32_t limit);
size_t wideRunAvx2(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail,
                   const uint64_t* bits, uint32_t limit);

// The forms narrow and wide call: each starts as a function that picks the form for this CPU,
// stores it here and runs it, so that a call costs one load and no guard.
using NarrowFn = size_t (*)(const uint32_t*, uint64_t*, size_t, const Fill&);
using WideFn = size_t (*)(const uint32_t*, uint64_t*, size_t, const Fill&, uint64_t);
using BitmapRunFn = size_t (*)(const uint32_t*, size_t, const uint64_t*, uint32_t);
using WideRunFn = size_t (*)(const uint32_t*, uint64_t*, size_t, const Fill&, uint64_t,
                             const uint64_t*, uint32_t);
extern std::atomic<NarrowFn> narrow_form;
extern std::atomic<WideFn> wide_form;
extern std::atomic<BitmapRunFn> bitmap_run_form;
extern std::atomic<WideRunFn> wide_run_form;
}  // namespace detail

inline size_t narrow(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f) {
  return detail::narrow_form.load(std::memory_order_relaxed)(cps, cells, n, f);
}
inline size_t wide(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail) {
  return detail::wide_form.load(std::memory_order_relaxed)(cps, cells, n, f, tail);
}
inline size_t bitmapRun(const uint32_t* cps, size_t n, const uint64_t* bits, uint32_t limit) {
  return detail::bitmap_run_form.load(std::memory_order_relaxed)(cps, n, bits, limit);
}
inline size_t wideRun(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail,
                      const uint64_t* bits, uint32_t limit) {
  return detail::wide_run_form.load(std::memory_order_relaxed)(cps, cells, n, f, tail, bits, limit);
}

}  // namespace brivant::simd::cell_fill
