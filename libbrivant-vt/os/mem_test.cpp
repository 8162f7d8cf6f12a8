#include "os/mem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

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

}  // namespace
}  // namespace brivant::terminal::mem
