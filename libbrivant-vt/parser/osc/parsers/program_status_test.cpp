/*
 * Checks decodeText against a table of values with either the expected text or the expected error,
 * and lastValue against short payloads that cover repeated, unusable, padded and missing values.
 */
#include "parser/osc/parsers/program_status.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace brivant::terminal::osc::parsers::program_status {
namespace {

struct DecodeCase {
  std::string value;
  std::optional<std::string> text;  // none: the error below
  Error error = Error::InvalidText;
};

// Builds long inputs out of whole four-character groups, so the decoded size is easy to count:
// each "QUFB" is "AAA".
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

class DecodeText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeText, DecodesOrRefuses) {
  const DecodeCase& c = GetParam();
  // Must stay alive until the comparisons are done, because a successful result points into it.
  std::array<uint8_t, kDecodedMax> out;
  auto r = decodeText(c.value, out);
  if (c.text) {
    // ASSERT rather than EXPECT: the lines that follow read the value or the error, which exists
    // only in the matching outcome.
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(std::string(*r), *c.text);
  } else {
    ASSERT_FALSE(r) << std::string(*r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The long cases sit around the 2048-byte limit: 2732 unpadded characters make 2049 bytes, 683
// groups plus "QQ==" make 2050, and 682 groups plus "QUE" make exactly 2048, with or without '='.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeText,
    ::testing::Values(DecodeCase{"", ""}, DecodeCase{"aGk=", "hi"}, DecodeCase{"aGk", "hi"},
                      DecodeCase{"aGVsbG8=", "hello"}, DecodeCase{"aGVsbG8", "hello"},
                      DecodeCase{"aA==", "h"}, DecodeCase{"aA", "h"}, DecodeCase{"aGVs", "hel"},
                      DecodeCase{"w6k=", "\xc3\xa9"},
                      DecodeCase{"a", std::nullopt},      // 4k + 1 characters
                      DecodeCase{"aGk==", std::nullopt},  // padded, not a multiple of 4
                      DecodeCase{"a===", std::nullopt},   // '=' among the data
                      DecodeCase{"a.bc", std::nullopt},   // outside the alphabet
                      DecodeCase{"AA==", std::nullopt},   // decodes to NUL
                      DecodeCase{"wo==", std::nullopt},   // a lone 0xC2
                      DecodeCase{std::string(2732, 'Q'), std::nullopt, Error::TooLong},
                      DecodeCase{repeat("QUFB", 683) + "QQ==", std::nullopt, Error::TooLong},
                      DecodeCase{repeat("QUFB", 682) + "QUE=", std::string(2048, 'A')},
                      DecodeCase{repeat("QUFB", 682) + "QUE", std::string(2048, 'A')}));

TEST(ProgramStatus, LastValueSkipsUnusableValues) {
  EXPECT_EQ(lastValue("title=a:title=b", "title"), "b");
  // '!' makes the later value unusable, so the earlier one stands.
  EXPECT_EQ(lastValue("title=a:title=b!c", "title"), "a");
  EXPECT_EQ(lastValue(" title = x :msg=y", "title"), "x");
  EXPECT_EQ(lastValue("msg=y", "title"), std::nullopt);
  // Without '=' the piece is not a pair, unlike "title=", which has an empty value.
  EXPECT_EQ(lastValue("title", "title"), std::nullopt);
  EXPECT_EQ(lastValue("title=", "title"), "");
}

}  // namespace
}  // namespace brivant::terminal::osc::parsers::program_status
