// A pool of fixed-size items that hands back returned items without touching their contents.
// Page lists keep one for nodes and one for standard page buffers, so that scrolling in steady
// state reuses memory instead of allocating and mapping it. The free list always has room for
// every item the pool answers for, so giving an item back never needs memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/panic.h"

namespace brivant::datastruct::untouched_pool {

template <size_t kItemSize, size_t kItemAlign>
class UntouchedPool {
 public:
  // `backing` provides the items, `list_alloc` the free list's storage.
  UntouchedPool(Allocator backing, Allocator list_alloc) : backing_(backing), free_(list_alloc) {}
  UntouchedPool(const UntouchedPool&) = delete;
  UntouchedPool& operator=(const UntouchedPool&) = delete;
  UntouchedPool(UntouchedPool&& o) noexcept
      : backing_(o.backing_), free_(std::move(o.free_)), count_(o.count_), fresh_(o.fresh_) {
    o.count_ = 0;
    o.fresh_ = 0;
  }
  UntouchedPool& operator=(UntouchedPool&&) = delete;
  ~UntouchedPool() { deinit(); }

  // Creates n items up front on a free list of exactly n entries (a fresh pool only).
  [[nodiscard]] Result<void> preheat(size_t n) {
    BRIVANT_ASSERT(count_ == 0);
    BRIVANT_TRY(free_.ensureTotalCapacityPrecise(n));
    for (size_t i = 0; i < n; i++) {
      void* item = backing_.rawAlloc(kItemSize, lib::allocator::alignLog2(kItemAlign));
      if (item == nullptr) return fail(Error::OutOfMemory);
      free_.appendAssumeCapacity(item);
      count_++;
      fresh_++;
    }
    return {};
  }

  // The most recently returned item, untouched, or a new one from the backing allocator. With
  // never_used, tells whether the item is as the backing allocator gave it (preheated or new,
  // never handed out before).
  [[nodiscard]] Result<void*> create(bool* never_used = nullptr) {
    if (!free_.empty()) {
      // Items never handed out lie at the bottom of the free list, below every returned one.
      const bool fresh = free_.size() <= fresh_;
      if (fresh) fresh_ = free_.size() - 1;
      if (never_used != nullptr) *never_used = fresh;
      return free_.pop();
    }
    if (never_used != nullptr) *never_used = true;
    if (free_.capacity() < count_ + 1) {
      const size_t n = count_ + 1;
      size_t want = n + n / 2;
      want = want < n ? SIZE_MAX : want;
      want = want > SIZE_MAX - 16 ? SIZE_MAX : want + 16;
      BRIVANT_TRY(free_.ensureTotalCapacityPrecise(want));
    }
    void* item = backing_.rawAlloc(kItemSize, lib::allocator::alignLog2(kItemAlign));
    if (item == nullptr) return fail(Error::OutOfMemory);
    count_++;
    return item;
  }

  // Takes an item back without touching it.
  void destroy(void* item) {
    BRIVANT_ASSERT(free_.size() < count_);
    free_.appendAssumeCapacity(item);
  }

  // Gives an item that is out of the pool straight back to the backing allocator; the pool
  // forgets it.
  void release(void* item) {
    BRIVANT_ASSERT(count_ > free_.size());
    backing_.rawFree(item, kItemSize, lib::allocator::alignLog2(kItemAlign));
    count_--;
  }

  // Frees items from the free list until the pool answers for at most n items.
  void trimTo(size_t n) {
    while (count_ > n && !free_.empty()) {
      backing_.rawFree(free_.pop(), kItemSize, lib::allocator::alignLog2(kItemAlign));
      count_--;
      if (fresh_ > free_.size()) fresh_ = free_.size();
    }
  }

  // Every item must be back. Frees them all and the free list.
  void deinit() {
    BRIVANT_ASSERT(free_.size() == count_);
    trimTo(0);
    free_.deinit();
  }

  uint64_t count() const { return count_; }
  size_t freeCount() const { return free_.size(); }
  size_t freeCapacity() const { return free_.capacity(); }
  Allocator backing() const { return backing_; }

 private:
  Allocator backing_;
  ArrayList<void*> free_;
  uint64_t count_ = 0;
  // The free list's first fresh_ entries were never handed out.
  size_t fresh_ = 0;
};

}  // namespace brivant::datastruct::untouched_pool
