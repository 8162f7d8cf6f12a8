// Test allocator: forwards to the C heap, counts what is live, and fails on request so that
// every out-of-memory path can be driven. Header only; used by tests across the project.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"

namespace brivant::lib {

class FailingAllocator {
 public:
  // Fail the allocation with this index (0 = the first from now on); SIZE_MAX never fails.
  void failAt(size_t index, bool and_after = false) {
    fail_index_ = allocations_ + index;
    fail_after_ = and_after;
  }
  void neverFail() { fail_index_ = SIZE_MAX; }

  size_t allocations() const { return allocations_; }  // attempts, including failed ones
  size_t failures() const { return failures_; }
  size_t liveBlocks() const { return live_blocks_; }
  size_t liveBytes() const { return live_bytes_; }

  Allocator allocator() { return Allocator(this, &kVTable); }

  // The same allocator as a caller's C record, for tests of the C interface.
  const BrivantCAllocator* cAllocator() {
    record_ = BrivantCAllocator{this, &kVTable};
    return &record_;
  }

 private:
  bool shouldFail() {
    const size_t index = allocations_++;
    const bool fail = index == fail_index_ || (fail_after_ && index >= fail_index_);
    if (fail) failures_++;
    return fail;
  }

  static FailingAllocator& self(void* ctx) { return *static_cast<FailingAllocator*>(ctx); }

  static void* doAlloc(void* ctx, size_t len, uint8_t a, size_t ra) {
    auto& s = self(ctx);
    if (s.shouldFail()) return nullptr;
    void* p = Allocator::c().vtable()->alloc(nullptr, len, a, ra);
    if (p != nullptr) {
      s.live_blocks_++;
      s.live_bytes_ += len;
    }
    return p;
  }
  static bool doResize(void* ctx, void* p, size_t len, uint8_t a, size_t new_len, size_t ra) {
    auto& s = self(ctx);
    if (new_len > len && s.shouldFail()) return false;
    if (!Allocator::c().vtable()->resize(nullptr, p, len, a, new_len, ra)) return false;
    s.live_bytes_ = s.live_bytes_ - len + new_len;
    return true;
  }
  static void* doRemap(void* ctx, void* p, size_t len, uint8_t a, size_t new_len, size_t ra) {
    auto& s = self(ctx);
    if (s.shouldFail()) return nullptr;
    void* q = Allocator::c().vtable()->remap(nullptr, p, len, a, new_len, ra);
    if (q != nullptr) s.live_bytes_ = s.live_bytes_ - len + new_len;
    return q;
  }
  static void doFree(void* ctx, void* p, size_t len, uint8_t a, size_t ra) {
    auto& s = self(ctx);
    s.live_blocks_--;
    s.live_bytes_ -= len;
    Allocator::c().vtable()->free(nullptr, p, len, a, ra);
  }

  static constexpr allocator::VTable kVTable{doAlloc, doResize, doRemap, doFree};

  size_t allocations_ = 0;
  size_t failures_ = 0;
  size_t fail_index_ = SIZE_MAX;
  bool fail_after_ = false;
  size_t live_blocks_ = 0;
  size_t live_bytes_ = 0;
  BrivantCAllocator record_{};
};

}  // namespace brivant::lib
