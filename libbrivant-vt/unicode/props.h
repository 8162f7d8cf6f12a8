// Unicode properties that printing needs for every codepoint: display width, whether the
// codepoint can widen a cluster it joins, its grapheme boundary class and whether it has emoji
// variation sequences. One constant three-stage table (generated from Unicode 17.0 into
// tables.cpp by generate.mjs) maps any 21-bit value to a 16-bit record in three dependent reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brivant::unicode::props {

// Grapheme boundary classes. The numbers are part of the break table's key.
enum class BoundaryClass : uint8_t {
  other = 0,  // including controls, CR and LF
  prepend = 1,
  regional_indicator = 2,
  spacing_mark = 3,
  L = 4,
  V = 5,
  T = 6,
  LV = 7,
  LVT = 8,
  ZWJ = 9,
  ZWNJ = 10,
  extended_pictographic = 11,  // not an emoji modifier base
  emoji_modifier_base = 12,
  emoji_modifier = 13,
  extend = 14,
  linker = 15,
  link_starter = 16,
  consonant = 17,
};

inline constexpr unsigned kBoundaryClassCount = 18;

// One property record. Bits 0-1 width, bit 2 zero width in cluster, bits 3-7 boundary class,
// bit 8 emoji variation base, bits 9-15 zero.
struct Properties {
  uint16_t raw;

  // Display columns: 0, 1 or 2.
  constexpr uint8_t width() const { return raw & 0x3; }
  // Never widens a cluster it joins: every width-0 codepoint, prepends and emoji modifiers.
  constexpr bool zeroWidthInCluster() const { return (raw >> 2) & 0x1; }
  constexpr BoundaryClass boundaryClass() const {
    return static_cast<BoundaryClass>((raw >> 3) & 0x1F);
  }
  // Has emoji variation sequences (U+FE0E / U+FE0F select its presentation).
  constexpr bool emojiVariationBase() const { return (raw >> 8) & 0x1; }

  friend constexpr bool operator==(Properties, Properties) = default;
};
static_assert(sizeof(Properties) == 2);

// stage1 is indexed by the value's top 13 bits and gives the start of a 256-entry block of
// stage2 (identical blocks are shared); the stage2 entry for the low 8 bits indexes stage3.
// The sizes are those of the Unicode 17.0 data; the generator fails if the data disagree.
inline constexpr std::size_t kStage1Len = 8192;
inline constexpr std::size_t kStage2Len = 32000;
inline constexpr std::size_t kStage3Len = 31;

template <typename Record>
struct Tables {
  std::array<uint16_t, kStage1Len> stage1;
  std::array<uint16_t, kStage2Len> stage2;
  std::array<Record, kStage3Len> stage3;

  // Every 21-bit value has a record (values above U+10FFFF share one), so nothing but the mask
  // is checked.
  constexpr Record get(uint32_t cp) const { return stage3[index(cp)]; }
  // The index of cp's record in stage3: equal indices, equal properties.
  constexpr uint16_t index(uint32_t cp) const {
    cp &= 0x1FFFFF;
    return stage2[stage1[cp >> 8] + (cp & 0xFF)];
  }
};

// Defined in the generated tables.cpp.
extern const Tables<Properties> table;

inline Properties get(uint32_t cp) { return table.get(cp); }

}  // namespace brivant::unicode::props
