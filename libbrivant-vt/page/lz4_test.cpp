#include "page/lz4.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "page/lz4_test_util.h"
#include "simd/crc32c.h"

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

// --- The compressor's exact output -----------------------------------------------------------

// The block, with the check that nothing past it was written (the page list hands the
// compressor a pooled scratch buffer and clears only the block's length of it afterwards).
std::optional<Bytes> oursCompress(const Bytes& in, size_t cap) {
  Bytes out(cap, 0xA5);
  const auto n = compress(in, out);
  if (!n) return std::nullopt;
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(*n), out.end(), [](uint8_t b) {
    return b == 0xA5;
  })) << "bytes written past the block";
  out.resize(*n);
  return out;
}

// What a block breaks of the rules every block made must keep (empty when none): offsets 1 to
// 65535 within the output so far, no match starting after n - 12 or covering the last 5 bytes,
// a final literals-only sequence, and exactly n bytes in all.
std::string blockRuleBroken(const Bytes& b, size_t n) {
  size_t i = 0, o = 0;
  auto ext = [&](size_t& len) {
    for (;;) {
      if (i == b.size()) return false;
      const uint8_t x = b[i++];
      len += x;
      if (x != 255) return true;
    }
  };
  for (;;) {
    if (i == b.size()) return "block ends without final literals";
    const uint8_t token = b[i++];
    size_t lit = token >> 4;
    if (lit == 15 && !ext(lit)) return "literal length cut";
    if (b.size() - i < lit) return "literals cut";
    i += lit;
    o += lit;
    if (i == b.size()) break;
    if (b.size() - i < 2) return "offset cut";
    const size_t offset = b[i] | size_t{b[i + 1]} << 8;
    i += 2;
    size_t ml = (token & 15u) + 4;
    if ((token & 15u) == 15 && !ext(ml)) return "match length cut";
    if (offset == 0 || offset > o)
      return "offset " + std::to_string(offset) + " at " + std::to_string(o);
    if (n < 12 || o > n - 12) return "match starts at " + std::to_string(o);
    if (o + ml > n - 5) return "match covers the last 5 bytes at " + std::to_string(o);
    o += ml;
  }
  if (o != n) return "block holds " + std::to_string(o) + " bytes";
  return "";
}

// Page-like buffers of other shapes: more text, repeated rows (matches far back), and text
// with runs of spaces.
Bytes pageMixed(uint32_t seed) {
  Bytes b = pageLike();
  std::mt19937 rng(seed);
  for (size_t row = 0; row < 200; row++) {
    const size_t base = 1792 + row * 215 * 8;
    if (row > 20 && rng() % 3 == 0) {
      const size_t from = 1792 + (rng() % row) * 215 * 8;
      std::copy_n(b.begin() + static_cast<ptrdiff_t>(from), 215 * 8,
                  b.begin() + static_cast<ptrdiff_t>(base));
      continue;
    }
    for (size_t c = 0; c < 215; c++) {
      b[base + c * 8] = static_cast<uint8_t>(rng() % 5 == 0 ? ' ' : 'a' + rng() % 26);
      b[base + c * 8 + 1] = static_cast<uint8_t>(rng() % 3);
    }
  }
  return b;
}

// Zeros with a few planted bytes, around position 65535 (low 16 bits 0xFFFF: never entered
// into the table, since that value marks an empty half). B = 65300 and A = 65400 are the last
// two bytes of zero runs (entered as the end - 2 of those runs), holding the words Y = 00 00 y2
// y3 and X = 00 00 x2 x3, which share a bucket. X recurs at 65535, either as the end - 2 of a
// zero run or (`searched`) as the position looked up after an 8-byte match. At P = 65800,
// after another 8-byte match, Y and the byte after it recur: the lookup there takes B as the
// second candidate as long as 65535 was left out. Entered (as the empty mark), it would push B
// out of the bucket, and P + 1 and P + 2 find nothing (B + 1 was never entered): another block.
Bytes aroundPosition65535(bool searched) {
  auto hash = [](uint32_t v) { return (v * 2654435761u) >> 20; };
  const uint8_t x2 = 0x11, x3 = 0x22;
  const uint32_t x = uint32_t{x2} << 16 | uint32_t{x3} << 24;
  uint32_t y = 0;
  for (uint32_t v = 0x01010000; y == 0; v += 0x10000) {
    if ((v >> 16 & 0xFF) != 0 && v != x && hash(v) == hash(x)) y = v;
  }
  Bytes b(70000, 0);
  // Two 8-byte words, each followed by a byte that ends any later copy of it.
  const uint8_t w[2][9] = {{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49},
                           {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69}};
  std::copy_n(w[0], 9, b.begin() + 1000);
  std::copy_n(w[1], 9, b.begin() + 2000);
  b[65302] = static_cast<uint8_t>(y >> 16), b[65303] = static_cast<uint8_t>(y >> 24);
  b[65304] = 0x33, b[65305] = 0x44;
  b[65402] = x2, b[65403] = x3;
  if (searched) std::copy_n(w[1], 8, b.begin() + 65527);
  b[65537] = x2, b[65538] = x3;
  std::copy_n(w[0], 8, b.begin() + 65792);
  b[65802] = b[65302], b[65803] = b[65303], b[65804] = 0x33, b[65805] = 0x55;
  return b;
}

