// Vectorised cell writes of the print path: a run of decoded code points stored into a row's
// 64-bit cells, each cell one value with the code point placed at bit 2, for as long as the
// cells being replaced hold nothing that needs releasing (the caller says what that is as a
// mask and the pattern the masked old cell must equal). The AVX2 form is chosen at run time;
// the scalar form gives the same results and is what the tests compare it against.
#pragma once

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
size_t narrow(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);

// Stores pairs of cells, cells[2i] = head | cps[i] << 2 and cells[2i + 1] = tail, for i in
// [0, k) and returns k: the first index below n where either old cell of the pair, masked, is
// not the pattern (n when there is none). The code points are taken as they are (the caller
// has checked them); f.value is the head.
size_t wide(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail);

namespace scalar {
size_t narrow(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);
size_t wide(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail);
}  // namespace scalar

namespace detail {
size_t narrowAvx2(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f);
size_t wideAvx2(const uint32_t* cps, uint64_t* cells, size_t n, const Fill& f, uint64_t tail);
}  // namespace detail

}  // namespace brivant::simd::cell_fill
