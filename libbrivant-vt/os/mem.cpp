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

}  // namespace brivant::terminal::mem
