/*
 * Releases a byte buffer through the caller's allocator; a null pointer or zero length does
 * nothing.
 */
#include "c/result.h"
#include "lib/allocator.h"

extern "C" BRIVANT_API void brivant_free(const BrivantCAllocator* allocator, uint8_t* ptr,
                                         size_t len) {
  if (ptr == nullptr || len == 0) return;
  brivant::lib::allocator::fromC(allocator).rawFree(ptr, len, 0);
}
