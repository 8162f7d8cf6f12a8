/*
 * Checks the argument helpers mainly at their edges: the largest numbers that fit 64 bits, ids of
 * 128 and 129 bytes, and values of the wrong JSON type. Number cases are mostly parsed from text,
 * because the parser's choice of signed, unsigned or double storage selects the branch under test.
 */
#include "TerminalCore/context_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

using nlohmann::json;

// A JSON literal and the value expected from it, with nullopt for a refusal. Keeping the literal
// as text preserves the difference between 7 and 7.0.
struct NumberCase {
  const char* name;
  const char* text;  // JSON text of the value
  std::optional<uint64_t> expected;
};

class WholeUnsigned64 : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeUnsigned64, AcceptsOnlyWholeNumbersThatFit) {
  EXPECT_EQ(wholeUnsigned64(json::parse(GetParam().text)), GetParam().expected);
}

// The literal 18446744073709551615 is stored as an unsigned integer. One more no longer fits, so
// the parser falls back to a double equal to 2^64, which is refused. Doubles just below 2^64 are
// 2048 apart, hence the largest accepted one ends in 549568.
INSTANTIATE_TEST_SUITE_P(
    Values, WholeUnsigned64,
    testing::Values(
        NumberCase{"Zero", "0", 0}, NumberCase{"Seven", "7", 7},
        NumberCase{"SevenPointZero", "7.0", 7}, NumberCase{"NegativeZero", "-0.0", 0},
        NumberCase{"Exponent", "3e2", 300},
        NumberCase{"Largest", "18446744073709551615", UINT64_MAX},
        // The largest double below 2^64.
        NumberCase{"LargestWholeDouble", "18446744073709549568.0", 18446744073709549568u},
        NumberCase{"TwoTo64", "18446744073709551616", std::nullopt},
        NumberCase{"TwoTo64AsDouble", "1.8446744073709551616e19", std::nullopt},
        NumberCase{"OneE20", "1e20", std::nullopt}, NumberCase{"MinusOne", "-1", std::nullopt},
        NumberCase{"Fraction", "2.5", std::nullopt}, NumberCase{"True", "true", std::nullopt},
        NumberCase{"NumericString", "\"7\"", std::nullopt},
        NumberCase{"Null", "null", std::nullopt}, NumberCase{"Array", "[7]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WholeUnsigned64, RefusesNonFiniteDoubles) {
  // JSON text has no literal for infinity or NaN, so these values are built directly.
  EXPECT_EQ(wholeUnsigned64(json(std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(wholeUnsigned64(json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  // A non-negative number held as a signed integer (built in code, not parsed).
  EXPECT_EQ(wholeUnsigned64(json(int64_t{12})), 12u);
}

TEST(CursorArgument, DefaultsToZeroForAnythingButAFittingWholeNumber) {
  const json arguments = {{"a", 5}, {"b", "5"}, {"c", -3}, {"d", 1e20}, {"e", 2.5}, {"f", 9.0}};
  EXPECT_EQ(cursorArgument(arguments, "a"), 5u);
  EXPECT_EQ(cursorArgument(arguments, "missing"), 0u);
  // A string, a negative number, one too large and a fraction all give 0, just as a missing key
  // does.
  for (const char* key : {"b", "c", "d", "e"}) EXPECT_EQ(cursorArgument(arguments, key), 0u) << key;
  EXPECT_EQ(cursorArgument(arguments, "f"), 9u);
}

TEST(BoundedRequestID, HoldsOneTo128Bytes) {
  EXPECT_EQ(boundedRequestID({{"request_id", "a"}}), "a");
  EXPECT_EQ(boundedRequestID({{"request_id", std::string(128, 'x')}}), std::string(128, 'x'));
  // 43 three-byte characters are 129 bytes.
  std::string wide;
  for (int i = 0; i < 43; i++) wide += "\u20AC";
  EXPECT_EQ(boundedRequestID({{"request_id", wide}}), std::nullopt);
  // Dropping the first three bytes removes one whole character and leaves 42 * 3 = 126 bytes,
  // within the limit.
  EXPECT_EQ(boundedRequestID({{"request_id", wide.substr(3)}}), wide.substr(3));
  EXPECT_EQ(boundedRequestID({{"request_id", std::string(129, 'x')}}), std::nullopt);
  EXPECT_EQ(boundedRequestID({{"request_id", ""}}), std::nullopt);
  EXPECT_EQ(boundedRequestID({{"request_id", 12}}), std::nullopt);
  EXPECT_EQ(boundedRequestID(json::object()), std::nullopt);
}

TEST(RequestFingerprint, SortsKeysAtEveryLevelAndKeepsEveryKey) {
  // Both texts hold the same data with keys in a different order at each level, including the
  // object inside the array.
  const json a = json::parse(R"({"method":"m","arguments":{"z":1,"a":[{"y":2,"b":3}]},"x":0})");
  const json b = json::parse(R"({"x":0,"arguments":{"a":[{"b":3,"y":2}],"z":1},"method":"m"})");
  EXPECT_EQ(requestFingerprint(a), requestFingerprint(b));
  EXPECT_EQ(requestFingerprint(a),
            R"({"arguments":{"a":[{"b":3,"y":2}],"z":1},"method":"m","x":0})");
  // Only the value of the top-level x differs from the first text.
  const json extra = json::parse(R"({"method":"m","arguments":{"z":1,"a":[{"y":2,"b":3}]},"x":1})");
  EXPECT_NE(requestFingerprint(a), requestFingerprint(extra));
}

TEST(RequestFingerprint, RefusesTextThatIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8, and dump throws on such text by default.
  EXPECT_THROW(requestFingerprint({{"method", "\xFF"}}), json::type_error);
}

TEST(SequenceIsAfter, ComparesEveryKindOfNumber) {
  EXPECT_TRUE(sequenceIsAfter(json(5u), 4));
  // An equal sequence is not after: the comparison is strict.
  EXPECT_FALSE(sequenceIsAfter(json(5u), 5));
  EXPECT_FALSE(sequenceIsAfter(json(int64_t{-1}), 0));
  EXPECT_TRUE(sequenceIsAfter(json(int64_t{3}), 2));
  EXPECT_TRUE(sequenceIsAfter(json(5.5), 5));
  EXPECT_FALSE(sequenceIsAfter(json(5.0), 5));
  EXPECT_FALSE(sequenceIsAfter(json(4.9), 5));
  // 1e20 lies above 2^64, about 1.8e19, so it is greater even than the largest cursor.
  EXPECT_TRUE(sequenceIsAfter(json(1e20), UINT64_MAX));
  EXPECT_FALSE(sequenceIsAfter(json(-0.5), 0));
  EXPECT_FALSE(sequenceIsAfter(json("9"), 0));
  EXPECT_FALSE(sequenceIsAfter(json(nullptr), 0));
}

}  // namespace
}  // namespace vesk