// Our blocks equal the plain twin's for every input and capacity (the twin gives up where ours
// does), and a few are pinned by length and checksum (the blocks the first compressor made).
TEST(Lz4Compress, BlocksEqualThePlainCompressor) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const Input& c : kInputs) inputs.emplace_back(c.name, c.make());
  for (uint32_t seed : {1u, 2u, 3u}) inputs.emplace_back("page_mixed", pageMixed(seed));
  inputs.emplace_back("alphabet_4_long", randomBytes(200000, 4, 4));
  inputs.emplace_back("position_65535_after_a_run", aroundPosition65535(false));
  inputs.emplace_back("position_65535_looked_up", aroundPosition65535(true));
  for (const auto& [name, in] : inputs) {
    SCOPED_TRACE(name);
    std::vector<size_t> caps = {in.size() + in.size() / 200 + 32,
                                in.size() > 33 ? in.size() - 33 : 0, in.size() / 16};
    // Room just short of, at and just past the block, where the compressor switches between
    // its wide writes and exact ones.
    const auto full = plainCompress(in, caps[0]);
    ASSERT_TRUE(full.has_value());
    for (size_t extra = 0; extra <= 24; extra++) caps.push_back(full->size() - 1 + extra);
    for (size_t cap : caps) {
      const auto want = plainCompress(in, cap);
      const auto got = oursCompress(in, cap);
      ASSERT_EQ(got.has_value(), want.has_value()) << "capacity " << cap;
      if (want) {
        EXPECT_TRUE(*got == *want) << "capacity " << cap;
        EXPECT_EQ(blockRuleBroken(*got, in.size()), "") << "capacity " << cap;
      }
    }
  }
}

// Matches that run into the end of the input from every start 12 to 90 bytes before it (so
// that each compare step, 8, 16 and 64 bytes, meets the limit), at a few distances: the blocks
// equal the plain compressor's, keep the end-of-block rules and decode with both decoders.
TEST(Lz4Compress, MatchesRunningIntoTheEnd) {
  for (size_t n : {size_t{12}, size_t{13}, size_t{16}, size_t{17}, size_t{20}, size_t{21},
                   size_t{28}, size_t{40}, size_t{64}, size_t{100}, size_t{150}, size_t{300}}) {
    for (size_t back = 12; back <= std::min<size_t>(n, 90); back++) {
      for (size_t d : {size_t{1}, size_t{3}, size_t{8}, size_t{17}}) {
        const size_t start = n - back;
        if (start < d) continue;
        Bytes in = randomBytes(n, static_cast<uint32_t>(n * 1000 + back * 10 + d), 256);
        for (size_t i = start; i < n; i++) in[i] = in[i - d];
        SCOPED_TRACE("n " + std::to_string(n) + " start " + std::to_string(start) + " d " +
                     std::to_string(d));
        const auto want = plainCompress(in, n + 32);
        const auto got = oursCompress(in, n + 32);
        ASSERT_TRUE(want.has_value() && got.has_value());
        EXPECT_TRUE(*got == *want);
        EXPECT_EQ(blockRuleBroken(*got, n), "");
        Bytes out(n);
        ASSERT_TRUE(decompress(*got, out).has_value());
        EXPECT_EQ(out, in);
        EXPECT_EQ(liblz4Decompress(*got, n), std::optional<Bytes>(in));
      }
    }
  }
}

TEST(Lz4Compress, PageBlocksArePinned) {
  struct Pinned {
    const char* name;
    Bytes (*make)();
    size_t length;
    uint32_t crc;
  };
  const Pinned pinned[] = {
      {"page_like", pageLike, 69461, 0xF21B8DB2},
      {"page_mixed_1", [] { return pageMixed(1); }, 125149, 0x5E38EB07},
      {"zeros_standard_page", [] { return Bytes(401408, 0); }, 1585, 0x2FA58975},
      {"random_small_alphabet", [] { return randomBytes(100000, 2, 3); }, 66621, 0x96D48470},
  };
  for (const Pinned& p : pinned) {
    const Bytes in = p.make();
    const auto block = oursCompress(in, in.size() + 64);
    ASSERT_TRUE(block.has_value()) << p.name;
    EXPECT_EQ(block->size(), p.length) << p.name;
    EXPECT_EQ(crc32c::Crc32c::hash(*block), p.crc) << p.name;
  }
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
