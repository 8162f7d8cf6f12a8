/*
 * Checks single scalars at and beside the edges of the control ranges, then whole strings with and
 * without allowed controls.
 */
#include "TerminalCore/control_characters.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ControlCharacters, CategoriesCcAndCf) {
  for (uint32_t cp :
       {0x00u,   0x09u,   0x0Au,   0x0Du,    0x1Bu,    0x1Fu,    0x7Fu,   0x80u,   0x85u,
        0x9Fu,   0xADu,   0x600u,  0x61Cu,   0x200Bu,  0x200Du,  0x200Fu, 0x202Eu, 0x2060u,
        0x2066u, 0xFEFFu, 0xFFFBu, 0x13430u, 0x1343Fu, 0xE0001u, 0xE007Fu})
    EXPECT_TRUE(isControlCharacter(cp)) << std::hex << cp;
  // Includes direct neighbours of ranges, such as 0xAC and 0xAE around 0xAD, and 0x2065 in a gap
  // between two ranges.
  for (uint32_t cp : {0x20u, 0x41u, 0x7Eu, 0xA0u, 0xACu, 0xAEu, 0x2028u, 0x2065u, 0x20ACu, 0xFFFCu,
                      0x13440u, 0x1F600u, 0xE0000u, 0xE0080u})
    EXPECT_FALSE(isControlCharacter(cp)) << std::hex << cp;
}

TEST(ControlCharacters, TextScanWithAllowedControls) {
  EXPECT_FALSE(containsControlCharacter("ls -la \u20AC"));
  EXPECT_TRUE(containsControlCharacter("ls\n"));
  EXPECT_FALSE(containsControlCharacter("a\tb\nc", "\t\n"));
  // The allowed tab passes, but the carriage return is not listed.
  EXPECT_TRUE(containsControlCharacter("a\tb\r", "\t\n"));
  // A zero-width joiner is still found when other controls are allowed.
  EXPECT_TRUE(containsControlCharacter("a\u200Db", "\t\n"));
  EXPECT_TRUE(containsControlCharacter("a\xC3"));     // cut sequence
  EXPECT_TRUE(containsControlCharacter("\xC0\x80"));  // overlong NUL
}

}  // namespace
}  // namespace vesk
