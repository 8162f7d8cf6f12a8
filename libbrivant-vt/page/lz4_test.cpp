#include "page/lz4.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <ostream>
#include <random>
#include <vector>

namespace brivant::terminal::compress::lz4 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes liblz4Compress(const Bytes& in) {
  Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                     reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(in.size()), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// liblz4's answer: the bytes decoded into a buffer of `capacity`, or nothing when it rejects.
std::optional<Bytes> liblz4Decompress(const Bytes& block, size_t capacity) {
  Bytes out(capacity + 1);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(capacity));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

struct Input {
  const char* name;
  Bytes (*make)();
};
void PrintTo(const Input& c, std::ostream* os) { *os << c.name; }

Bytes randomBytes(size_t n, uint32_t seed, int alphabet) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

// Something like a page buffer: mostly zero, with runs of repeated cell words and some text.
Bytes pageLike() {
  Bytes b(401408, 0);
  std::mt19937 rng(7);
  for (size_t row = 0; row < 200; row++) {
    const size_t base = 1792 + row * 215 * 8;
    const size_t len = rng() % 215;
    for (size_t c = 0; c < len; c++) {
      b[base + c * 8] = static_cast<uint8_t>(('a' + rng() % 26) << 2);
      b[base + c * 8 + 3] = static_cast<uint8_t>(rng() % 4);
    }
  }
  return b;
}

const Input kInputs[] = {
    {"empty", [] { return Bytes{}; }},
    {"one_byte", [] { return Bytes{42}; }},
    {"short_text", [] { return Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o'}; }},
    {"zeros_4096", [] { return Bytes(4096, 0); }},
    {"zeros_standard_page", [] { return Bytes(401408, 0); }},
    {"random_incompressible", [] { return randomBytes(70000, 1, 256); }},
    {"random_small_alphabet", [] { return randomBytes(100000, 2, 3); }},
    {"long_literal_runs", [] { return randomBytes(300, 3, 256); }},
    {"page_like", pageLike},
};

class Lz4RoundTrip : public testing::TestWithParam<Input> {};

TEST_P(Lz4RoundTrip, DecodesLiblz4BlocksLikeLiblz4) {
  const Bytes original = GetParam().make();
  const Bytes block = liblz4Compress(original);
  Bytes out(original.size(), 0xAA);
  auto r = decompress(block, out);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(*r, original.size());
  EXPECT_EQ(out, original);
  auto theirs = liblz4Decompress(block, original.size());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(*theirs, out);

  // One byte of room too many or too few is refused.
  Bytes longer(original.size() + 1);
  EXPECT_EQ(decompress(block, longer).error(), Error::OutputSizeMismatch);
  if (!original.empty()) {
    Bytes shorter(original.size() - 1);
    EXPECT_EQ(decompress(block, shorter).error(), Error::OutputTooSmall);
  }
  // Every proper prefix of the block is refused.
  for (size_t cut : {size_t{0}, block.size() / 2, block.size() - 1}) {
    if (cut >= block.size() || original.empty()) continue;
    Bytes prefix(block.begin(), block.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(decompress(prefix, out).has_value()) << "cut " << cut;
  }
}

// Our blocks: decoded by liblz4 and by our decoder to the input, never longer than n - 33 when
// given that room, and refused (nothing) when they would not fit.
TEST_P(Lz4RoundTrip, CompressorBlocksDecodeWithBothDecoders) {
  const Bytes original = GetParam().make();
  Bytes block(original.size() + original.size() / 255 + 16);
  const auto n = compress(original, block);
  ASSERT_TRUE(n.has_value());
  block.resize(*n);
  Bytes out(original.size(), 0xAA);
  auto r = decompress(block, out);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(out, original);
  auto theirs = liblz4Decompress(block, original.size());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(*theirs, original);
  if (original.size() >= 33) {
    Bytes tight(original.size() - 33);
    const auto m = compress(original, tight);
    if (m) {
      EXPECT_EQ(*m, *n);
    } else {
      EXPECT_GT(*n, tight.size());
    }
  }
}

TEST(Lz4Compress, ZeroPageGivesTheKnownBlock) {
  const Bytes zeros(4096, 0);
  Bytes block(4096);
  const auto n = compress(zeros, block);
  ASSERT_TRUE(n.has_value());
  Bytes want = {0x1F, 0x00, 0x01, 0x00};
  want.insert(want.end(), 15, 0xFF);
  want.push_back(0xF6);
  want.push_back(0x50);
  want.insert(want.end(), 5, 0x00);
  block.resize(*n);
  EXPECT_EQ(block, want);
}

TEST(Lz4Compress, GivesUpWhenTheBlockDoesNotFit) {
  const Bytes noise = randomBytes(5000, 9, 256);
  Bytes block(noise.size() - 33);
  EXPECT_FALSE(compress(noise, block).has_value());
}

INSTANTIATE_TEST_SUITE_P(Inputs, Lz4RoundTrip, testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

struct Crafted {
  const char* name;
  Bytes block;
  size_t out_len;
  std::optional<Error> error;  // nullopt: accepted
  Bytes expected;              // output when accepted
};
void PrintTo(const Crafted& c, std::ostream* os) { *os << c.name; }

class Lz4Crafted : public testing::TestWithParam<Crafted> {};

TEST_P(Lz4Crafted, Decodes) {
  const Crafted& c = GetParam();
  Bytes out(c.out_len);
  auto r = decompress(c.block, out);
  if (c.error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *c.error);
  } else {
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(out, c.expected);
  }
}

const Crafted kCrafted[] = {
    {"empty_block_empty_output", {}, 0, std::nullopt, {}},
    {"empty_block_wants_output", {}, 1, Error::OutputSizeMismatch, {}},
    {"literals_only", {0x30, 'a', 'b', 'c'}, 3, std::nullopt, {'a', 'b', 'c'}},
    // A block may end right after a match.
    {"ends_after_match", {0x10, 'a', 0x01, 0x00}, 5, std::nullopt, {'a', 'a', 'a', 'a', 'a'}},
    {"overlapping_pattern",
     {0x22, 'a', 'b', 0x02, 0x00},
     8,
     std::nullopt,
     {'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}},
    {"match_then_literals",
     {0x10, 'x', 0x01, 0x00, 0x10, 'y'},
     6,
     std::nullopt,
     {'x', 'x', 'x', 'x', 'x', 'y'}},
    {"literal_extension_255_run",
     [] {
       Bytes b{0xF0, 255, 0};
       b.insert(b.end(), 270, 'q');
       return b;
     }(),
     270, std::nullopt, Bytes(270, 'q')},
    {"match_extension", {0x1F, 'z', 0x01, 0x00, 0x01}, 1 + 20, std::nullopt, Bytes(21, 'z')},
    {"literal_extension_truncated", {0xF0, 255}, 300, Error::TruncatedInput, {}},
    {"literals_truncated", {0x50, 'a', 'b'}, 5, Error::TruncatedInput, {}},
    {"literals_too_long", {0x30, 'a', 'b', 'c'}, 2, Error::OutputTooSmall, {}},
    {"offset_truncated", {0x10, 'a', 0x01}, 5, Error::TruncatedInput, {}},
    {"offset_zero", {0x10, 'a', 0x00, 0x00}, 5, Error::InvalidOffset, {}},
    {"offset_before_start", {0x10, 'a', 0x02, 0x00}, 5, Error::InvalidOffset, {}},
    {"offset_at_start_no_literals", {0x00, 0x01, 0x00}, 4, Error::InvalidOffset, {}},
    {"match_extension_truncated", {0x1F, 'a', 0x01, 0x00}, 30, Error::TruncatedInput, {}},
    {"match_too_long", {0x10, 'a', 0x01, 0x00}, 4, Error::OutputTooSmall, {}},
    {"output_left_over", {0x10, 'a', 0x01, 0x00}, 6, Error::OutputSizeMismatch, {}},
};

INSTANTIATE_TEST_SUITE_P(Blocks, Lz4Crafted, testing::ValuesIn(kCrafted),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the block, read as a sequence stream up to where it ends or breaks, holds a match
// offset of 0. The block format calls that a corrupt block; liblz4 1.9 decodes it anyway.
bool hasZeroOffset(const Bytes& b) {
  size_t i = 0;
  auto ext = [&](size_t& len) {
    while (i < b.size()) {
      const uint8_t x = b[i++];
      len += x;
      if (x != 255) return true;
    }
    return false;
  };
  while (i < b.size()) {
    const uint8_t token = b[i++];
    size_t lit = token >> 4;
    if (lit == 15 && !ext(lit)) return false;
    if (b.size() - i < lit) return false;
    i += lit;
    if (b.size() - i < 2) return false;
    if (b[i] == 0 && b[i + 1] == 0) return true;
    i += 2;
    size_t m = 0;
    if ((token & 15) == 15 && !ext(m)) return false;
  }
  return false;
}

// Corrupted liblz4 blocks: whatever liblz4 accepts, the decoder accepts with the same bytes;
// whatever the decoder accepts as a full block, liblz4 decodes to the same bytes or refuses it
// only for its own end-of-block conventions (which then must be a length difference or an
// error, never different bytes). Blocks with a zero offset, which liblz4 decodes and the
// decoder refuses, are left out of the first comparison.
TEST(Lz4Differential, AgreesWithLiblz4OnCorruptedBlocks) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; round++) {
    Bytes original = randomBytes(64 + rng() % 2000, rng(), 1 + static_cast<int>(rng() % 8));
    Bytes block = liblz4Compress(original);
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; f++) block[rng() % block.size()] ^= static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) block.resize(rng() % block.size());

    const size_t capacity = original.size() + rng() % 64;
    auto theirs = liblz4Decompress(block, capacity);
    if (theirs && !hasZeroOffset(block)) {
      Bytes ours(theirs->size());
      auto r = decompress(block, ours);
      ASSERT_TRUE(r.has_value()) << "round " << round << " " << errorName(r.error());
      EXPECT_EQ(ours, *theirs) << "round " << round;
    }
    Bytes ours(original.size());
    if (decompress(block, ours).has_value() && theirs && theirs->size() == ours.size()) {
      EXPECT_EQ(ours, *theirs) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::compress::lz4
