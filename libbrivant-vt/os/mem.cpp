#include "os/mem.h"

#include <sys/mman.h>

#include <cstdint>

#include "lib/panic.h"

namespace brivant::terminal::mem {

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
