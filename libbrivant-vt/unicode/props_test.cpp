/*
 * Checks the three-stage property table from several sides. Static assertions fix the bit layout
 * of a record, and parameterised lookups compare chosen codepoints with expected properties. The
 * remaining tests walk the arrays themselves for bounds, distinct records and the separate record
 * of values past U+10FFFF, and finally sweep all of Unicode to count the members of small classes.
 * A slip in a single codepoint that no lookup names can still show up in those counts.
 */
#include "unicode/props.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>

namespace brivant::unicode::props {
namespace {

using BC = BoundaryClass;

constexpr uint32_t kBeyondUnicode = 0x110000;

// 0x016e is binary 1 01101 1 10: variation base set, class 13, zero width in cluster set, width 2.
// The second sample, 0x0089, is 0 10001 0 01: class 17 and width 1 with both flags clear.
static_assert(Properties{0x016e}.width() == 2);
static_assert(Properties{0x016e}.zeroWidthInCluster());
static_assert(Properties{0x016e}.boundaryClass() == BC::emoji_modifier);
static_assert(Properties{0x016e}.emojiVariationBase());
static_assert(Properties{0x0089}.width() == 1 && !Properties{0x0089}.zeroWidthInCluster() &&
              Properties{0x0089}.boundaryClass() == BC::consonant &&
              !Properties{0x0089}.emojiVariationBase());

struct Expected {
  uint32_t cp;
  uint8_t width;
  bool zero_width_in_cluster;
  BoundaryClass boundary_class;
  bool emoji_variation_base;
};

// Makes a failure show the codepoint in hex instead of the raw bytes of the struct.
void PrintTo(const Expected& e, std::ostream* os) { *os << "U+" << std::hex << e.cp; }

// Test names may hold only letters, digits and underscores, hence U without a plus sign. The
// longest result, U and eight hex digits, fits the buffer with its terminator. Names must be
// unique within a suite, so a codepoint can be listed once in each.
std::string nameOf(const testing::TestParamInfo<Expected>& info) {
  char name[16];
  std::snprintf(name, sizeof name, "U%04X", static_cast<unsigned>(info.param.cp));
  return name;
}

class Lookup : public testing::TestWithParam<Expected> {};

TEST_P(Lookup, GivesTheRecord) {
  const Expected& e = GetParam();
  const Properties p = get(e.cp);
  EXPECT_EQ(p.width(), e.width);
  EXPECT_EQ(p.zeroWidthInCluster(), e.zero_width_in_cluster);
  EXPECT_EQ(p.boundaryClass(), e.boundary_class);
  EXPECT_EQ(p.emojiVariationBase(), e.emoji_variation_base);
}

// Width does not follow from the class: U+115F is an L like U+1100 but has width 0, and class
// other appears here with widths 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Widths, Lookup,
    testing::Values(Expected{0x0041, 1, false, BC::other, false},
                    Expected{0x4E00, 2, false, BC::other, false},
                    Expected{0x0301, 0, true, BC::extend, false},
                    Expected{0x00AD, 1, false, BC::other, false},   // visible format
                    Expected{0x0600, 1, true, BC::prepend, false},  // visible format
                    Expected{0x13430, 1, false, BC::other, false},  // visible format
                    Expected{0x200B, 0, true, BC::other, false},    // format
                    Expected{0x0000, 0, true, BC::other, false},    // control
                    Expected{0x2028, 0, true, BC::other, false},    // line separator
                    Expected{0xD800, 0, true, BC::other, false},    // surrogate
                    Expected{0x20DD, 0, true, BC::extend, false},   // enclosing mark
                    Expected{0x2065, 0, true, BC::other, false},    // unassigned ignorable
                    Expected{0xFFF0, 0, true, BC::other, false},    // unassigned ignorable
                    Expected{0xE0080, 0, true, BC::other, false},   // unassigned ignorable
                    Expected{0x115F, 0, true, BC::L, false},        // filler
                    Expected{0x3164, 0, true, BC::other, false},    // filler
                    Expected{0xFFA0, 0, true, BC::other, false},    // filler
                    Expected{0xFF01, 2, false, BC::other, false},   // fullwidth
                    Expected{0x2E3A, 2, false, BC::other, false},
                    Expected{0x2E3B, 2, false, BC::other, false},
                    Expected{0x20000, 2, false, BC::other, false},
                    Expected{0x3FFFD, 2, false, BC::other, false},  // unassigned, wide
                    Expected{0x0378, 1, false, BC::other, false},   // unassigned
                    Expected{0xE000, 1, false, BC::other, false},   // private use
                    Expected{0x10FFFF, 1, false, BC::other, false}),
    nameOf);

// U+1F3FB has width 2 and also the zero-width flag: alone it takes two columns, but it adds none
// to a cluster it joins. U+2764 and U+261D show that pictographs can be one column wide.
INSTANTIATE_TEST_SUITE_P(
    Classes, Lookup,
    testing::Values(
        Expected{0x1F1FA, 2, false, BC::regional_indicator, false},
        Expected{0x0903, 1, false, BC::spacing_mark, false},
        Expected{0x1100, 2, false, BC::L, false}, Expected{0x1160, 0, true, BC::V, false},
        Expected{0x16D63, 0, true, BC::V, false},  // Kirat Rai vowel sign
        Expected{0x11A8, 0, true, BC::T, false}, Expected{0xAC00, 2, false, BC::LV, false},
        Expected{0xAC01, 2, false, BC::LVT, false}, Expected{0x200D, 0, true, BC::ZWJ, false},
        Expected{0x200C, 0, true, BC::ZWNJ, false},
        Expected{0x1F600, 2, false, BC::extended_pictographic, false},
        Expected{0x2764, 1, false, BC::extended_pictographic, true},
        Expected{0x1F44D, 2, false, BC::emoji_modifier_base, true},
        Expected{0x261D, 1, false, BC::emoji_modifier_base, true},
        Expected{0x1F3FB, 2, true, BC::emoji_modifier, false},
        Expected{0xFE0F, 0, true, BC::extend, false}, Expected{0x094D, 0, true, BC::linker, false},
        Expected{0x11F42, 0, true, BC::linker, false},
        Expected{0x1CF5, 1, false, BC::link_starter, false},
        Expected{0x11A3A, 1, false, BC::link_starter, false},
        Expected{0x0915, 1, false, BC::consonant, false},
        Expected{0x0023, 1, false, BC::other, true}),
    nameOf);

// The first, a middle and the last value of the range past Unicode must agree, as they share a
// record.
INSTANTIATE_TEST_SUITE_P(BeyondUnicode, Lookup,
                         testing::Values(Expected{kBeyondUnicode, 1, true, BC::other, false},
                                         Expected{0x1ABCDE, 1, true, BC::other, false},
                                         Expected{0x1FFFFF, 1, true, BC::other, false}),
                         nameOf);

// Each left-hand value equals the right-hand one after masking with 0x1FFFFF, so the lookup needs
// no range check of its own.
TEST(Get, MasksTo21Bits) {
  EXPECT_EQ(get(0x200000 | 0x4E00), get(0x4E00));
  EXPECT_EQ(get(0xFFE00301), get(0x0301));
  EXPECT_EQ(get(0xFFFFFFFF), get(0x1FFFFF));
}

TEST(Tables, EveryIndexStaysInBounds) {
  // A block has 256 entries and the low byte reaches 255, so the last entry of each block must
  // exist, not only its start. This and the next line are what lets the lookup go without bounds
  // checks.
  for (uint16_t start : table.stage1) ASSERT_LT(start + 255u, table.stage2.size());
  for (uint16_t index : table.stage2) ASSERT_LT(index, table.stage3.size());
}

TEST(Tables, RecordsAreDistinctAndWellFormed) {
  std::set<uint16_t> seen;
  for (Properties p : table.stage3) {
    // The insert reports false for a value already present. Distinct records make the index
    // comparison work both ways: different indices mean different properties.
    EXPECT_TRUE(seen.insert(p.raw).second) << "duplicate record 0x" << std::hex << p.raw;
    // Bits 9 to 15 of a record are unused and must be zero.
    EXPECT_EQ(p.raw & 0xFE00, 0) << std::hex << p.raw;
    EXPECT_LE(p.width(), 2) << std::hex << p.raw;
    EXPECT_LT(static_cast<unsigned>(p.boundaryClass()), kBoundaryClassCount) << std::hex << p.raw;
    const BC c = p.boundaryClass();
    // The flag is stored separately from the width, so the table could contradict itself; this
    // ties the two together. Prepends and modifiers need the flag although their own width is not
    // 0.
    if (p.width() == 0 || c == BC::prepend || c == BC::emoji_modifier) {
      EXPECT_TRUE(p.zeroWidthInCluster()) << std::hex << p.raw;
    }
    // With V and T at width 0, a Hangul syllable spelled out in parts takes its columns from the
    // leading L.
    if (c == BC::V || c == BC::T) {
      EXPECT_EQ(p.width(), 0) << std::hex << p.raw;
    }
  }
}

// Shows both directions: every value from 0x110000 up to the 21-bit limit reaches one record, and
// no codepoint below it does.
TEST(Tables, ValuesBeyondUnicodeHaveARecordOfTheirOwn) {
  const uint16_t beyond = table.stage2[table.stage1[kBeyondUnicode >> 8]];
  // The high part of 0x110000 is 0x1100, so this covers stage1 entries 4352 to 8191. As they all
  // name one block, checking the 256 entries of that block below settles the whole range.
  for (uint32_t hi = kBeyondUnicode >> 8; hi < table.stage1.size(); ++hi) {
    ASSERT_EQ(table.stage1[hi], table.stage1[kBeyondUnicode >> 8]);
  }
  for (uint32_t low = 0; low < 256; ++low) {
    ASSERT_EQ(table.stage2[table.stage1[kBeyondUnicode >> 8] + low], beyond);
  }
  for (uint32_t cp = 0; cp < kBeyondUnicode; ++cp) {
    ASSERT_NE(table.stage2[table.stage1[cp >> 8] + (cp & 0xFF)], beyond) << std::hex << cp;
  }
}

// Sweeps every codepoint once. The totals belong to the Unicode data the table was generated from,
// so moving to newer data can change them rightly.
TEST(Tables, ClassAndFlagCounts) {
  unsigned variation_bases = 0, linkers = 0, prepends = 0, indicators = 0, modifiers = 0;
  std::set<uint32_t> link_starters;
  for (uint32_t cp = 0; cp < kBeyondUnicode; ++cp) {
    const Properties p = get(cp);
    // The flag adds as 0 or 1.
    variation_bases += p.emojiVariationBase();
    switch (p.boundaryClass()) {
      case BC::linker:
        ++linkers;
        break;
      case BC::prepend:
        ++prepends;
        break;
      case BC::regional_indicator:
        ++indicators;
        break;
      case BC::emoji_modifier:
        ++modifiers;
        break;
      case BC::link_starter:
        link_starters.insert(cp);
        break;
      // Each joiner class may hold only its one codepoint. That the codepoint is really there is
      // checked by the lookups above.
      case BC::ZWJ:
        EXPECT_EQ(cp, 0x200Du);
        break;
      case BC::ZWNJ:
        EXPECT_EQ(cp, 0x200Cu);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(variation_bases, 371u);
  EXPECT_EQ(linkers, 20u);
  EXPECT_EQ(prepends, 27u);
  EXPECT_EQ(indicators, 26u);
  EXPECT_EQ(modifiers, 5u);
  // Comparing the set itself, not its size, also catches one link starter being swapped for
  // another.
  EXPECT_EQ(link_starters, (std::set<uint32_t>{0x1CF5, 0x1CF6, 0x11A3A}));
}

}  // namespace
}  // namespace brivant::unicode::props
