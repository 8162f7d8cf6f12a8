#include "unicode/plain_wide.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "unicode/grapheme.h"
#include "unicode/props.h"

namespace brivant::unicode::plain_wide {
namespace {

// The bitmap against the records it is built from, for every code point it covers; and what
// makes the records plain: each is two columns wide and breaks against each of them.
TEST(PlainWide, BitmapMatchesTheRecords) {
  const uint64_t records_mask = records();
  ASSERT_NE(records_mask, 0u);
  for (uint32_t i = 0; i < props::kStage3Len; i++) {
    if (((records_mask >> i) & 1) == 0) continue;
    EXPECT_EQ(props::table.stage3[i].width(), 2) << i;
    for (uint32_t j = 0; j < props::kStage3Len; j++) {
      if (((records_mask >> j) & 1) == 0) continue;
      EXPECT_TRUE(grapheme::breaksAfterSingle(props::table.stage3[i].boundaryClass(),
                                              props::table.stage3[j].boundaryClass()))
          << i << " " << j;
    }
  }
  const uint64_t* bits = bitmap();
  for (uint32_t cp = 0; cp < kLimit; cp++) {
    const bool want = cp > 255 && ((records_mask >> props::table.index(cp)) & 1) != 0;
    ASSERT_EQ(test(bits, cp), want) << std::hex << cp;
  }
  for (const uint32_t cp : {kLimit, kLimit + 0x4E00, 0x10EEEEu, 0xFFFFFFFFu, 0x80004E00u}) {
    EXPECT_FALSE(test(bits, cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace brivant::unicode::plain_wide
