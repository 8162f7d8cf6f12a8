// Page-relative addressing. Everything stored inside a page buffer refers to other parts of the
// same buffer by a 32-bit byte offset from the buffer start, never by address, so a page can be
// copied, compressed and restored byte for byte. Pointers exist only at the moment of access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivant::terminal::size {

// Column and row counts.
using CellCountInt = uint16_t;

using OffsetInt = uint32_t;

// A byte offset of a T inside a page buffer.
template <class T>
struct Offset {
  OffsetInt offset = 0;

  T* ptr(uint8_t* base) const { return reinterpret_cast<T*>(base + offset); }
  const T* ptr(const uint8_t* base) const { return reinterpret_cast<const T*>(base + offset); }

  friend bool operator==(Offset, Offset) = default;

  // A run of len elements starting at offset. In the buffer: len (u64) at 0, offset (u32) at 8,
  // four bytes of zero padding.
  struct Slice {
    uint64_t len = 0;
    Offset<T> offset;
    uint32_t padding_ = 0;

    std::span<T> slice(uint8_t* base) const { return {offset.ptr(base), static_cast<size_t>(len)}; }
    std::span<const T> slice(const uint8_t* base) const {
      return {offset.ptr(base), static_cast<size_t>(len)};
    }
  };
};

static_assert(sizeof(Offset<uint8_t>) == 4);
static_assert(sizeof(Offset<uint8_t>::Slice) == 16);
static_assert(offsetof(Offset<uint8_t>::Slice, offset) == 8);

// The offset of p from base. p must lie inside the buffer that starts at base.
template <class T>
Offset<T> getOffset(const uint8_t* base, const T* p) {
  return Offset<T>{static_cast<OffsetInt>(reinterpret_cast<const uint8_t*>(p) - base)};
}

}  // namespace brivant::terminal::size
