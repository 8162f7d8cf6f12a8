/*
 * Exercises inflate() for its result, its allocations and its failures. Inputs are compressed in
 * the test and inflated again, with expected sizes and caps chosen to steer how the output buffer
 * starts and grows.
 */
#include "kitty/graphics_zlib.h"

#include <gtest/gtest.h>

#include <vector>

#include "kitty/graphics_image_test_util.h"
#include "lib/FailingAllocator_test_util.h"

namespace brivant::terminal::kitty::graphics_zlib {
namespace {

using testing::pattern;
using testing::zlibCompress;

// Copies the bytes out, then frees them. The result must hold a value and must come from
// Allocator::c().
std::vector<uint8_t> inflated(Result<std::span<uint8_t>> r) {
  std::vector<uint8_t> v(r->begin(), r->end());
  Allocator::c().free(*r);
  return v;
}

TEST(GraphicsZlib, InflatesWhateverTheExpectedSize) {
  const std::vector<uint8_t> data = pattern(100000);
  const auto z = zlibCompress(data);
  // The buffer grows from the expected size, from twice the input, or from a wrong guess.
  for (uint64_t expected : {uint64_t(0), uint64_t(100000), uint64_t(1), uint64_t(5000000)}) {
    // With 1 expected, the buffer starts at one byte and must grow; 5000000 is above the data's
    // size, so twice the input or the 4096-byte minimum can decide the start.
    auto r = inflate(Allocator::c(), z, expected, 419430400);
    ASSERT_TRUE(r.has_value()) << expected;
    EXPECT_EQ(inflated(r), data) << expected;
  }
}

TEST(GraphicsZlib, AnExactGuessAllocatesOnce) {
  // Data that does not compress: twice the input is more than the expected size.
  std::vector<uint8_t> noise(100000);
  uint32_t x = 12345;
  // The top byte of a wrapping 32-bit generator gives repeatable noise.
  for (auto& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  const auto z = zlibCompress(noise);
  lib::FailingAllocator counting;
  auto r = inflate(counting.allocator(), z, 100000, 419430400);
  ASSERT_TRUE(r.has_value());
  // The buffer starts at exactly 100000 bytes. Once it is full, the probe meets the stream's end
  // without producing a byte, so nothing grows.
  EXPECT_EQ(counting.allocations(), 1u);
  counting.allocator().free(*r);
}

TEST(GraphicsZlib, RefusesWhatIsNotOneWholeStream) {
  const std::vector<uint8_t> data = pattern(3000);
  const auto z = zlibCompress(data);
  auto extra = z;
  extra.push_back(0);
  auto checksum = z;
  // A zlib stream ends with its checksum, so this damages the check value and not the compressed
  // data.
  checksum.back() ^= 0x40;
  auto truncated = z;
  truncated.resize(z.size() / 2);
  const std::vector<std::vector<uint8_t>> bad = {extra, checksum, truncated, data, {}};
  for (const auto& in : bad) {
    auto r = inflate(Allocator::c(), in, 3000, 419430400);
    ASSERT_FALSE(r.has_value()) << in.size();
    EXPECT_EQ(r.error(), Error::DecompressionFailed);
  }
}

TEST(GraphicsZlib, OutputPastTheCapFails) {
  const std::vector<uint8_t> zeros(1 << 20, 0);
  const auto z = zlibCompress(zeros);
  EXPECT_EQ(inflate(Allocator::c(), z, 0, (1 << 20) - 1).error(), Error::DecompressionFailed);
  // A cap equal to the output must pass, as growth is clamped to the cap.
  auto exact = inflate(Allocator::c(), z, 0, 1 << 20);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), size_t(1) << 20);
  Allocator::c().free(*exact);
}

TEST(GraphicsZlib, AllocationFailures) {
  const auto z = zlibCompress(pattern(50000));
  // Fails a later allocation each round until a run succeeds, so each allocation on the way is
  // refused once. An expected size of 4096 against 50000 bytes forces growth.
  for (size_t n = 0;; n++) {
    lib::FailingAllocator fa;
    fa.failAt(n);
    auto r = inflate(fa.allocator(), z, 4096, 419430400);
    if (r) {
      EXPECT_EQ(r->size(), 50000u);
      fa.allocator().free(*r);
      EXPECT_EQ(fa.liveBlocks(), 0u);
      break;
    }
    EXPECT_EQ(r.error(), Error::OutOfMemory) << n;
    EXPECT_EQ(fa.liveBlocks(), 0u) << n;
  }
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_zlib
