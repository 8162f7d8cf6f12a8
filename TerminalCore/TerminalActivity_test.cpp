/*
 * Checks the JSON form of an activity record from both sides. Encoding is compared with literal
 * text and then sent back through each decoding path, while a table of hand-written inputs marks
 * where decoding must accept or refuse. The records and inputs sit at the edges: absent against
 * empty or zero, and the ends of the integer ranges.
 */
#include "TerminalCore/TerminalActivity.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using State = TerminalActivity::State;

TEST(TerminalActivity, DefaultEncodesToThreeKeys) {
  TerminalActivity a;
  EXPECT_EQ(a.encode(), R"({"state":"unknown","revision":0,"promptGeneration":0})");
  // Parsing the text gives a plain json object, which does not keep the text's key order, so this
  // compares content only.
  EXPECT_EQ(a.toJSON(), nlohmann::json::parse(a.encode()));
}

TEST(TerminalActivity, StateNamesAreExact) {
  for (auto s : {State::unknown, State::prompt, State::running, State::completed})
    EXPECT_EQ(TerminalActivity::stateFromName(TerminalActivity::stateName(s)), s);
  // The round trip above would pass even if two names were swapped in the table, since it maps an
  // index to a name and back; this line ties one name to its state.
  EXPECT_EQ(TerminalActivity::stateName(State::completed), "completed");
  EXPECT_EQ(TerminalActivity::stateFromName("Prompt"), std::nullopt);
  EXPECT_EQ(TerminalActivity::stateFromName(""), std::nullopt);
}

TEST(TerminalActivity, EveryRecordSurvivesARoundTrip) {
  // Chosen for edge values: nothing set, an exit code of 0, empty strings, characters that JSON
  // must escape, the lowest int32_t and the highest uint64_t.
  const TerminalActivity records[] = {
      {},
      {State::completed, std::nullopt, std::nullopt, std::nullopt, 0, 1, 2},
      {State::running, "/home/u", "vim", "", std::nullopt, 7, 3},
      {State::prompt, "", "t\"itle\n", "ls -l", -2147483648, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& a : records) {
    auto decoded = TerminalActivity::decode(a.encode());
    // Has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(decoded.has_value()) << a.encode();
    EXPECT_EQ(*decoded, a) << a.encode();
    EXPECT_EQ(TerminalActivity::fromJSON(a.toJSON()), a);
    // Goes through the to_json and from_json hooks rather than the member functions.
    EXPECT_EQ(nlohmann::json(a).get<TerminalActivity>(), a);
  }
  // Present but empty and zero are written; absent is left out.
  EXPECT_EQ(records[1].toJSON().count("exitCode"), 1u);
  EXPECT_EQ(records[0].toJSON().count("exitCode"), 0u);
  EXPECT_EQ(records[2].toJSON()["lastCommand"], "");
  EXPECT_EQ(records[2].toJSON().count("exitCode"), 0u);
}

TEST(TerminalActivity, InvalidUtf8InAStringDoesNotFailTheEncoding) {
  TerminalActivity a;
  // The byte 0xFF never occurs in valid UTF-8.
  a.reportedTitle = std::string("a\xff", 2);
  auto decoded = TerminalActivity::decode(a.encode());
  ASSERT_TRUE(decoded.has_value());
  // The one bad byte comes back as the three bytes of U+FFFD, so such a title does not survive a
  // round trip unchanged.
  EXPECT_EQ(decoded->reportedTitle, "a\xEF\xBF\xBD");
}

struct DecodeCase {
  const char* json;
  bool ok;
};

class TerminalActivityDecode : public testing::TestWithParam<DecodeCase> {};

// A refused input must fail in both ways: decode() returns no value and the from_json hook throws.
// Text that does not parse, such as "{", reaches the hook as a discarded value, which is refused
// for not being an object.
TEST_P(TerminalActivityDecode, IsStrict) {
  auto decoded = TerminalActivity::decode(GetParam().json);
  EXPECT_EQ(decoded.has_value(), GetParam().ok) << GetParam().json;
  if (!GetParam().ok) {
    EXPECT_THROW(nlohmann::json::parse(GetParam().json, nullptr, false).get<TerminalActivity>(),
                 std::exception);
  }
}

// The accepted inputs show that key order is free, extra keys are ignored and null stands for an
// absent optional field. Among the refused numbers, 2147483648 and -2147483649 lie one past either
// end of int32_t, and 18446744073709551616 one past uint64_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalActivityDecode,
    testing::Values(
        DecodeCase{R"({"state":"prompt","revision":1,"promptGeneration":2})", true},
        DecodeCase{R"({"promptGeneration":2,"extra":[1],"revision":1,"state":"running"})", true},
        DecodeCase{R"({"state":"prompt","revision":1,"promptGeneration":2,"exitCode":null,)"
                   R"("lastCommand":null,"reportedTitle":null,"reportedDirectory":null})",
                   true},
        DecodeCase{R"({"state":"prompt","revision":0,"promptGeneration":0,"exitCode":2147483647})",
                   true},
        DecodeCase{R"({"state":"Prompt","revision":1,"promptGeneration":2})", false},
        DecodeCase{R"({"state":"idle","revision":1,"promptGeneration":2})", false},
        DecodeCase{R"({"state":1,"revision":1,"promptGeneration":2})", false},
        DecodeCase{R"({"revision":1,"promptGeneration":2})", false},
        DecodeCase{R"({"state":"prompt","promptGeneration":2})", false},
        DecodeCase{R"({"state":"prompt","revision":null,"promptGeneration":2})", false},
        DecodeCase{R"({"state":"prompt","revision":-1,"promptGeneration":2})", false},
        DecodeCase{R"({"state":"prompt","revision":1.5,"promptGeneration":2})", false},
        DecodeCase{R"({"state":"prompt","revision":18446744073709551616,"promptGeneration":2})",
                   false},
        DecodeCase{R"({"state":"prompt","revision":1,"promptGeneration":"2"})", false},
        DecodeCase{R"({"state":"prompt","revision":0,"promptGeneration":0,"exitCode":2147483648})",
                   false},
        DecodeCase{R"({"state":"prompt","revision":0,"promptGeneration":0,"exitCode":-2147483649})",
                   false},
        DecodeCase{R"({"state":"prompt","revision":0,"promptGeneration":0,"exitCode":true})",
                   false},
        DecodeCase{R"({"state":"prompt","revision":0,"promptGeneration":0,"lastCommand":5})",
                   false},
        DecodeCase{R"(["state","prompt"])", false}, DecodeCase{"", false}, DecodeCase{"{", false}));

}  // namespace
}  // namespace vesk
