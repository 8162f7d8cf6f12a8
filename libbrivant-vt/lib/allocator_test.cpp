/*
 * Checks the allocator from both sides. Recorder stands in for a caller's C allocator, logging
 * each call before handing memory work to the C heap, so tests can assert which slots ran, in what
 * order and with which arguments. Other tests drive the C heap directly, force failures through
 * FailingAllocator, and check how errors travel through BRIVANT_TRY.
 */
#include "lib/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::lib::allocator {
namespace {

// A caller's allocator that records each call as the C interface sees it.
struct Recorder {
  // One logged call: op is 'a', 'r', 'm' or 'f' for alloc, resize, remap and free; new_len stays 0
  // for alloc and free.
  struct Call {
    char op;
    size_t len;
    uint8_t align;
    size_t new_len;
  };
  std::vector<Call> calls;
  // Both default to false, which pushes Allocator::realloc onto its last path of allocate, copy
  // and free.
  bool resize_ok = false;
  bool remap_ok = false;

  static Recorder& of(void* ctx) { return *static_cast<Recorder*>(ctx); }
  static void* alloc(void* ctx, size_t len, uint8_t a, size_t) {
    of(ctx).calls.push_back({'a', len, a, 0});
    return Allocator::c().rawAlloc(len, a);
  }
  static bool resize(void* ctx, void*, size_t len, uint8_t a, size_t new_len, size_t) {
    of(ctx).calls.push_back({'r', len, a, new_len});
    // Growth is refused even when resize_ok is set, because the C heap block underneath has not
    // become larger.
    return of(ctx).resize_ok && new_len <= len;
  }
  static void* remap(void* ctx, void* p, size_t len, uint8_t a, size_t new_len, size_t) {
    of(ctx).calls.push_back({'m', len, a, new_len});
    return of(ctx).remap_ok ? Allocator::c().rawRemap(p, len, a, new_len) : nullptr;
  }
  static void free(void* ctx, void* p, size_t len, uint8_t a, size_t) {
    of(ctx).calls.push_back({'f', len, a, 0});
    Allocator::c().rawFree(p, len, a);
  }
  static constexpr BrivantCAllocatorVTable kVTable{alloc, resize, remap, free};
};

TEST(AllocatorAdapter, ForwardsEachOperationToItsSlotWithCtx) {
  Recorder rec;
  BrivantCAllocator record{&rec, &Recorder::kVTable};
  Allocator a = fromC(&record);

  void* p = a.rawAlloc(100, 4);
  ASSERT_NE(p, nullptr);
  // The C heap would accept shrinking 100 to 50, so the refusal shows that the answer came from
  // the recorder.
  EXPECT_FALSE(a.rawResize(p, 100, 4, 50));
  EXPECT_EQ(a.rawRemap(p, 100, 4, 200), nullptr);
  a.rawFree(p, 100, 4);

  ASSERT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls[0].op, 'a');
  EXPECT_EQ(rec.calls[0].len, 100u);
  EXPECT_EQ(rec.calls[0].align, 4);
  EXPECT_EQ(rec.calls[1].op, 'r');
  EXPECT_EQ(rec.calls[1].new_len, 50u);
  EXPECT_EQ(rec.calls[2].op, 'm');
  EXPECT_EQ(rec.calls[2].new_len, 200u);
  EXPECT_EQ(rec.calls[3].op, 'f');
}

TEST(AllocatorAdapter, MasksAlignmentToSixBits) {
  Recorder rec;
  BrivantCAllocator record{&rec, &Recorder::kVTable};
  Allocator a = fromC(&record);
  // 67 & 63 is 3, so the slot must see 3, an alignment of 8 bytes.
  void* p = a.rawAlloc(8, 64 + 3);
  a.rawFree(p, 8, 3);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].align, 3);
}

