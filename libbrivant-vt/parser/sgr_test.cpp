/*
 * Checks the SGR parser in three ways: a table of written sequences, random parameter lists, and a
 * comparison with singleColor. Table cases are first run through the real VT parser, so the
 * parameters and colon mask reach the SGR parser as a CSI sequence delivers them. The random tests
 * skip that step and build list and mask directly, which also reaches combinations that are
 * awkward to write as text. Attributes are compared as text, so a failure prints readable lists.
 */
#include "parser/sgr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser/RecordingHandler_test_util.h"

namespace brivant::terminal::sgr {
namespace {

using stream::testing::describe;

// Every attribute the parser yields, as text.
std::vector<std::string> parseAll(std::span<const uint16_t> params, uint32_t sep) {
  Parser p(params, sep);
  std::vector<std::string> out;
  while (auto a = p.next()) {
    out.push_back(describe(*a));
    if (out.size() > 100) break;  // never reached: each call consumes a parameter
  }
  return out;
}

struct Collected {
  std::vector<uint16_t> params;
  // Bit k is set when a colon follows parameter k: "4:3" gives 1, while "4;3" gives 0.
  uint32_t sep = 0;
};

// The parameters and colon mask the VT parser collects for CSI <text> m.
Collected collect(const std::string& text) {
  struct Sink : stream::EventRouter<stream::testing::RecordingHandler> {
    Collected* out;
    // Hides the router's own csiDispatch, so the sequence is copied out here instead of being
    // turned into actions. The copy in Collected outlives the local VT parser.
    void csiDispatch(const CsiSequence& s) {
      out->params.assign(s.params.begin(), s.params.end());
      out->sep = s.params_sep;
    }
  };
  stream::testing::RecordingHandler h;
  Collected c;
  Sink sink{{h}, &c};
  terminal::Parser parser;
  stream::testing::CollectingOsc osc;
  for (char ch : "\x1b[" + text + "m") parser.next(static_cast<uint8_t>(ch), osc, sink);
  return c;
}

struct SgrCase {
  std::string params;  // as written between CSI and m
  std::vector<std::string> attrs;
};

class SgrParse : public ::testing::TestWithParam<SgrCase> {};

TEST_P(SgrParse, YieldsTheAttributes) {
  const auto c = collect(GetParam().params);
  EXPECT_EQ(parseAll(c.params, c.sep), GetParam().attrs) << "CSI " << GetParam().params << " m";
}

// An incomplete or unrecognised form reports everything left, then parsing resumes one parameter
// later if semicolons joined it: "38;2;10;20" gives unknown, then 2 as faint, then 10 and 20 as
// unknown. A colon-joined group is consumed whole, so "1:2;3" resumes at 3. Colour values keep
// their low byte: 300 becomes 300 - 256 = 44.
INSTANTIATE_TEST_SUITE_P(
    PartExamples, SgrParse,
    ::testing::Values(
        SgrCase{"", {"unset"}}, SgrCase{"0", {"unset"}}, SgrCase{";", {"unset"}},
        SgrCase{"0;0", {"unset", "unset"}}, SgrCase{"1;31", {"bold", "fg_8 1"}},
        SgrCase{"4:3", {"underline 3"}}, SgrCase{"4:9", {"underline 1"}},
        SgrCase{"4:0", {"underline 0"}}, SgrCase{"4", {"underline 1"}},
        SgrCase{"21", {"underline 2"}}, SgrCase{"24", {"underline 0"}},
        SgrCase{"4:3:1", {"unknown 4,3,1"}}, SgrCase{"4:", {"unknown 4"}},
        SgrCase{"38;5;196", {"fg_256 196"}}, SgrCase{"48:5:300", {"bg_256 44"}},
        SgrCase{"58;5;7", {"underline_color_256 7"}},
        SgrCase{"38;2;10;20;30", {"direct_color_fg 10,20,30"}},
        SgrCase{"38:2:10:20:30", {"direct_color_fg 10,20,30"}},
        SgrCase{"38:2::10:20:30", {"direct_color_fg 10,20,30"}},
        SgrCase{"38:2::255:0:0", {"direct_color_fg 255,0,0"}},
        SgrCase{"48;2;256;300;1", {"direct_color_bg 0,44,1"}},
        SgrCase{"58:2:1:2:3", {"underline_color 1,2,3"}}, SgrCase{"59", {"reset_underline_color"}},
        SgrCase{"38;2;10;20", {"unknown 38,2,10,20", "faint", "unknown 10,20", "unknown 20"}},
        SgrCase{"38;5", {"unknown 38,5", "blink"}}, SgrCase{"38", {"unknown 38"}},
        SgrCase{"38;9;1", {"unknown 38,9,1", "strikethrough", "bold"}},
        SgrCase{"38:2:1:2:3:4:5", {"unknown 38,2,1,2,3,4,5"}}, SgrCase{"1:2", {"unknown 1,2"}},
        SgrCase{"1:2;3", {"unknown 1,2", "italic"}},
        SgrCase{"38:2;10;20;30",
                {"unknown 38,2,10,20,30", "unknown 10,20,30", "unknown 20,30", "fg_8 0"}},
        SgrCase{"38;2:10:20:30", {"direct_color_fg 10,20,30"}},
        SgrCase{"97;107", {"bright_fg_8 15", "bright_bg_8 15"}},
        SgrCase{"90;100;37;47", {"bright_fg_8 8", "bright_bg_8 8", "fg_8 7", "bg_8 7"}},
        SgrCase{"2;3;5;6;7;8;9;22;23;25;27;28;29;39;49;53;55",
                {"faint", "italic", "blink", "blink", "inverse", "invisible", "strikethrough",
                 "reset_bold", "reset_italic", "reset_blink", "reset_inverse", "reset_invisible",
                 "reset_strikethrough", "reset_fg", "reset_bg", "overline", "reset_overline"}},
        SgrCase{"10;26;60;108;1",
                {"unknown 10,26,60,108,1", "unknown 26,60,108,1", "unknown 60,108,1",
                 "unknown 108,1", "bold"}}));

// Whatever the parameters, the parser stays inside them and ends after at most one attribute
// per parameter (plus the `unset` of an empty list).
TEST(SgrParse, NeverReadsPastTheParameters) {
  // The fixed seed makes each run draw the same lists, so a failure can be repeated.
  std::mt19937 rng(7);
  const uint16_t values[] = {0, 1, 2, 3, 4, 5, 9, 38, 48, 58, 300, 65535};
  for (int iter = 0; iter < 20000; iter++) {
    std::vector<uint16_t> params(rng() % 25);
    for (auto& p : params) p = values[rng() % std::size(values)];
    // Bits 0 to 22 cover the gaps of the longest list, 24 parameters. They are drawn without
    // regard to the actual length, so short lists also get colon bits past their end.
    uint32_t sep = static_cast<uint32_t>(rng()) & 0x7FFFFF;
    Parser parser(params, sep);
    size_t yielded = 0;
    while (auto a = parser.next()) {
      yielded++;
      // Also ends the test if the parser stops making progress, as the loop has no other limit.
      ASSERT_LE(yielded, params.size() + 1);
      if (a->tag == AttributeTag::unknown) {
        // The partial list has to be a view into params itself, so its two ends are compared as
        // pointers.
        ASSERT_GE(a->unknown.partial.data(), params.data());
        ASSERT_LE(a->unknown.partial.data() + a->unknown.partial.size(),
                  params.data() + params.size());
        ASSERT_FALSE(a->unknown.partial.empty());
      }
    }
    // Once exhausted, the parser must stay exhausted.
    ASSERT_FALSE(parser.next().has_value());
  }
}

// singleColor against the parser: where it answers, the parser yields that one attribute and
// then nothing; where it does not, the parser does not yield a lone colour from a 38/48 list
// without colons of the length that form takes.
TEST(SgrParse, SingleColorMatchesTheParser) {
  std::mt19937 rng(11);
  const uint16_t values[] = {0, 1, 2, 5, 38, 48, 58, 255, 256, 300, 65535};
  for (int iter = 0; iter < 40000; iter++) {
    std::vector<uint16_t> params(1 + rng() % 7);
    for (auto& p : params) p = values[rng() % std::size(values)];
    // Independent draws would start with 38 or 48 and then 2 or 5 in only about 3% of lists (4 of
    // 121 pairs), so half the longer ones are forced to.
    if (rng() % 2 == 0 && params.size() >= 2) {
      params[0] = rng() % 2 == 0 ? 38 : 48;
      params[1] = rng() % 2 == 0 ? 2 : 5;
    }
    const uint32_t sep = rng() % 4 == 0 ? uint32_t{1} << (rng() % params.size()) : 0;
    const auto colour = singleColor(params, sep);
    const std::vector<std::string> all = parseAll(params, sep);
    if (colour) {
      ASSERT_EQ(all, std::vector<std::string>{describe(*colour)});
    } else if (sep == 0 && params.size() >= 2 && (params[0] == 38 || params[0] == 48)) {
      // Refusing {38, 5} is fine, but refusing {38, 5, 300} fails, since 3 is the full length
      // there. The 0 for other forms never equals a size, so those pass.
      ASSERT_NE(params.size(), params[1] == 2 ? 5u : params[1] == 5 ? 3u : 0u);
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::sgr
