#include "lib/Utf8Decoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivant::terminal::stream {
namespace {

std::vector<uint32_t> decodeAll(std::initializer_list<uint8_t> bytes) {
  Utf8Decoder d;
  std::vector<uint32_t> out;
  for (uint8_t b : bytes) {
    auto s = d.feed(b);
    if (s.count >= 1) out.push_back(s.first);
    if (s.count == 2) out.push_back(s.second);
  }
  return out;
}

TEST(Utf8Decoder, DecodesEveryLength) {
  EXPECT_EQ(decodeAll({'A'}), std::vector<uint32_t>{'A'});
  EXPECT_EQ(decodeAll({0xC3, 0xA9}), std::vector<uint32_t>{0xE9});
  EXPECT_EQ(decodeAll({0xE2, 0x82, 0xAC}), std::vector<uint32_t>{0x20AC});
  EXPECT_EQ(decodeAll({0xF4, 0x8F, 0xBF, 0xBF}), std::vector<uint32_t>{0x10FFFF});
}

TEST(Utf8Decoder, ByteInvalidAtStartIsConsumedWithOneReplacement) {
  // Each of these is rejected from the accept state; every one must make progress.
  for (int b : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF}) {
    Utf8Decoder d;
    auto s = d.feed(static_cast<uint8_t>(b));
    EXPECT_EQ(s.count, 1) << b;
    EXPECT_EQ(s.first, 0xFFFDu) << b;
    EXPECT_FALSE(d.pending()) << b;
  }
  // A broken sequence then a byte that is itself invalid: two replacements, both consumed.
  EXPECT_EQ(decodeAll({0xE0, 0x80}), (std::vector<uint32_t>{0xFFFD, 0xFFFD}));
  EXPECT_EQ(decodeAll({0xED, 0xA0, 0x80}), (std::vector<uint32_t>{0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(Utf8Decoder, BrokenSequenceThenValidByteKeepsTheByte) {
  EXPECT_EQ(decodeAll({0xE2, 0x82, 'x'}), (std::vector<uint32_t>{0xFFFD, 'x'}));
  // A new lead byte starts a new pending sequence.
  EXPECT_EQ(decodeAll({0xE2, 0xC3, 0xA9}), (std::vector<uint32_t>{0xFFFD, 0xE9}));
}

}  // namespace
}  // namespace brivant::terminal::stream
