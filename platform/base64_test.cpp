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

// The vectorised encoder against the plain one: every length up to a few steps, each start
// offset within a step, random and extreme bytes, and a large buffer.
TEST(Base64EncodeAvx2, GivesThePlainEncodersCharacters) {
  if (!base64HasAvx2()) GTEST_SKIP() << "no AVX2 here";
  std::vector<uint8_t> pool(70000);
  uint32_t seed = 12345;
  for (auto& b : pool) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  std::fill(pool.begin() + 1000, pool.begin() + 1100, 0xff);
  std::fill(pool.begin() + 1100, pool.begin() + 1200, 0x00);
  const auto check = [&](size_t offset, size_t size) {
    const std::span<const uint8_t> bytes(pool.data() + offset, size);
    std::string plain(base64EncodedSize(size) + 1, '#'), fast(base64EncodedSize(size) + 1, '#');
    base64EncodeIntoScalar(bytes, plain.data());
    base64EncodeIntoAvx2(bytes, fast.data());
    ASSERT_EQ(fast, plain) << "offset " << offset << " size " << size;
  };
  for (size_t offset = 0; offset < 24; ++offset) {
    for (size_t size = 0; size <= 200; ++size) check(offset, size);
  }
  for (size_t offset : {990, 1090, 1190}) check(offset, 120);
  check(0, pool.size());
  check(7, 65536);
}

// Every 6-bit index in every position of a step: the vectorised encoder's range offsets.
TEST(Base64EncodeAvx2, MapsEveryIndexInEveryPosition) {
  if (!base64HasAvx2()) GTEST_SKIP() << "no AVX2 here";
  for (int value = 0; value < 64; ++value) {
    for (int position = 0; position < 40; ++position) {
      // 30 groups of three bytes whose bits give index `value` at every place of one group.
      std::vector<uint8_t> bytes(90, 0x5a);
      const int group = position / 4 * 3;
      const uint32_t v = static_cast<uint32_t>(value) * 0x041041;  // the index four times
      bytes[group] = static_cast<uint8_t>(v >> 16);
      bytes[group + 1] = static_cast<uint8_t>(v >> 8);
      bytes[group + 2] = static_cast<uint8_t>(v);
      std::string plain(base64EncodedSize(bytes.size()), '#'), fast = plain;
      base64EncodeIntoScalar(bytes, plain.data());
      base64EncodeIntoAvx2(bytes, fast.data());
      ASSERT_EQ(fast, plain) << "index " << value << " at " << position;
    }
  }
}

// The vectorised decoder against the plain one: valid text of every length with and without
// padding, and every byte value at every place of a step (the alphabet's ranges and their
// neighbours, "=" and bytes of 128 and above), before, in and after the vectorised part.
TEST(Base64DecodeAvx2, GivesThePlainDecodersResults) {
  if (!base64HasAvx2()) GTEST_SKIP() << "no AVX2 here";
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 400; ++n) {
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(base64DecodeAvx2(text), base64DecodeScalar(text)) << n;
    ASSERT_EQ(base64DecodeAvx2(text), bytes) << n;
    bytes.push_back(static_cast<uint8_t>(n * 97 + 11));
  }
  std::vector<uint8_t> source(300);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::string valid = base64Encode(source);  // 400 characters
  for (size_t at : {0, 1, 7, 31, 32, 33, 63, 200, 383, 384, 390, 399}) {
    for (int value = 0; value < 256; ++value) {
      std::string text = valid;
      text[at] = static_cast<char>(value);
      ASSERT_EQ(base64DecodeAvx2(text), base64DecodeScalar(text))
          << "byte " << value << " at " << at;
    }
  }
  EXPECT_EQ(base64DecodeAvx2(valid, 299), std::nullopt);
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
