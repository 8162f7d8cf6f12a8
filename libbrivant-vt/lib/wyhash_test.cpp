/*
 * Checks the hash against fixed results, against its four-byte shortcut and against itself when
 * the input arrives in pieces. The inputs cover the empty, short and multi-block paths. The random
 * generators have fixed seeds, so a failure repeats on the next run.
 */
#include "lib/wyhash.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace brivant::lib {
namespace {

uint64_t hashStr(uint64_t seed, std::string_view s) {
  return Wyhash::hash(seed, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(Wyhash, KnownValues) {
  struct Case {
    uint64_t seed;
    std::string_view input;
    uint64_t want;
  };
  const Case cases[] = {
      {0, "", 0x409638ee2bde459},
      {1, "a", 0xa8412d091b5fe0a9},
      {2, "abc", 0x32dd92e4b2915153},
      {3, "message digest", 0x8619124089a3a16b},
      {4, "abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40},
      {5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58},
      {6, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       0xc39cab13b115aad3},
  };
  for (const Case& c : cases) EXPECT_EQ(hashStr(c.seed, c.input), c.want) << c.input;
}

TEST(Wyhash, FourByteKeysMatchClosedForm) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    // The first 1000 keys are small consecutive numbers, the rest random 32-bit values.
    const uint32_t k = i < 1000 ? static_cast<uint32_t>(i) : rng();
    EXPECT_EQ(Wyhash::hash(0, {reinterpret_cast<const uint8_t*>(&k), 4}), Wyhash::hashU32(k));
  }
  for (const uint32_t k : {0xffffffffu, 0x80000000u, 0x00010000u})
    EXPECT_EQ(Wyhash::hash(0, {reinterpret_cast<const uint8_t*>(&k), 4}), Wyhash::hashU32(k));
}

TEST(Wyhash, StreamingEqualsOneShot) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 500; iter++) {
    // Lengths from 0 to 299 reach inputs that end inside, at and beyond several 48-byte blocks.
    std::vector<uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint64_t want = Wyhash::hash(iter, data);
    Wyhash h(iter);
    size_t pos = 0;
    while (pos < data.size()) {
      // Pieces run from 0 to 69 bytes, so some updates are empty, some only fill the buffer and
      // some cross a block boundary.
      const size_t n = std::min<size_t>(data.size() - pos, rng() % 70);
      h.update(std::span<const uint8_t>(data).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(h.final(), want) << data.size();
  }
}

}  // namespace
}  // namespace brivant::lib
