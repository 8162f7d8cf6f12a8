/*
 * Exercises the allocator through its public calls and asks the kernel what is really mapped, by
 * mincore for single pages and by /proc/self/maps for the process as a whole. The tests cover
 * zeroed memory, refused lengths, shrinking in place and trimming around large alignments.
 */
#include "os/TaggedPageAllocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brivant::os::mach::TaggedPageAllocator {
namespace {

// Whether the page at `p` is mapped (mincore fails with ENOMEM on unmapped memory).
bool mapped(const void* p) {
  // The residency byte is required by the call but ignored; only success or failure matters.
  unsigned char vec;
  return mincore(const_cast<void*>(p), 4096, &vec) == 0;
}

TEST(TaggedPageAllocator, AllocatesZeroedPagesAndFreesThem) {
  Allocator a = allocator();
  // 5000 bytes round up to 8192, hence the two pages checked below.
  void* p = a.rawAlloc(5000, lib::allocator::alignLog2(4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  auto* bytes = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < 8192; i += 512) EXPECT_EQ(bytes[i], 0);
  std::memset(p, 0x5A, 8192);  // both rounded-up pages are ours
  a.rawFree(p, 5000, lib::allocator::alignLog2(4096));
  EXPECT_FALSE(mapped(p));
  EXPECT_FALSE(mapped(bytes + 4096));
}

TEST(TaggedPageAllocator, KnowsItsOwnAllocators) {
  EXPECT_TRUE(returnsZeroedMemory(allocator()));
  EXPECT_TRUE(returnsZeroedMemory(allocator(7)));
  EXPECT_FALSE(returnsZeroedMemory(Allocator::c()));
}

TEST(TaggedPageAllocator, RefusesImpossibleLengths) {
  Allocator a = allocator();
  EXPECT_EQ(a.rawAlloc(0, 12), nullptr);
  // The smallest length refused for its size: the limit is SIZE_MAX - 4098.
  EXPECT_EQ(a.rawAlloc(SIZE_MAX - 4097, 12), nullptr);
  EXPECT_EQ(a.rawAlloc(SIZE_MAX, 12), nullptr);
}

TEST(TaggedPageAllocator, ShrinksInPlaceAndNeverGrows) {
  Allocator a = allocator();
  void* p = a.rawAlloc(3 * 4096, 12);
  ASSERT_NE(p, nullptr);
  auto* bytes = static_cast<uint8_t*>(p);
  // 12188 bytes still round up to three pages, so nothing is unmapped.
  EXPECT_TRUE(a.rawResize(p, 3 * 4096, 12, 3 * 4096 - 100));  // same rounded length
  EXPECT_TRUE(mapped(bytes + 2 * 4096));
  EXPECT_FALSE(a.rawResize(p, 3 * 4096, 12, 4 * 4096));
  EXPECT_EQ(a.rawRemap(p, 3 * 4096, 12, 4 * 4096), nullptr);
  // 5000 bytes need two pages, so the third goes and the address stays.
  EXPECT_EQ(a.rawRemap(p, 3 * 4096, 12, 5000), p);
  EXPECT_TRUE(mapped(bytes + 4096));
  EXPECT_FALSE(mapped(bytes + 2 * 4096));
  // The length must be the current one, 5000, since only two pages are left to unmap.
  a.rawFree(p, 5000, 12);
  EXPECT_FALSE(mapped(bytes));
}

// Total bytes of all mappings of the process, read without allocating.
size_t mappedBytes() {
  // Static, so that taking a measurement does not itself add a mapping and disturb the difference
  // being measured.
  static char buf[1 << 20];
  const int fd = open("/proc/self/maps", O_RDONLY);
  size_t len = 0;
  // One read may return only part of the listing, so it repeats until nothing more comes, keeping
  // a byte for the terminator.
  for (ssize_t n; (n = read(fd, buf + len, sizeof buf - 1 - len)) > 0;) len += size_t(n);
  close(fd);
  buf[len] = 0;
  size_t total = 0;
  for (char* line = buf; *line != 0;) {
    char* end;
    const uintptr_t lo = strtoull(line, &end, 16);
    // Each line begins with two hexadecimal addresses joined by a dash, which end + 1 steps over.
    const uintptr_t hi = strtoull(end + 1, &end, 16);
    total += hi - lo;
    char* nl = strchr(line, '\n');
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return total;
}

TEST(TaggedPageAllocator, LargeAlignmentLeavesNothingMappedOutside) {
  Allocator a = allocator();
  // The lengths round to 4096, 65536 and 73728 bytes: below, equal to and above the alignment.
  for (size_t len : {size_t{4096}, size_t{65536}, size_t{70000}}) {
    const size_t before = mappedBytes();
    void* p = a.rawAlloc(len, lib::allocator::alignLog2(65536));
    const size_t after = mappedBytes();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 65536, 0u);
    const size_t rounded = (len + 4095) & ~size_t{4095};
    // Growth by exactly the rounded length shows that both the skipped front and the spare tail
    // were unmapped.
    EXPECT_EQ(after - before, rounded) << len;
    std::memset(p, 1, rounded);
    a.rawFree(p, len, lib::allocator::alignLog2(65536));
    EXPECT_EQ(mappedBytes(), before);
  }
}

}  // namespace
}  // namespace brivant::os::mach::TaggedPageAllocator
