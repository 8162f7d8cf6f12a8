#include "VeskSessionHost/SessionHostApplication.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using SessionHostApplication::characterCount;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct CountCase {
  const char* name;
  std::string text;
  size_t characters;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CharacterCount : public testing::TestWithParam<CountCase> {};

TEST_P(CharacterCount, CountsUserPerceivedCharacters) {
  EXPECT_EQ(characterCount(GetParam().text), GetParam().characters);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharacterCount,
    testing::Values(CountCase{"empty", "", 0}, CountCase{"ascii_31", std::string(31, 'a'), 31},
                    CountCase{"two_byte", repeat("\xc3\xa9", 32), 32},
                    CountCase{"cjk", repeat("\xe4\xb8\xad", 32), 32},
                    CountCase{"combining_accent", repeat("e\xcc\x81", 32), 32},
                    // Family: man ZWJ woman ZWJ girl, one cluster each.
                    CountCase{"zwj_emoji",
                              repeat("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d"
                                     "\xf0\x9f\x91\xa7",
                                     3),
                              3},
                    // Flags: regional indicators pair up.
                    CountCase{"flags", repeat("\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", 5), 5},
                    CountCase{"invalid_bytes",
                              "a\xff\xfe"
                              "b",
                              4},
                    CountCase{"truncated_sequence", "ab\xe4\xb8", 4},
                    // CR LF is one character; any other control stands alone, and a mark
                    // after a control or a line break starts a character of its own.
                    CountCase{"crlf", repeat("\r\n", 32), 32},
                    CountCase{"accent_after_control", repeat("\x01\xcc\x81", 16), 32},
                    CountCase{"accent_after_lf", repeat("\n\xcc\x81", 16), 32},
                    CountCase{"accent_after_c1_control", repeat("\xc2\x85\xcc\x81", 16), 32},
                    CountCase{"accent_after_line_separator", repeat("\xe2\x80\xa8\xcc\x81", 16),
                              32}));

}  // namespace
}  // namespace vesk