TEST(AllocatorAdapter, ReadsTheRecordAtEveryCall) {
  Recorder first, second;
  BrivantCAllocator record{&first, &Recorder::kVTable};
  Allocator a = fromC(&record);
  void* p = a.rawAlloc(16, 0);
  record.ctx = &second;  // the caller swaps its context while the object lives
  // The free reaches the second recorder although the first one allocated; this works because both
  // pass blocks to the same C heap.
  a.rawFree(p, 16, 0);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(second.calls.size(), 1u);
}

TEST(AllocatorAdapter, NullSelectsTheCHeap) {
  Allocator a = fromC(nullptr);
  EXPECT_EQ(a.vtable(), Allocator::c().vtable());
}

TEST(CHeap, HonoursLargeAlignments) {
  Allocator a = Allocator::c();
  // Covers both heap paths: small alignments use malloc, while 12 asks for 4096 and rounds the
  // 1000 bytes up to 4096.
  for (uint8_t log2 : {0, 3, 4, 6, 12}) {
    void* p = a.rawAlloc(1000, log2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (uintptr_t{1} << log2), 0u) << int(log2);
    std::memset(p, 0xAB, 1000);
    a.rawFree(p, 1000, log2);
  }
}

TEST(Allocator, ReallocKeepsContentsWhenMoving) {
  Recorder rec;
  BrivantCAllocator record{&rec, &Recorder::kVTable};
  Allocator a = fromC(&record);
  auto s = a.alloc<uint32_t>(4);
  ASSERT_TRUE(s);
  for (uint32_t i = 0; i < 4; i++) (*s)[i] = i + 1;
  auto t = a.realloc(*s, 1000);  // neither resize nor remap: allocate, copy, free
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[3], 4u);
  a.free(*t);
  std::string ops;
  for (auto& c : rec.calls) ops += c.op;
  // In order: the first alloc, the refused resize and remap, the new alloc, the free of the old
  // array, and the free of t.
  EXPECT_EQ(ops, "armaff");
}

TEST(Allocator, FailureIsAValueAndLeavesNothingAllocated) {
  FailingAllocator fa;
  Allocator a = fa.allocator();
  fa.failAt(0);
  auto r = a.create<std::array<int, 8>>();
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(fa.liveBlocks(), 0u);

  auto s = a.alloc<uint8_t>(10);
  ASSERT_TRUE(s);
  fa.failAt(0, /*and_after=*/true);
  // realloc reports failure only once resize, remap and a new allocation have all refused. The
  // caller then still owns the old array and must free it.
  auto grown = a.realloc(*s, 1 << 20);
  EXPECT_FALSE(grown);
  EXPECT_EQ(fa.liveBlocks(), 1u);  // the old array is untouched
  fa.neverFail();
  a.free(*s);
  EXPECT_EQ(fa.liveBlocks(), 0u);
  EXPECT_EQ(fa.liveBytes(), 0u);
}

TEST(Allocator, AllocRefusesSizesThatOverflow) {
  // The limit for 8-byte elements is SIZE_MAX / 8, so this count is refused before the byte size
  // is multiplied out.
  auto r = Allocator::c().alloc<uint64_t>(SIZE_MAX / 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfMemory);
}

Result<int> half(int v) {
  if (v % 2) return fail(Error::InvalidValue);
  return v / 2;
}
// quarter(8) goes 8, 4, 2. quarter(6) passes the first half but fails on 3, so the error comes
// from the second call.
Result<int> quarter(int v) {
  int h = BRIVANT_TRY(half(v));
  return BRIVANT_TRY(half(h));
}
Result<void> check(int v) {
  // The int is dropped; only an error leaves early, moving from a Result<int> to a Result<void>.
  BRIVANT_TRY(half(v));
  return {};
}

TEST(Try, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), Error::InvalidValue);
  EXPECT_TRUE(check(2));
  EXPECT_FALSE(check(3));
  EXPECT_EQ(errorName(Error::OutOfMemory), "OutOfMemory");
  EXPECT_EQ(errorName(Error::StyleSetNeedsRehash), "StyleSetNeedsRehash");
}

}  // namespace
}  // namespace brivant::lib::allocator
