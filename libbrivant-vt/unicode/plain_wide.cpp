/*
 * Picks out the property records of plain wide codepoints as a 64-bit mask, then spreads that mask
 * over a per-codepoint bitmap. Both are built on first use and kept, and the bitmap is derived
 * from the mask.
 */
#include "unicode/plain_wide.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "unicode/grapheme.h"
#include "unicode/props.h"

namespace brivant::unicode::plain_wide {

namespace {

using Bits = std::array<uint64_t, kLimit / 64>;

uint64_t computeRecords() {
  using props::BoundaryClass;
  static_assert(props::kStage3Len <= 64);
  constexpr BoundaryClass kClasses[] = {BoundaryClass::other, BoundaryClass::extended_pictographic,
                                        BoundaryClass::emoji_modifier_base, BoundaryClass::LV,
                                        BoundaryClass::LVT};
  for (BoundaryClass a : kClasses) {
    for (BoundaryClass b : kClasses) {
      // One joining pair in either order empties the whole mask, and with it the bitmap, so test()
      // is then false throughout.
      if (!grapheme::breaksAfterSingle(a, b)) return 0;
    }
  }
  uint64_t mask = 0;
  for (size_t i = 0; i < props::kStage3Len; i++) {
    const props::Properties p = props::table.stage3[i];
    if (p.width() == 2 && std::find(std::begin(kClasses), std::end(kClasses), p.boundaryClass()) !=
                              std::end(kClasses)) {
      mask |= uint64_t{1} << i;
    }
  }
  return mask;
}

Bits computeBitmap() {
  Bits bits{};
  const uint64_t mask = records();
  for (uint32_t cp = 256; cp < kLimit; cp++) {
    // For 0x4E00 this sets bit 0 of word 312.
    if ((mask >> props::table.index(cp)) & 1) bits[cp >> 6] |= uint64_t{1} << (cp & 63);
  }
  return bits;
}

}  // namespace

uint64_t records() {
  // A function-local static is initialised once, even with concurrent first calls.
  static const uint64_t mask = computeRecords();
  return mask;
}

const uint64_t* bitmap() {
  static const Bits bits = computeBitmap();
  return bits.data();
}

}  // namespace brivant::unicode::plain_wide
