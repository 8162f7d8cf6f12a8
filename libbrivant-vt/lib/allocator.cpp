/*
 * Provides the two operation tables an Allocator can use: one over the C heap, which ignores its
 * context, and one that forwards to a caller's record. For the second, the context is the record's
 * address, so the record must outlive the Allocator made from it.
 */
#include "lib/allocator.h"

#include <cstdlib>

namespace brivant::lib::allocator {

namespace {

constexpr size_t kMallocAlignment = alignof(std::max_align_t);

void* heapAlloc(void*, size_t len, uint8_t align_log2, size_t) {
  // The mask keeps the shift below 64, where it is defined.
  const size_t alignment = size_t{1} << (align_log2 & 63);
  // malloc(0) may return null, which callers would take for failure, so one byte is asked for.
  if (alignment <= kMallocAlignment) return std::malloc(len == 0 ? 1 : len);
  // aligned_alloc wants a multiple of the alignment.
  const size_t rounded = (len + alignment - 1) & ~(alignment - 1);
  // Rounding up wraps for lengths near SIZE_MAX, and the sum then comes out smaller than len.
  if (rounded < len) return nullptr;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

bool heapResize(void*, void*, size_t len, uint8_t, size_t new_len, size_t) {
  // malloc blocks can always be kept at a smaller length; growing in place is not offered.
  return new_len <= len;
}

void* heapRemap(void*, void* p, size_t, uint8_t align_log2, size_t new_len, size_t) {
  // realloc keeps only malloc's alignment. Null leaves the block as it was, and Allocator::realloc
  // then allocates, copies and frees.
  if ((size_t{1} << (align_log2 & 63)) > kMallocAlignment) return nullptr;
  return std::realloc(p, new_len == 0 ? 1 : new_len);
}

void heapFree(void*, void* p, size_t, uint8_t, size_t) { std::free(p); }

constexpr VTable kHeapVTable{heapAlloc, heapResize, heapRemap, heapFree};

const BrivantCAllocator& record(void* ctx) { return *static_cast<const BrivantCAllocator*>(ctx); }

void* adapterAlloc(void* ctx, size_t len, uint8_t a, size_t ra) {
  const auto& c = record(ctx);
  return c.vtable->alloc(c.ctx, len, a & 63, ra);
}
bool adapterResize(void* ctx, void* p, size_t len, uint8_t a, size_t new_len, size_t ra) {
  const auto& c = record(ctx);
  return c.vtable->resize(c.ctx, p, len, a & 63, new_len, ra);
}
void* adapterRemap(void* ctx, void* p, size_t len, uint8_t a, size_t new_len, size_t ra) {
  const auto& c = record(ctx);
  return c.vtable->remap(c.ctx, p, len, a & 63, new_len, ra);
}
void adapterFree(void* ctx, void* p, size_t len, uint8_t a, size_t ra) {
  const auto& c = record(ctx);
  c.vtable->free(c.ctx, p, len, a & 63, ra);
}

constexpr VTable kAdapterVTable{adapterAlloc, adapterResize, adapterRemap, adapterFree};

}  // namespace

Allocator Allocator::c() { return Allocator(nullptr, &kHeapVTable); }

Allocator fromC(const BrivantCAllocator* c) {
  if (c == nullptr) return Allocator::c();
  // The const is dropped only to fit the void* context; record() puts it back.
  return Allocator(const_cast<BrivantCAllocator*>(c), &kAdapterVTable);
}

}  // namespace brivant::lib::allocator
