// A list whose elements never move once added: the first kPrealloc live inside the list itself,
// later ones in separately allocated shelves of 2, 4, 8, ... times kPrealloc elements. Small
// lists allocate nothing. The list is a plain value that does not hold its allocator: the owner
// passes it to addOne and deinit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/panic.h"

namespace brivant::datastruct::segmented_list {

template <class T, size_t kPrealloc>
struct SegmentedList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(kPrealloc > 0 && std::has_single_bit(kPrealloc));

  T prealloc_segment[kPrealloc]{};
  T** shelves = nullptr;
  size_t shelf_count = 0;
  size_t len = 0;

  size_t size() const { return len; }
  bool empty() const { return len == 0; }

  // Elements held by shelf s.
  static constexpr size_t shelfCapacity(size_t s) { return (kPrealloc * 2) << s; }

  T& at(size_t i) {
    BRIVANT_ASSERT(i < len);
    return *slot(i);
  }
  const T& at(size_t i) const { return const_cast<SegmentedList*>(this)->at(i); }

  // A new slot at the end (contents undefined); OutOfMemory leaves the list unchanged.
  [[nodiscard]] Result<T*> addOne(Allocator alloc) {
    if (len >= capacity()) {
      std::span<T> shelf = BRIVANT_TRY(alloc.alloc<T>(shelfCapacity(shelf_count)));
      auto grown = alloc.realloc(std::span<T*>(shelves, shelf_count), shelf_count + 1);
      if (!grown) {
        alloc.free(shelf);
        return fail(grown.error());
      }
      shelves = grown->data();
      shelves[shelf_count++] = shelf.data();
    }
    return slot(len++);
  }

  // Frees every shelf and the shelf array; the list is empty afterwards.
  void deinit(Allocator alloc) {
    for (size_t s = 0; s < shelf_count; s++) {
      alloc.free(std::span<T>(shelves[s], shelfCapacity(s)));
    }
    alloc.free(std::span<T*>(shelves, shelf_count));
    shelves = nullptr;
    shelf_count = 0;
    len = 0;
  }

 private:
  size_t capacity() const {
    // kPrealloc + sum of shelf capacities = kPrealloc * (2^(shelf_count+1) - 1).
    return kPrealloc * ((size_t{2} << shelf_count) - 1);
  }

  T* slot(size_t i) {
    if (i < kPrealloc) return &prealloc_segment[i];
    // Shifting the index by kPrealloc makes shelf s start at (2 kPrealloc) << s.
    const size_t j = i + kPrealloc;
    const size_t s = static_cast<size_t>(std::bit_width(j) - 1) -
                     static_cast<size_t>(std::countr_zero(kPrealloc * 2));
    return &shelves[s][j - shelfCapacity(s)];
  }
};

}  // namespace brivant::datastruct::segmented_list
