#include "os/mem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace brivant::terminal::mem {
namespace {

// An idle range keeps its addresses: after the advice it can be written and read again.
TEST(Mem, FreeReusableKeepsTheRangeUsable) {
  constexpr size_t kLen = 4 * 4096;
  void* m = mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<uint8_t*>(m);
  std::memset(p, 0, kLen);
  EXPECT_TRUE(freeReusable(p, kLen));
  recommit(p, kLen);
  std::memset(p, 0xAB, kLen);
  EXPECT_EQ(p[0], 0xAB);
  EXPECT_EQ(p[kLen - 1], 0xAB);
  munmap(m, kLen);
}

// A refusal is reported, not taken for success.
TEST(Mem, FreeReusableReportsARefusal) {
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  EXPECT_FALSE(freeReusable(static_cast<uint8_t*>(m) + 1, 4095));  // not page-aligned
  munmap(m, 4096);
}

// Touching for a write changes no byte, whether the words are zero, in use, or never accessed,
// and for ranges that start and end inside a system page or span several.
TEST(Mem, TouchForWriteLeavesEveryByteAsItIs) {
  constexpr size_t kLen = 5 * 4096;
  void* m = mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<uint8_t*>(m);
  touchForWrite(p + 4096, 2 * 4096);  // never accessed before
  for (size_t i = 0; i < 3 * 4096; i++) p[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> before(p, p + kLen);
  const struct {
    size_t offset, len;
  } kRanges[] = {{0, 0}, {0, 8}, {8, 4096}, {4088, 16}, {0, 3 * 4096}, {4096 + 24, 2 * 4096}};
  for (const auto& r : kRanges) {
    touchForWrite(p + r.offset, r.len);
    ASSERT_EQ(0, std::memcmp(before.data(), p, kLen)) << r.offset << "+" << r.len;
  }
  for (size_t i = 3 * 4096; i < kLen; i++) ASSERT_EQ(p[i], 0) << i;
  munmap(m, kLen);
}

}  // namespace
}  // namespace brivant::terminal::mem
