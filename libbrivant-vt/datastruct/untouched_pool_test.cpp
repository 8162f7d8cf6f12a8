/*
 * Checks which item the pool hands out next, how many items it answers for and what happens when
 * memory runs out. Items travel between the caller and a last-in, first-out free list, and the
 * tests follow them by address, by count and by the blocks live in each allocator. An item still
 * out when a pool is deinitialised or destroyed trips the pool's assertion, so each test returns
 * or releases what it took.
 */
#include "datastruct/untouched_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::datastruct::untouched_pool {
namespace {

using Pool = UntouchedPool<64, 16>;

// Items and free list storage come from separate allocators, so that each can be counted, and made
// to fail, without disturbing the other.
struct PoolTest : testing::Test {
  lib::FailingAllocator backing;
  lib::FailingAllocator list;
};

TEST_F(PoolTest, ReturnsTheMostRecentItemUntouched) {
  Pool pool(backing.allocator(), list.allocator());
  void* a = *pool.create();
  void* b = *pool.create();
  EXPECT_EQ(pool.count(), 2u);
  // n = 1: 1 + 0 + 16 entries.
  EXPECT_EQ(pool.freeCapacity(), 17u);
  std::memset(b, 0x7E, 64);
  pool.destroy(a);
  pool.destroy(b);
  void* again = *pool.create();
  EXPECT_EQ(again, b);
  EXPECT_EQ(static_cast<uint8_t*>(again)[63], 0x7E);
  EXPECT_EQ(*pool.create(), a);
  EXPECT_EQ(backing.liveBlocks(), 2u);
  pool.destroy(a);
  pool.destroy(b);
  pool.deinit();
  EXPECT_EQ(backing.liveBlocks(), 0u);
  EXPECT_EQ(list.liveBlocks(), 0u);
}

TEST_F(PoolTest, PreheatCreatesExactlyThatManyOnAnExactFreeList) {
  Pool pool(backing.allocator(), list.allocator());
  ASSERT_TRUE(pool.preheat(4).has_value());
  EXPECT_EQ(pool.count(), 4u);
  EXPECT_EQ(pool.freeCount(), 4u);
  EXPECT_EQ(pool.freeCapacity(), 4u);
  EXPECT_EQ(backing.liveBlocks(), 4u);
  std::vector<void*> items;
  // The first four come from the preheated list. The fifth finds it empty with a capacity of 4, so
  // the list first grows to 5 + 2 + 16 = 23 entries and then a new item is allocated.
  for (int i = 0; i < 5; i++) items.push_back(*pool.create());
  EXPECT_EQ(std::set<void*>(items.begin(), items.end()).size(), 5u);
  EXPECT_EQ(pool.count(), 5u);
  EXPECT_GE(pool.freeCapacity(), pool.count());
  for (void* p : items) pool.destroy(p);
}

// Preheated and new items are reported never used until handed out once; returned ones never
// are, whatever the order of returns, trims and new creations.
TEST_F(PoolTest, TellsItemsNeverHandedOut) {
  Pool pool(backing.allocator(), list.allocator());
  ASSERT_TRUE(pool.preheat(3).has_value());
  bool fresh = false;
  void* a = *pool.create(&fresh);
  EXPECT_TRUE(fresh);
  pool.destroy(a);
  // After the return the list holds 3 items of which the lowest 2 are unused. 3 is above 2, so the
  // top one is reported as used; the next two calls see 2 against 2 and 1 against 1.
  EXPECT_EQ(*pool.create(&fresh), a);
  EXPECT_FALSE(fresh);
  void* b = *pool.create(&fresh);
  EXPECT_TRUE(fresh);
  void* c = *pool.create(&fresh);
  EXPECT_TRUE(fresh);
  void* d = *pool.create(&fresh);  // from the backing allocator
  EXPECT_TRUE(fresh);
  for (void* p : {a, b, c, d}) pool.destroy(p);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(pool.create(&fresh).has_value());
    EXPECT_FALSE(fresh) << i;
  }
  for (void* p : {a, b, c, d}) pool.destroy(p);

  Pool other(backing.allocator(), list.allocator());
  ASSERT_TRUE(other.preheat(3).has_value());
  void* e = *other.create(&fresh);
  other.destroy(e);
  other.trimTo(2);  // frees e, the only returned item
  void* f = *other.create(&fresh);
  EXPECT_TRUE(fresh);
  void* g = *other.create(&fresh);
  EXPECT_TRUE(fresh);
  other.destroy(f);
  other.destroy(g);
  other.deinit();
  pool.deinit();
}

TEST_F(PoolTest, ReleaseForgetsAndTrimFrees) {
  Pool pool(backing.allocator(), list.allocator());
  ASSERT_TRUE(pool.preheat(3).has_value());
  void* a = *pool.create();
  // A released item lowers the count but was not on the free list, so the two preheated items left
  // there are not affected.
  pool.release(a);
  EXPECT_EQ(pool.count(), 2u);
  EXPECT_EQ(backing.liveBlocks(), 2u);
  pool.trimTo(1);
  EXPECT_EQ(pool.count(), 1u);
  EXPECT_EQ(backing.liveBlocks(), 1u);
}

// Every allocation the pool makes may fail; the pool stays consistent and leaks nothing.
TEST_F(PoolTest, FailuresLeaveThePoolConsistent) {
  for (size_t fail = 0; fail < 4; fail++) {
    for (bool fail_list : {false, true}) {
      Pool pool(backing.allocator(), list.allocator());
      (fail_list ? list : backing).failAt(fail);
      std::vector<void*> got;
      for (int i = 0; i < 3; i++) {
        auto r = pool.create();
        if (r) got.push_back(*r);
      }
      // The count rises only after an item was obtained, and room on the free list is secured
      // before the item, so a refusal at either step leaves nothing to undo.
      EXPECT_EQ(pool.count(), got.size());
      EXPECT_EQ(backing.liveBlocks(), got.size());
      for (void* p : got) pool.destroy(p);
      pool.deinit();
      backing.neverFail();
      list.neverFail();
      EXPECT_EQ(backing.liveBlocks(), 0u);
      EXPECT_EQ(list.liveBlocks(), 0u);
    }
  }
}

}  // namespace
}  // namespace brivant::datastruct::untouched_pool
