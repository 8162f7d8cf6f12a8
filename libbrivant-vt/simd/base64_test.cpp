/*
 * Checks the decoder against a separate plain encoder and against tables of hand-picked texts. The
 * round trip feeds random bytes through the lenient, in-place and strict forms, while the tables
 * cover misplaced padding, characters outside the alphabet and lengths that cannot be decoded.
 * Decoder errors are turned into text so that one table can hold both results and failures.
 */
#include "simd/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/LogCapture_test_util.h"

namespace brivant::simd::base64 {
namespace {

// A plain encoder to check the decoder against.
std::string encode(const std::vector<uint8_t>& in, bool pad) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    // Takes the four 6-bit values from the top down, at shifts 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  const size_t rem = in.size() - i;
  if (rem > 0) {
    uint32_t v = in[i] << 16;
    if (rem == 2) v |= in[i + 1] << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    if (rem == 2) out += kAlpha[(v >> 6) & 63];
    // One leftover byte gets two "=", two leftover bytes get one.
    if (pad) out.append(3 - rem, '=');
  }
  return out;
}

std::string decodeToString(std::string_view text) {
  // Decoded bytes are never more than the characters, so the text's size is always room enough.
  std::vector<uint8_t> out(text.size());
  auto n = decode(out, text);
  // The angle brackets keep an error name apart from decoded text in the expected values.
  if (!n) return "<" + std::string(errorName(n.error())) + ">";
  return std::string(out.begin(), out.begin() + *n);
}

TEST(Base64, RoundTripsEveryLengthPaddedAndUnpadded) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Lengths up to 79 bytes make texts of up to 108 characters, which reach the 16-character loop,
  // the 4-character loop and tails of two and three.
  for (size_t len = 0; len < 80; len++) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    for (bool pad : {false, true}) {
      const std::string text = encode(data, pad);
      ASSERT_EQ(decodedLength(text).value(), len);
      // Exactly the decoded length, the smallest buffer that decode's assertion accepts.
      std::vector<uint8_t> out(len);
      ASSERT_EQ(decode(out, text).value(), len);
      EXPECT_EQ(out, data) << text;
      // In place: the text buffer is the destination.
      std::string copy = text;
      auto n = decode(std::span(reinterpret_cast<uint8_t*>(copy.data()), copy.size()), copy);
      ASSERT_EQ(n.value(), len);
      EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + len), data);
      // Unpadded text passes the strict form only with the flag set; padded text is tried with it
      // off.
      auto strict = decodeStrict(out, text, /*allow_unpadded=*/!pad);
      ASSERT_TRUE(strict.has_value()) << text;
      EXPECT_EQ(std::vector<uint8_t>(strict->begin(), strict->end()), data);
    }
  }
}

TEST(Base64, DecodeCases) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"aGk===", "hi"},  // every trailing "=" is ignored
      {"aGVsbG8gd29ybGQ", "hello world"},
      {"aG=k", "<Base64Invalid>"},
      {"aGk*", "<Base64Invalid>"},
      {"YWJjZGVmZ2hpamtsbW5v*A", "<Base64Invalid>"},
      {"YWJjZGVmZ2hp-mtsbW5v", "<Base64Invalid>"},
  };
  // The two longer failing texts put the bad character in different places: "-" at index 12 falls
  // in the 16-character loop, "*" at index 20 in the two-character tail.
  for (const auto& c : cases) EXPECT_EQ(decodeToString(c.text), c.want) << c.text;
}

TEST(Base64, UndecodableLengthLogsAndGivesNothing) {
  // Must be in place before the calls whose log lines are counted.
  lib::LogCapture logs;
  EXPECT_EQ(decodedLength("abcde").error(), Error::InvalidPadding);
  EXPECT_EQ(decodeToString("abcde"), "");
  // One line from two calls: decodedLength reports its error silently, and only decode logs it.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].scope, "simd_base64");
  EXPECT_EQ(logs.lines()[0].message, "failed to calculate base64 size for payload: InvalidPadding");
}

TEST(Base64, StrictCases) {
  struct Case {
    std::string_view text;
    bool allow_unpadded;
    bool ok;
  } cases[] = {
      {"aGk", true, true},    {"aGk", false, false},     {"aGk=", false, true},
      {"aGk=", true, true},   {"aG=k", true, false},     {"a", true, false},
      {"a===", false, false}, {"aGVsbG8=", false, true}, {"aGVsbG8==", false, false},
      {"", false, true},      {"====", false, false},    {"aGk*", true, false},
  };
  for (const auto& c : cases) {
    // Larger than any result in the table, so a refusal comes from the text and not from lack of
    // room.
    std::vector<uint8_t> out(16);
    EXPECT_EQ(decodeStrict(out, c.text, c.allow_unpadded).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace brivant::simd::base64
