/*
 * Runs isSafeUtf8 over a table of byte strings, each paired with the expected verdict. The table
 * covers valid text of one to four bytes per character, control characters, and malformed or
 * truncated sequences.
 */
#include "parser/osc/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace brivant::terminal::osc::encoding {
namespace {

struct SafeCase {
  std::string bytes;
  bool safe;
};

class IsSafeUtf8 : public ::testing::TestWithParam<SafeCase> {};

TEST_P(IsSafeUtf8, Classifies) {
  // The bytes are printed in escaped form, since many of them are not readable text.
  EXPECT_EQ(isSafeUtf8(GetParam().bytes), GetParam().safe)
      << ::testing::PrintToString(GetParam().bytes);
}

// Several entries sit on either side of a limit: U+009F fails and U+00A0 passes, U+10FFFF passes
// and the next value up fails. Tab is refused like the other C0 controls. The entry with a NUL
// gives its length, 3, because a plain literal would stop after the a. In the last entry 0x28
// stands where a continuation byte is needed.
INSTANTIATE_TEST_SUITE_P(Cases, IsSafeUtf8,
                         ::testing::Values(SafeCase{"", true}, SafeCase{"hello world", true},
                                           SafeCase{"\xc2\xa0", true},          // U+00A0
                                           SafeCase{"\xe2\x82\xac", true},      // U+20AC
                                           SafeCase{"\xf0\x9f\x98\x80", true},  // U+1F600
                                           SafeCase{"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
                                           SafeCase{"\xc3", false},             // truncated
                                           SafeCase{"\x7f", false},             // DEL
                                           SafeCase{"\xc2\x85", false},         // U+0085
                                           SafeCase{"\xc2\x9f", false},         // U+009F
                                           SafeCase{"a\x1b", false},            // ESC
                                           SafeCase{std::string("a\0b", 3), false},
                                           SafeCase{"\t", false},
                                           SafeCase{"\xc0\xaf", false},          // overlong
                                           SafeCase{"\xe0\x80\xaf", false},      // overlong
                                           SafeCase{"\xed\xa0\x80", false},      // surrogate
                                           SafeCase{"\xf4\x90\x80\x80", false},  // above U+10FFFF
                                           SafeCase{"\xf8\x88\x80\x80\x80", false},
                                           SafeCase{"\x80", false},  // lone continuation
                                           SafeCase{"\xe2\x82", false},
                                           SafeCase{"\xe2\x28\xa1", false}));

}  // namespace
}  // namespace brivant::terminal::osc::encoding
