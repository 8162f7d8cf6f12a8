// The library's allocator: a context pointer and a table of alloc/resize/remap/free, the same
// shape as the C interface's BrivantCAllocator so that wrapping a caller's allocator is trivial.
// Allocation failure is a value (Error::OutOfMemory), never an exception.
#pragma once

#include <brivant/vt.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "lib/error.h"

namespace brivant::lib::allocator {

using VTable = BrivantCAllocatorVTable;

// log2 of an alignment that is a power of two.
constexpr uint8_t alignLog2(size_t alignment) {
  return static_cast<uint8_t>(std::countr_zero(alignment));
}

class Allocator {
 public:
  constexpr Allocator(void* ctx, const VTable* vtable) : ctx_(ctx), vtable_(vtable) {}

  // The C library heap (honours any power-of-two alignment).
  static Allocator c();

  void* ctx() const { return ctx_; }
  const VTable* vtable() const { return vtable_; }

  // Raw operations: forward to the table unchanged.
  [[nodiscard]] void* rawAlloc(size_t len, uint8_t align_log2) const {
    return vtable_->alloc(ctx_, len, align_log2, retAddr());
  }
  [[nodiscard]] bool rawResize(void* p, size_t len, uint8_t align_log2, size_t new_len) const {
    return vtable_->resize(ctx_, p, len, align_log2, new_len, retAddr());
  }
  [[nodiscard]] void* rawRemap(void* p, size_t len, uint8_t align_log2, size_t new_len) const {
    return vtable_->remap(ctx_, p, len, align_log2, new_len, retAddr());
  }
  void rawFree(void* p, size_t len, uint8_t align_log2) const {
    vtable_->free(ctx_, p, len, align_log2, retAddr());
  }

  // One object, value-initialised or built from the arguments.
  template <class T, class... Args>
  [[nodiscard]] Result<T*> create(Args&&... args) const {
    void* p = rawAlloc(sizeof(T), alignLog2(alignof(T)));
    if (p == nullptr) return fail(Error::OutOfMemory);
    return ::new (p) T(std::forward<Args>(args)...);
  }

  template <class T>
  void destroy(T* p) const {
    if (p == nullptr) return;
    p->~T();
    rawFree(p, sizeof(T), alignLog2(alignof(T)));
  }

  // An array of n elements of a trivial type, contents undefined. n == 0 gives an empty span.
  template <class T>
  [[nodiscard]] Result<std::span<T>> alloc(size_t n) const {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (n == 0) return std::span<T>();
    if (n > SIZE_MAX / sizeof(T)) return fail(Error::OutOfMemory);
    void* p = rawAlloc(n * sizeof(T), alignLog2(alignof(T)));
    if (p == nullptr) return fail(Error::OutOfMemory);
    return std::span<T>(static_cast<T*>(p), n);
  }

  template <class T>
  void free(std::span<T> s) const {
    if (s.empty()) return;
    rawFree(const_cast<std::remove_const_t<T>*>(s.data()), s.size_bytes(),
            alignLog2(alignof(T)));
  }

  // Resizes an array: in place when the allocator can, else moved (contents kept up to the
  // smaller length). On failure the old array is untouched.
  template <class T>
  [[nodiscard]] Result<std::span<T>> realloc(std::span<T> old, size_t n) const {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (old.empty()) return alloc<T>(n);
    if (n == 0) {
      free(old);
      return std::span<T>();
    }
    if (n > SIZE_MAX / sizeof(T)) return fail(Error::OutOfMemory);
    const uint8_t a = alignLog2(alignof(T));
    if (rawResize(old.data(), old.size_bytes(), a, n * sizeof(T))) {
      return std::span<T>(old.data(), n);
    }
    if (void* p = rawRemap(old.data(), old.size_bytes(), a, n * sizeof(T))) {
      return std::span<T>(static_cast<T*>(p), n);
    }
    auto fresh = alloc<T>(n);
    if (!fresh) return fresh;
    std::memcpy(fresh->data(), old.data(), std::min(old.size(), n) * sizeof(T));
    free(old);
    return fresh;
  }

 private:
  static size_t retAddr() { return reinterpret_cast<size_t>(__builtin_return_address(0)); }

  void* ctx_;
  const VTable* vtable_;
};

// Wraps a caller's allocator record: every operation reads the record at the time of the call
// and forwards to its slot with the alignment masked to 6 bits. NULL selects the C heap.
Allocator fromC(const BrivantCAllocator* c);

}  // namespace brivant::lib::allocator

namespace brivant {
using Allocator = lib::allocator::Allocator;
}
