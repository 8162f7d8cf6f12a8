// What the small C objects (key, mouse and gesture events and encoders) share: creation and
// release with the caller's allocator, and reading option values of any alignment.
#pragma once

#include <brivant/vt.h>

#include <cstring>

#include "lib/allocator.h"

namespace brivant::terminal::c {

// Reads a T from an option value pointer.
template <class T>
T load(const void* v) {
  T out;
  std::memcpy(&out, v, sizeof out);
  return out;
}

// Makes an object whose first member is its allocator, stores it as the C handle type in *out.
// NULL out gives -2; a failed allocation -1 with *out NULL.
template <class Handle, class C, class... Rest>
BrivantResultCode makeObject(const BrivantCAllocator* allocator, C** out, Rest&&... rest) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  const Allocator alloc = lib::allocator::fromC(allocator);
  auto h = alloc.create<Handle>(alloc, static_cast<Rest&&>(rest)...);
  if (!h) return BRIVANT_OUT_OF_MEMORY;
  *out = reinterpret_cast<C*>(*h);
  return BRIVANT_SUCCESS;
}

// Releases an object made by makeObject with its own allocator; NULL does nothing.
template <class Handle>
void destroyObject(Handle* h) {
  if (h == nullptr) return;
  const Allocator alloc = h->alloc;
  alloc.destroy(h);
}

}  // namespace brivant::terminal::c
