#include "os/mem.h"

#include <sys/mman.h>

#include <cstdint>

#include "lib/panic.h"

namespace brivant::terminal::mem {

namespace {

// Below this a fault per page costs no more than the request that faults them in together.
[[maybe_unused]] constexpr uintptr_t kPopulateMin = 4 * 4096;

}  // namespace

void recommit(void* address, size_t len) {
  BRIVANT_ASSERT(len > 0 && len % 4096 == 0);
  BRIVANT_ASSERT(reinterpret_cast<uintptr_t>(address) % 4096 == 0);
}

bool freeReusable(void* address, size_t len) { return madvise(address, len, MADV_FREE) == 0; }

void touchForWrite(void* address, size_t len) {
  BRIVANT_ASSERT(reinterpret_cast<uintptr_t>(address) % 8 == 0 && len % 8 == 0);
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = begin + len;
#ifdef MADV_POPULATE_WRITE
  // Faults in the whole pages the range meets, writable, without changing a byte: one request
  // instead of a fault per page. Older kernels refuse the advice; then each page is touched.
  const uintptr_t first = begin & ~(kPage - 1);
  const uintptr_t past = (end + kPage - 1) & ~(kPage - 1);
  if (past - first >= kPopulateMin &&
      madvise(reinterpret_cast<void*>(first), past - first, MADV_POPULATE_WRITE) == 0) {
    return;
  }
#endif
  // One word in each system page: on x86 a locked compare-and-swap is a write access whether or
  // not the comparison holds, and it stores only the value the word already has. Where a failed
  // one only reads, a page in use is read as before.
  for (uintptr_t at = begin; at < end; at = (at | (kPage - 1)) + 1) {
    uint64_t expected = 0;
    __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(at), &expected, uint64_t{0}, false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  }
}

}  // namespace brivant::terminal::mem
