// The one-shot coder: next() skips a broken byte alone, encode() writes what next() reads back.
#include "lib/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivant::lib::utf8 {
namespace {

// Ends for any input, because next() moves `at` by at least one byte even on a broken sequence.
std::vector<uint32_t> decodeAll(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at < s.size();) out.push_back(next(s, at));
  return out;
}

// In the surrogate case 0xED rejects 0xA0 as its second byte and is skipped alone; 0xA0 and 0x80
// then fail as lead bytes, making three replacements.
TEST(Utf8Next, BrokenBytesBecomeOneReplacementEach) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint32_t> cps;
  } cases[] = {
      {"ascii and cjk", "a\xE4\xB8\xAD", {'a', 0x4E2D}},
      {"overlong two-byte", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"truncated at the end", "x\xF0\x9F\x98", {'x', 0xFFFD, 0xFFFD, 0xFFFD}},
      {"lead then ascii",
       "\xE4"
       "b",
       {0xFFFD, 'b'}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeAll(c.bytes), c.cps) << c.name;
}

TEST(Utf8Encode, RoundTripsEveryScalarValueAndReplacesTheRest) {
  // Visits each value up to 0x11000, which covers all one-, two- and three-byte forms, then one in
  // 63 to keep the run short. Since 63 is not a multiple of 64, the last byte keeps changing.
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x11000 ? 1 : 0x3F)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    append(s, cp);
    size_t at = 0;
    ASSERT_EQ(next(s, at), cp);
    ASSERT_EQ(at, s.size());
  }
  // Both ends of the surrogate range and the first value past the last code point.
  for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string s;
    append(s, bad);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

}  // namespace
}  // namespace brivant::lib::utf8
