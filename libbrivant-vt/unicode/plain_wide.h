// The wide code points that print as one cell pair each with no cluster test: two columns wide
// and of a boundary class that breaks against every class of the set, so that a run of them is
// a run of single-code-point clusters. A bitmap over the first two planes answers for one code
// point in one read; the print path's run scan uses it in place of the three-stage lookup.
#pragma once

#include <cstdint>

namespace brivant::unicode::plain_wide {

// The property records (by stage-3 index) of plain wide code points. Zero when the break table
// lets some pair of the set's classes join, so that every code point is tested.
uint64_t records();

// The bitmap covers the code points below kLimit: bit cp is set when cp is above 255 and its
// record is one of records().
inline constexpr uint32_t kLimit = 0x20000;
const uint64_t* bitmap();

inline bool test(const uint64_t* bits, uint32_t cp) {
  return cp < kLimit && ((bits[cp >> 6] >> (cp & 63)) & 1) != 0;
}

}  // namespace brivant::unicode::plain_wide
