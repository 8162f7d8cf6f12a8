#include "platform/base64.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

std::string encode(std::string_view s) {
  return base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The test vectors of RFC 4648, section 10.
TEST(Base64Encode, GivesTheStandardVectors) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("\xff\xfe\xfd"), "//79");
}

std::optional<std::string> decode(std::string_view text,
                                  size_t limit = std::numeric_limits<size_t>::max()) {
  const auto bytes = base64Decode(text, limit);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

struct DecodeCase {
  const char* text;
  std::optional<std::string> bytes;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, AcceptsOnlyCleanPaddedText) {
  EXPECT_EQ(decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    testing::Values(DecodeCase{"", ""}, DecodeCase{"Zg==", "f"}, DecodeCase{"Zm8=", "fo"},
                    DecodeCase{"Zm9v", "foo"}, DecodeCase{"Zm9vYmFy", "foobar"},
                    DecodeCase{"//79", "\xff\xfe\xfd"}, DecodeCase{"Zg", std::nullopt},
                    DecodeCase{"Zg=", std::nullopt}, DecodeCase{"Zg===", std::nullopt},
                    DecodeCase{"Z===", std::nullopt}, DecodeCase{"====", std::nullopt},
                    DecodeCase{"Zg=a", std::nullopt}, DecodeCase{"Z=g=", std::nullopt},
                    DecodeCase{"Zm9v Zg==", std::nullopt}, DecodeCase{"Zm9v\nZg==", std::nullopt},
                    DecodeCase{" Zm9v", std::nullopt}, DecodeCase{"Zm-v", std::nullopt},
                    DecodeCase{"Zm_v", std::nullopt}));

TEST(Base64DecodeLimit, RefusesMoreThanTheLimit) {
  EXPECT_EQ(decode("Zm9vYmFy", 6), "foobar");
  EXPECT_EQ(decode("Zm9vYmFy", 5), std::nullopt);
  EXPECT_EQ(decode("Zm9vYg==", 4), "foob");
  EXPECT_EQ(decode("Zm9vYg==", 3), std::nullopt);
}

TEST(Base64RoundTrip, EveryLengthAndByte) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    bytes.push_back(static_cast<uint8_t>(n * 77 + 3));
  }
}

}  // namespace
}  // namespace vesk
