#include "os/mem.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "lib/panic.h"

namespace brivant::terminal::mem {

namespace {

// Below this a fault per page costs no more than the request that faults them in together.
[[maybe_unused]] constexpr uintptr_t kPopulateMin = 4 * 4096;

// Below this the range is zeroed through the caches.
constexpr size_t kStreamMin = 128 * 1024;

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

void zero(void* address, size_t len) {
#if defined(__SSE2__)
  if (len >= kStreamMin) {
    auto* p = static_cast<uint8_t*>(address);
    const size_t head = (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
    std::memset(p, 0, head);
    p += head;
    len -= head;
    const __m128i z = _mm_setzero_si128();
    for (; len >= 64; p += 64, len -= 64) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(p), z);
      _mm_stream_si128(reinterpret_cast<__m128i*>(p + 16), z);
      _mm_stream_si128(reinterpret_cast<__m128i*>(p + 32), z);
      _mm_stream_si128(reinterpret_cast<__m128i*>(p + 48), z);
    }
    // Streaming stores are weakly ordered: they must be visible before the memory is used.
    _mm_sfence();
    std::memset(p, 0, len);
    return;
  }
#endif
  std::memset(address, 0, len);
}

}  // namespace brivant::terminal::mem
