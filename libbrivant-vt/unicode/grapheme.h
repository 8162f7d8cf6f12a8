// Grapheme cluster breaking: whether a cluster boundary lies between two codepoints, as one read
// of a constant transition table keyed by both boundary classes and a 3-bit state that the
// caller carries from one pair to the next.
//
// To test whether a codepoint joins a cluster: start with state 0, feed the base against the
// first extra codepoint, each extra codepoint against the next, and the last against the
// candidate; only the last result decides.
#pragma once

#include <array>
#include <cstdint>

#include "unicode/props.h"

namespace brivant::unicode::grapheme {

// State bits carried between pairs.
inline constexpr uint8_t kStateLink = 1;   // Indic linker seen, then only extend or ZWJ
inline constexpr uint8_t kStateEmoji = 2;  // pictograph seen, then only extending codepoints
inline constexpr uint8_t kStatePair = 4;   // regional-indicator pair complete

// Indexed by state | (first class << 3) | (second class << 8). Bit 0 of an entry is the break,
// bits 1-3 the new state. Keys outside classes 0-17 and states 0-4 hold 0. Generated with the
// property tables into tables.cpp.
extern const std::array<uint8_t, 8192> break_table;

// True when a cluster boundary lies between cp1 and cp2. Reads the low 3 bits of *state and
// replaces it with the state for the next pair.
[[nodiscard]] inline bool graphemeBreak(uint32_t cp1, uint32_t cp2, uint8_t* state) {
  const unsigned c1 = static_cast<unsigned>(props::get(cp1).boundaryClass());
  const unsigned c2 = static_cast<unsigned>(props::get(cp2).boundaryClass());
  const uint8_t entry = break_table[(*state & 0x7u) | (c1 << 3) | (c2 << 8)];
  *state = entry >> 1;
  return entry & 1;
}

// graphemeBreak from state 0 (a cluster of one codepoint against the next), by boundary class,
// for scans that look each codepoint's properties up once and carry the class along.
[[nodiscard]] inline bool breaksAfterSingle(props::BoundaryClass c1, props::BoundaryClass c2) {
  return break_table[(static_cast<unsigned>(c1) << 3) | (static_cast<unsigned>(c2) << 8)] & 1;
}

}  // namespace brivant::unicode::grapheme
