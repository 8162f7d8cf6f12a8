#include "datastruct/HashMap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::datastruct {
namespace {

// Random inserts, overwrites and removals against std::unordered_map, checking the whole
// contents after every step; keys from a small range so that collisions and tombstones pile up.
TEST(HashMap, MatchesStdUnorderedMap) {
  std::mt19937 rng(11);
  HashMap<uint32_t, uint64_t> map;
  std::unordered_map<uint32_t, uint64_t> model;
  const Allocator alloc = Allocator::c();
  for (int step = 0; step < 20000; step++) {
    const uint32_t k = rng() % 300;
    const int op = rng() % 3;
    if (op < 2) {
      const uint64_t v = rng();
      ASSERT_TRUE(map.put(alloc, k, v).has_value());
      model[k] = v;
    } else {
      EXPECT_EQ(map.remove(k), model.erase(k) == 1);
    }
    if (step % 97 == 0) {
      ASSERT_EQ(map.size(), model.size());
      size_t seen = 0;
      for (auto& e : map) {
        ASSERT_EQ(model.at(e.key), e.value);
        seen++;
      }
      ASSERT_EQ(seen, model.size());
    }
    ASSERT_EQ(map.contains(k), model.count(k) == 1);
  }
  map.deinit(alloc);
}

TEST(HashMap, RemovingWhileIteratingVisitsEveryEntryOnce) {
  HashMap<uint32_t, uint32_t> map;
  const Allocator alloc = Allocator::c();
  for (uint32_t i = 0; i < 1000; i++) ASSERT_TRUE(map.put(alloc, i, i * 2).has_value());
  size_t visited = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    visited++;
    if (it->key % 3 != 0) map.remove(it->key);
  }
  EXPECT_EQ(visited, 1000u);
  EXPECT_EQ(map.size(), 334u);
  for (uint32_t i = 0; i < 1000; i++) EXPECT_EQ(map.contains(i), i % 3 == 0);
  map.deinit(alloc);
}

TEST(HashMap, FailedGrowthLeavesTheMapUnchanged) {
  lib::FailingAllocator fa;
  HashMap<uint32_t, uint32_t> map;
  uint32_t stored = 0;
  for (size_t attempt = 0; attempt < 200; attempt++) {
    fa.failAt(attempt % 3);  // the first or the second array of a growth, or neither
    if (map.put(fa.allocator(), stored, stored).has_value()) {
      stored++;
    } else {
      fa.neverFail();
    }
    ASSERT_EQ(map.size(), stored);
    for (uint32_t i = 0; i < stored; i++) ASSERT_EQ(*map.get(i), i);
  }
  fa.neverFail();
  map.deinit(fa.allocator());
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// put() with a key and value read from the map's own entries, at the insert that makes the
// table grow (the entries move before the new one is written).
TEST(HashMap, PutWithArgumentsFromItsOwnEntriesWhileGrowing) {
  lib::FailingAllocator fa;
  HashMap<uint32_t, uint32_t> map;
  const Allocator alloc = fa.allocator();
  ASSERT_TRUE(map.put(alloc, 1, 1001).has_value());
  const size_t cap = map.capacity();
  uint32_t k = 2;
  while (map.size() * 5 + 5 <= cap * 4) {
    ASSERT_TRUE(map.put(alloc, k, 1000 + k).has_value());
    k++;
  }
  ASSERT_EQ(map.capacity(), cap);
  const HashMap<uint32_t, uint32_t>::Entry& e = *map.begin();
  const uint32_t key = e.key;
  // New key 1000 + key (no key is that large), value key: both read from the entry.
  ASSERT_TRUE(map.put(alloc, e.value, e.key).has_value());
  EXPECT_GT(map.capacity(), cap);
  ASSERT_NE(map.get(1000 + key), nullptr);
  EXPECT_EQ(*map.get(1000 + key), key);
  map.deinit(alloc);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(HashMap, ClearingAMapThatNeverAllocated) {
  HashMap<uint32_t, uint32_t> map;
  map.clearRetainingCapacity();
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace brivant::datastruct
