/*
 * Runs each input through both trimming functions and compares the two results. The cases cover
 * every class of trimmed character, line breaks that stop the narrower function, and bytes that
 * must survive: zero width space, NUL and invalid UTF-8.
 */
#include "TerminalCore/text_trimming.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The texts are std::string so that a case can hold a NUL. The name becomes part of the test's
// name, so it must be unique and use only letters, digits and underscores.
struct TrimCase {
  const char* name;
  std::string input;
  std::string spaces;    // trimWhitespace
  std::string newlines;  // trimWhitespaceAndNewlines
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trimming : public testing::TestWithParam<TrimCase> {};

TEST_P(Trimming, RemovesOnlyItsSetAtBothEnds) {
  EXPECT_EQ(trimWhitespace(GetParam().input), GetParam().spaces);
  EXPECT_EQ(trimWhitespaceAndNewlines(GetParam().input), GetParam().newlines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trimming,
    testing::Values(
        TrimCase{"empty", "", "", ""}, TrimCase{"plain", "a b", "a b", "a b"},
        TrimCase{"blanks_and_tabs", " \t a b\t ", "a b", "a b"},
        TrimCase{"only_blanks", "   ", "", ""},
        TrimCase{"line_breaks_kept_by_spaces", "\na\r\n", "\na\r\n", "a"},
        TrimCase{"vt_ff_nel", "\v\f\u0085a\u0085", "\v\f\u0085a\u0085", "a"},
        TrimCase{"line_and_paragraph_separators", "\u2028a\u2029", "\u2028a\u2029", "a"},
        TrimCase{"space_separators", "\u00A0\u1680\u2000\u200A\u202F\u205F\u3000a\u3000", "a", "a"},
        TrimCase{"mixed_inner_line_break", " \n a", "\n a", "a"},
        TrimCase{"zero_width_space_is_no_space", "\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},
        TrimCase{"nul_is_no_space", std::string("\0a", 2), std::string("\0a", 2),
                 std::string("\0a", 2)},
        TrimCase{"invalid_utf8_kept", "\xA0 a \xC2", "\xA0 a \xC2", "\xA0 a \xC2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
