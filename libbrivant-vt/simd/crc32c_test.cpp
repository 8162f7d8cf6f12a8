/*
 * Checks the table, instruction and dispatching paths against a slow bitwise reference and
 * published values, at lengths picked around block and lane boundaries. Data comes from seeded
 * generators, so a failure repeats.
 */
#include "simd/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace brivant::crc32c {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bit-at-a-time definition, the reference for every faster path.
uint32_t bitwise(uint32_t reg, std::span<const uint8_t> b) {
  for (uint8_t x : b) {
    reg ^= x;
    for (int i = 0; i < 8; i++) reg = (reg >> 1) ^ ((reg & 1) ? 0x82F63B78 : 0);
  }
  return reg;
}

std::vector<uint8_t> random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32c, PublishedCheckValues) {
  EXPECT_EQ(Crc32c::hash(bytesOf("123456789")), 0xE3069283u);
  // With no bytes the preset is untouched and the final XOR cancels it to 0.
  EXPECT_EQ(Crc32c::hash({}), 0u);
  // RFC 3720, B.4: 32 bytes of zeros, of 0xFF, and ascending.
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), up(32);
  for (size_t i = 0; i < 32; i++) up[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Crc32c::hash(zeros), 0x8A9136AAu);
  EXPECT_EQ(Crc32c::hash(ones), 0x62A8AB43u);
  EXPECT_EQ(Crc32c::hash(up), 0x46DD794Eu);
}

TEST(Crc32c, EveryPathAgreesWithTheBitwiseDefinition) {
  // 15 to 17 surround the 16-byte table step; 4095 and 4096 fall on either side of the switch to
  // three lanes.
  std::vector<size_t> sizes = {0, 1, 15, 16, 17, 4095, 4096, 4097, 100000};
  // Lengths 9600 to 9647 give each remainder modulo 48, hence each possible software tail, and
  // each hardware tail (modulo 24) twice.
  for (size_t r = 0; r < 48; r++) sizes.push_back(48 * 200 + r);
  for (size_t n : sizes) {
    const auto data = random(n, static_cast<uint32_t>(n));
    const uint32_t want = bitwise(0xFFFFFFFF, data);
    EXPECT_EQ(Software::updateSingle(0xFFFFFFFF, data), want) << n;
    EXPECT_EQ(Software::update(0xFFFFFFFF, data), want) << n;
    uint32_t reg = 0xFFFFFFFF;
    Crc32c::update(&reg, data);
    EXPECT_EQ(reg, want) << n;
    if (Hardware::available()) {
      EXPECT_EQ(Hardware::update(0xFFFFFFFF, data), want) << n;
    }
  }
}

TEST(Crc32c, UpdatesInPiecesEqualOneUpdate) {
  const auto data = random(20000, 5);
  std::mt19937 rng(3);
  uint32_t reg = 0xFFFFFFFF;
  for (size_t at = 0; at < data.size();) {
    // A piece may be empty or exceed 4096 bytes, so single-lane and three-lane updates mix on one
    // register.
    const size_t n = std::min<size_t>(rng() % 6000, data.size() - at);
    Crc32c::update(&reg, std::span(data).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(reg, bitwise(0xFFFFFFFF, data));
}

TEST(Crc32c, ZeroShiftMatchesFeedingZeros) {
  // 2 needs matrix 0 twice, while 65537 sets bits 0 and 16 and so combines matrices 0 and 8.
  for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 7ull, 64ull, 1000ull, 65537ull}) {
    const std::vector<uint8_t> zeros(n, 0);
    EXPECT_EQ(Software::zeroShift(0x12345678, n), bitwise(0x12345678, zeros)) << n;
  }
  EXPECT_EQ(Software::zeroShift(0, 123456789), 0u);
  // Checks long shifts without feeding zeros: shifting by a and then b must equal one shift by
  // 8888888.
  const uint64_t a = 1234567, b = 7654321;
  EXPECT_EQ(Software::zeroShift(0xDEADBEEF, a + b),
            Software::zeroShift(Software::zeroShift(0xDEADBEEF, a), b));
}

}  // namespace
}  // namespace brivant::crc32c
