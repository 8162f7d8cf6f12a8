/*
 * Checks the generated break table in two ways. First the rules are written out as constexpr
 * functions, expanded into a table of the same key layout and compared with the generated one
 * entry by entry. Then short codepoint sequences run through graphemeBreak, which also brings in
 * the property lookup, with one state byte carried from pair to pair. The last tests set that
 * state by hand to reach values and transitions that the sequences do not.
 */
#include "unicode/grapheme.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "unicode/props.h"

namespace brivant::unicode::grapheme {
namespace {

using props::BoundaryClass;
using BC = BoundaryClass;

// An independent statement of the break rules, built at compile time, to check the generated
// table against entry by entry.
struct Transition {
  bool brk;
  uint8_t state;
};

constexpr bool in(BC c, std::initializer_list<BC> set) {
  for (BC x : set) {
    if (x == c) return true;
  }
  return false;
}

// The class enum splits pictographs by whether they take a modifier, so a rule about pictographs
// in general has to name both classes.
constexpr bool pictograph(BC c) {
  return in(c, {BC::extended_pictographic, BC::emoji_modifier_base});
}

// True when c1 and c2 stay in one cluster. The state matters to three rules only: regional
// indicators, ZWJ before a pictograph, and a consonant after ZWJ or extend.
constexpr bool noBreak(uint8_t s, BC c1, BC c2) {
  // Controls, CR and LF have class other, so a prepend joins even to them.
  if (c1 == BC::prepend) return true;
  if (in(c2, {BC::spacing_mark, BC::ZWJ, BC::ZWNJ, BC::extend, BC::linker})) return true;
  if (c1 == BC::L && in(c2, {BC::L, BC::V, BC::LV, BC::LVT})) return true;
  if (in(c1, {BC::LV, BC::V}) && in(c2, {BC::V, BC::T})) return true;
  if (in(c1, {BC::LVT, BC::T}) && c2 == BC::T) return true;
  // The pair bit makes indicators group in twos: in a run of four, the second joins, the third
  // finds the bit set and breaks, which clears it, and the fourth joins again.
  if (c1 == BC::regional_indicator && c2 == BC::regional_indicator) return !(s & kStatePair);
  if (c1 == BC::ZWJ && pictograph(c2) && (s & kStateEmoji)) return true;
  if (c2 == BC::consonant) {
    // A linker directly before the consonant needs no state; the link bit is for when ZWJ or
    // extend stands between the two.
    if (in(c1, {BC::linker, BC::link_starter})) return true;
    if ((s & kStateLink) && in(c1, {BC::ZWJ, BC::extend})) return true;
  }
  return c1 == BC::emoji_modifier_base && c2 == BC::emoji_modifier;
}

// One step of the state machine: the break decision for c1 and c2 plus the state for the pair that
// starts with c2.
constexpr Transition reference(uint8_t s, BC c1, BC c2) {
  if (s >= 5) return {false, 0};
  if (!noBreak(s, c1, c2)) {
    // A break normally resets the state. The exception keeps the emoji bit when it was set on a
    // pictograph and another pictograph or a modifier follows.
    const bool keep =
        (s & kStateEmoji) && pictograph(c1) && (pictograph(c2) || c2 == BC::emoji_modifier);
    return {true, keep ? kStateEmoji : uint8_t{0}};
  }
  uint8_t next = 0;
  // Two indicators match none of the later conditions, so the pair bit is never combined with
  // another and no state above 4 arises. Link and emoji can combine to 3, as with pictograph,
  // linker, ZWJ.
  if (c1 == BC::regional_indicator && c2 == BC::regional_indicator) next |= kStatePair;
  // ZWNJ is left out here, so it drops the link bit and a consonant after it breaks, while ZWJ or
  // extend carries the bit onward.
  if (in(c2, {BC::ZWJ, BC::extend})) {
    if (in(c1, {BC::linker, BC::link_starter}) ||
        ((s & kStateLink) && in(c1, {BC::ZWJ, BC::extend, BC::linker}))) {
      next |= kStateLink;
    }
  }
  if (in(c2, {BC::ZWJ, BC::ZWNJ, BC::extend, BC::linker})) {
    // ZWJ is missing from the carrying classes on purpose of the rule: after pictograph, ZWJ, ZWJ
    // the bit is gone, and a following pictograph breaks.
    if (pictograph(c1) ||
        ((s & kStateEmoji) && in(c1, {BC::ZWNJ, BC::emoji_modifier, BC::extend, BC::linker,
                                      BC::extended_pictographic, BC::emoji_modifier_base}))) {
      next |= kStateEmoji;
    }
  }
  // Carries the emoji bit past the modifier, so that base, modifier, ZWJ, pictograph remains one
  // cluster.
  if (c1 == BC::emoji_modifier_base && c2 == BC::emoji_modifier) next |= kStateEmoji;
  return {false, next};
}

// Undoes the key layout of graphemeBreak. Two indicators (class 2) from state 0 have key 16 + 512
// = 528 and entry 8, a join with new state 4; from state 4 the key is 532 and the entry 1, a break
// with state 0.
constexpr std::array<uint8_t, 8192> referenceTable() {
  std::array<uint8_t, 8192> table{};
  for (unsigned key = 0; key < table.size(); ++key) {
    const uint8_t s = key & 0x7;
    const unsigned c1 = (key >> 3) & 0x1F;
    const unsigned c2 = key >> 8;
    // Classes have five key bits but only 18 values, so the unused keys keep the zero from
    // initialisation.
    if (s > 4 || c1 >= props::kBoundaryClassCount || c2 >= props::kBoundaryClassCount) continue;
    const Transition t = reference(s, static_cast<BC>(c1), static_cast<BC>(c2));
    table[key] = static_cast<uint8_t>((t.brk ? 1 : 0) | (t.state << 1));
  }
  return table;
}

constexpr std::array<uint8_t, 8192> kReference = referenceTable();

TEST(BreakTable, MatchesTheRules) {
  int mismatches = 0;
  for (unsigned key = 0; key < break_table.size(); ++key) {
    if (break_table[key] == kReference[key]) continue;
    // Stops after 20 reports, since one wrong rule can upset a great many keys.
    if (++mismatches > 20) break;
    ADD_FAILURE() << "state " << (key & 7) << ", classes " << ((key >> 3) & 0x1F) << " then "
                  << (key >> 8) << ": table 0x" << std::hex << int{break_table[key]} << ", rules 0x"
                  << int{kReference[key]};
  }
}

TEST(BreakTable, KeysOutsideClassesAndStatesHoldZero) {
  for (unsigned key = 0; key < break_table.size(); ++key) {
    const unsigned s = key & 7, c1 = (key >> 3) & 0x1F, c2 = key >> 8;
    const uint8_t entry = break_table[key];
    // The break bit and three state bits fill the low nibble, so the upper one must be clear.
    EXPECT_EQ(entry & 0xF0, 0) << "key " << key;
    if (s > 4 || c1 >= props::kBoundaryClassCount || c2 >= props::kBoundaryClassCount) {
      EXPECT_EQ(entry, 0) << "key " << key;
    } else {
      // The pair bit comes alone: states 5 to 7 are never produced.
      EXPECT_LE(entry >> 1, 4) << "key " << key;
    }
  }
}

// A sequence fed pair by pair from state 0, carrying the state across breaks, with the
// expected decision before each codepoint after the first.
struct Sequence {
  const char* name;
  std::vector<uint32_t> cps;
  std::vector<bool> breaks;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the vectors.
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class Clusters : public testing::TestWithParam<Sequence> {};

TEST_P(Clusters, BreaksBetweenPairs) {
  const Sequence& seq = GetParam();
  // There is one decision per adjacent pair. A fatal assertion is needed because the loop indexes
  // breaks by the pair number.
  ASSERT_EQ(seq.breaks.size() + 1, seq.cps.size());
  uint8_t state = 0;
  for (size_t i = 0; i + 1 < seq.cps.size(); ++i) {
    EXPECT_EQ(graphemeBreak(seq.cps[i], seq.cps[i + 1], &state), seq.breaks[i])
        << "before codepoint " << i + 1 << " (U+" << std::hex << seq.cps[i + 1] << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, Clusters,
    testing::Values(Sequence{"a_acute", {0x61, 0x301}, {false}},
                    Sequence{"a_b", {0x61, 0x62}, {true}},
                    Sequence{"cr_lf_are_other", {0x0D, 0x0A}, {true}},
                    Sequence{"control_then_mark", {0x0A, 0x301}, {false}},
                    Sequence{"spacing_mark", {0x915, 0x93E}, {false}},
                    Sequence{"prepend_then_digit", {0x600, 0x661}, {false}},
                    Sequence{"prepend_then_space", {0x110BD, 0x20}, {false}},
                    Sequence{"beyond_unicode_then_mark", {0x110000, 0x301}, {false}}),
    [](const auto& info) { return info.param.name; });

// In mark_ends_pair the mark joins the second indicator and clears the pair bit, yet the next
// indicator still breaks, because its left neighbour is now an extend.
INSTANTIATE_TEST_SUITE_P(
    RegionalIndicators, Clusters,
    testing::Values(
        Sequence{"two_flags", {0x1F1FA, 0x1F1F8, 0x1F1EC, 0x1F1E7}, {false, true, false}},
        Sequence{"odd_indicator", {0x1F1FA, 0x1F1F8, 0x1F1FA}, {false, true}},
        Sequence{"mark_ends_pair", {0x1F1FA, 0x1F1F8, 0x301, 0x1F1EC}, {false, false, true}},
        Sequence{"indicator_after_letter", {0x61, 0x1F1FA}, {true}}),
    [](const auto& info) { return info.param.name; });

// The modifier cases show that only a base directly before a modifier joins it: a selector in
// between forces a break, although the emoji bit is still set.
INSTANTIATE_TEST_SUITE_P(
    Emoji, Clusters,
    testing::Values(
        Sequence{"zwj_pair", {0x1F468, 0x200D, 0x1F469}, {false, false}},
        Sequence{"zwj_after_letter", {0x61, 0x200D, 0x1F469}, {false, true}},
        Sequence{"double_zwj", {0x1F468, 0x200D, 0x200D, 0x1F469}, {false, false, true}},
        Sequence{"selector_then_zwj", {0x2764, 0xFE0F, 0x200D, 0x1F525}, {false, false, false}},
        Sequence{"modifier_then_zwj", {0x1F468, 0x1F3FB, 0x200D, 0x1F469}, {false, false, false}},
        Sequence{"modifier_on_base", {0x1F44D, 0x1F3FB}, {false}},
        Sequence{"modifier_on_non_base", {0x1F600, 0x1F3FB}, {true}},
        Sequence{"modifier_after_extend", {0x1F44D, 0xFE0F, 0x1F3FB}, {false, true}},
        Sequence{"modifier_after_letter", {0x61, 0x1F3FB}, {true}},
        Sequence{"pictographs_adjacent", {0x1F600, 0x1F600}, {true}}),
    [](const auto& info) { return info.param.name; });

// The first four cases differ in what follows the virama: nothing, ZWNJ, ZWJ or a nukta. Only ZWNJ
// parts the consonants.
INSTANTIATE_TEST_SUITE_P(
    Conjuncts, Clusters,
    testing::Values(Sequence{"ka_virama_ssa", {0x915, 0x94D, 0x937}, {false, false}},
                    Sequence{"zwnj_breaks", {0x915, 0x94D, 0x200C, 0x937}, {false, false, true}},
                    Sequence{"zwj_joins", {0x915, 0x94D, 0x200D, 0x937}, {false, false, false}},
                    Sequence{"nukta_joins", {0x915, 0x94D, 0x93C, 0x937}, {false, false, false}},
                    Sequence{"linker_first", {0x94D, 0x915}, {false}},
                    Sequence{"link_starter", {0x1CF5, 0x915}, {false}},
                    Sequence{"link_starter_extend", {0x11A3A, 0x93C, 0x915}, {false, false}},
                    Sequence{"consonants_adjacent", {0x915, 0x937}, {true}},
                    Sequence{"extend_without_linker", {0x915, 0x93C, 0x937}, {false, true}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Hangul, Clusters,
                         testing::Values(Sequence{"l_v", {0x1100, 0x1161}, {false}},
                                         Sequence{"l_l", {0x1100, 0x1100}, {false}},
                                         Sequence{"l_lv", {0x1100, 0xAC00}, {false}},
                                         Sequence{"lv_t", {0xAC00, 0x11A8}, {false}},
                                         Sequence{"lv_v", {0xAC00, 0x1161}, {false}},
                                         Sequence{"lvt_t", {0xAC01, 0x11A8}, {false}},
                                         Sequence{"lvt_v", {0xAC01, 0x1161}, {true}},
                                         Sequence{"t_v", {0x11A8, 0x1161}, {true}},
                                         Sequence{"l_t", {0x1100, 0x11A8}, {true}},
                                         Sequence{"kirat_rai_vowels", {0x16D63, 0x16D63}, {false}}),
                         [](const auto& info) { return info.param.name; });

// With the pair bit set under the high bits the indicators break; with the low bits clear they
// join. A lookup without the mask would use another key.
TEST(GraphemeBreak, UsesOnlyTheLowThreeStateBits) {
  for (uint8_t high : {0x08, 0x50, 0xF8}) {
    uint8_t state = high | kStatePair;
    EXPECT_TRUE(graphemeBreak(0x1F1FA, 0x1F1F8, &state));
    state = high;
    EXPECT_FALSE(graphemeBreak(0x1F1FA, 0x1F1F8, &state));
    EXPECT_EQ(state, kStatePair);
  }
}

// From state 0 the letters a and b would break. States 5 to 7 hit zero entries, which read as a
// join with new state 0.
TEST(GraphemeBreak, UnreachableStatesJoinAndReset) {
  for (uint8_t s : {5, 6, 7}) {
    uint8_t state = s;
    EXPECT_FALSE(graphemeBreak(0x61, 0x62, &state));
    EXPECT_EQ(state, 0);
  }
}

// The state is set by hand because a sequence begun at state 0 reaches a pictograph with the emoji
// bit clear.
TEST(GraphemeBreak, KeepsEmojiStateAcrossPictographBreak) {
  uint8_t state = kStateEmoji;
  EXPECT_TRUE(graphemeBreak(0x1F600, 0x1F44D, &state));
  EXPECT_EQ(state, kStateEmoji);
  state = kStateEmoji;
  EXPECT_TRUE(graphemeBreak(0x1F600, 0x61, &state));
  EXPECT_EQ(state, 0);
}

// Bits 21 and up are dropped before the lookup, so 0x200061 reads as 0x61 and 0xFFE00301 as 0x301.
TEST(GraphemeBreak, MasksCodepointsTo21Bits) {
  uint8_t a = 0, b = 0;
  EXPECT_EQ(graphemeBreak(0x61 | 0x200000, 0x301 | 0xFFE00000, &a), graphemeBreak(0x61, 0x301, &b));
  EXPECT_FALSE(graphemeBreak(0x200061, 0x200301, &a));
}

}  // namespace
}  // namespace brivant::unicode::grapheme
