/*
 * Serves allocations by mapping anonymous memory and trimming the mapping to the aligned,
 * page-rounded range. Resizing only unmaps trailing pages, and freeing unmaps the rounded length,
 * so callers must pass the current length each time. The four functions reach callers through one
 * constant table, whose address also identifies these allocators. The state they share is the
 * placement hint.
 */
#include "os/TaggedPageAllocator.h"

#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstddef>

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace brivant::os::mach::TaggedPageAllocator {

namespace {

constexpr size_t kPage = 4096;

std::atomic<uintptr_t> g_next_hint{0};

size_t roundUp(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

void nameMapping(void* p, size_t len) {
  // Fails with EINVAL on kernels without anonymous VMA names; the name is only a convenience
  // for memory accounting tools.
  (void)prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, reinterpret_cast<unsigned long>(p), len,
              reinterpret_cast<unsigned long>("brivant-vt pages"));
}

void* tagAlloc(void*, size_t len, uint8_t align_log2, size_t) {
  // The upper bound keeps roundUp() from wrapping past the largest size.
  if (len == 0 || len > SIZE_MAX - (kPage + 2)) return nullptr;
  if (align_log2 >= 63) return nullptr;
  const size_t align = size_t{1} << align_log2;
  const size_t base = align < kPage ? align : kPage;
  const size_t aligned_len = roundUp(len);
  size_t map_len = aligned_len;
  // True for any alignment above 4096: rounding leaves at most 4095 spare bytes, while align -
  // base is then at least 4096. For smaller alignments the right side is 0.
  if (aligned_len - len < align - base) {
    const size_t extra = align - base;
    if (extra > SIZE_MAX - aligned_len - kPage) return nullptr;
    map_len = roundUp(extra + aligned_len);
  }

  const uintptr_t hint = g_next_hint.load(std::memory_order_relaxed);
  void* mapped = mmap(reinterpret_cast<void*>(hint), map_len, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;

  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  size_t drop = 0;
  if (align > kPage) {
    // The distance to the next aligned address. With align 65536 and a start 4096 past a multiple,
    // drop is 61440, exactly the extra that was mapped.
    drop = ((start + align - 1) & ~(uintptr_t{align} - 1)) - start;
    if (drop > 0) munmap(mapped, drop);
  }
  const uintptr_t result = start + drop;
  const size_t tail = map_len - drop - aligned_len;
  if (tail > 0) munmap(reinterpret_cast<void*>(result + aligned_len), tail);
  nameMapping(reinterpret_cast<void*>(result), aligned_len);

  // If another thread has moved the hint meanwhile, its value stays. The hint is a wish, not a
  // demand, so a stale one costs only adjacency.
  uintptr_t expected = hint;
  g_next_hint.compare_exchange_strong(expected, result + aligned_len, std::memory_order_relaxed);
  return reinterpret_cast<void*>(result);
}

// Shared by resize and remap: memory never moves.
bool shrinkInPlace(void* p, size_t len, size_t new_len) {
  const size_t old_aligned = roundUp(len);
  const size_t new_aligned = roundUp(new_len);
  if (new_aligned == old_aligned) return true;
  if (new_aligned > old_aligned) return false;
  // From 12288 to 5000 bytes, two pages stay and the third is unmapped.
  munmap(static_cast<uint8_t*>(p) + new_aligned, old_aligned - new_aligned);
  return true;
}

bool tagResize(void*, void* p, size_t len, uint8_t, size_t new_len, size_t) {
  return shrinkInPlace(p, len, new_len);
}

void* tagRemap(void*, void* p, size_t len, uint8_t, size_t new_len, size_t) {
  return shrinkInPlace(p, len, new_len) ? p : nullptr;
}

void tagFree(void*, void* p, size_t len, uint8_t, size_t) { munmap(p, roundUp(len)); }

constexpr lib::allocator::VTable kVTable{tagAlloc, tagResize, tagRemap, tagFree};

}  // namespace

Allocator allocator(uint8_t tag) {
  return Allocator(reinterpret_cast<void*>(static_cast<uintptr_t>(tag)), &kVTable);
}

// The table is shared by all tags, so the tag does not matter here.
bool returnsZeroedMemory(Allocator a) { return a.vtable() == &kVTable; }

}  // namespace brivant::os::mach::TaggedPageAllocator
