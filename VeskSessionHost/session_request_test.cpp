/*
 * Pins down the edges of request reading: which JSON values count as integers, where sizes default
 * or clamp, and which configurations are accepted. Integers are checked from a table of cases, the
 * rest in plain tests that build a small JSON message and compare the result. The tests share no
 * state.
 */
#include "VeskSessionHost/session_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::session_request {
namespace {

using json = nlohmann::json;

struct IntegerCase {
  const char* name;
  json value;
  std::optional<int64_t> expected;
};

// Lets a failing case print its name instead of a dump of the structure.
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class Integer : public testing::TestWithParam<IntegerCase> {};

TEST_P(Integer, CountsOnlyJsonIntegers) {
  json message = json::object();
  // A discarded value marks the case in which the key is left out altogether, which differs from
  // the "Null" case, where the key is present and holds null.
  if (!GetParam().value.is_discarded()) message["k"] = GetParam().value;
  EXPECT_EQ(integer(message, "k"), GetParam().expected);
}

// 80.0 is refused although it is a whole number, because the JSON type decides and not the value.
// 2^63 is the first unsigned value that does not fit the signed range.
INSTANTIATE_TEST_SUITE_P(
    Cases, Integer,
    testing::Values(IntegerCase{"Absent", json(json::value_t::discarded), std::nullopt},
                    IntegerCase{"Positive", 80, 80}, IntegerCase{"Negative", -3, -3},
                    IntegerCase{"Zero", 0, 0}, IntegerCase{"Float", 80.0, std::nullopt},
                    IntegerCase{"String", "80", std::nullopt},
                    IntegerCase{"Bool", true, std::nullopt},
                    IntegerCase{"Null", nullptr, std::nullopt},
                    IntegerCase{"HugeUnsignedSaturates", uint64_t{1} << 63,
                                std::numeric_limits<int64_t>::max()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionRequestSize, DefaultsAndClamps) {
  EXPECT_EQ(size(json::object()), TerminalSize(100, 30));
  EXPECT_EQ(size({{"columns", 0}, {"rows", 100000}}), TerminalSize(1, 500));
  // A number out of range is clamped, but a string is treated as absent: -5 columns become 1,
  // while "24" rows become the default 30 and not 24.
  EXPECT_EQ(size({{"columns", -5}, {"rows", "24"}}), TerminalSize(1, 30));
  // Shows why saturation matters: a value wrapped to negative would end as 1 column instead of
  // 1000.
  EXPECT_EQ(size({{"columns", uint64_t{1} << 63}, {"rows", 24}}), TerminalSize(1000, 24));
}

TEST(SessionRequestCellSize, DefaultsAndClamps) {
  const auto defaults = cellSize(json::object());
  EXPECT_EQ(defaults.width, 9u);
  EXPECT_EQ(defaults.height, 20u);
  // One value below and one above the 32-bit range; plain narrowing would swap the outcomes,
  // giving the maximum for -1 and 0 for 2^40.
  const auto clamped = cellSize({{"cellWidth", -1}, {"cellHeight", int64_t{1} << 40}});
  EXPECT_EQ(clamped.width, 0u);
  EXPECT_EQ(clamped.height, 4294967295u);
}

TEST(SessionRequestPixels, ProductCappedAt65535WithoutOverflow) {
  EXPECT_EQ(pixelExtent(80, 9), 720);
  EXPECT_EQ(pixelExtent(300, 300), 65535);
  // The largest cell size times the widest terminal, a product that needs more than 32 bits.
  EXPECT_EQ(pixelExtent(1000, 4294967295u), 65535);
  EXPECT_EQ(pixelExtent(500, 0), 0);
}

// An unknown key is dropped without failing the request, and an empty environment value is kept,
// although an empty name would be refused.
TEST(SessionRequestConfiguration, KeepsTheFourKeys) {
  const auto c = configuration({{"configuration",
                                 {{"executable", "/bin/sh"},
                                  {"directory", "/tmp"},
                                  {"arguments", {"-c", "true"}},
                                  {"environment", {{"A", "1"}, {"B", ""}}},
                                  {"ignored", 5}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->executable, "/bin/sh");
  EXPECT_EQ(c->directory, "/tmp");
  EXPECT_EQ(c->arguments, (std::vector<std::string>{"-c", "true"}));
  EXPECT_EQ(c->environment, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
}

TEST(SessionRequestConfiguration, SizeLimitCountsTheCompactText) {
  // {"arguments":["…"],"directory":"/","environment":{},"executable":"/"} around the argument.
  const std::string frame = json({{"arguments", {""}},
                                  {"directory", "/"},
                                  {"environment", json::object()},
                                  {"executable", "/"}})
                                .dump();
  // Each added 'a' lengthens the JSON text by exactly one byte, as it needs no escaping. The frame
  // was measured with an empty argument, so n = limit - frame size gives a text of exactly 1048575
  // bytes, the last one accepted, and one more byte is refused.
  const auto with = [&](size_t n) {
    return json{{"configuration",
                 {{"arguments", {std::string(n, 'a')}},
                  {"directory", "/"},
                  {"environment", json::object()},
                  {"executable", "/"}}}};
  };
  EXPECT_TRUE(configuration(with(maximumConfigurationBytes - frame.size())));
  EXPECT_FALSE(configuration(with(maximumConfigurationBytes - frame.size() + 1)));
}

}  // namespace
}  // namespace vesk::session_request
