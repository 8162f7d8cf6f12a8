/*
 * Runs the list against an allocator that counts live blocks and can be told to fail. The tests
 * hold it to three promises: an element keeps its address while the list grows, the elements
 * stored inside the list cost no allocation, and an addOne that fails leaves the earlier elements
 * and the size as they were.
 */
#include "datastruct/segmented_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::datastruct::segmented_list {
namespace {

TEST(SegmentedList, ElementsStayPutAsTheListGrows) {
  lib::FailingAllocator fa;
  SegmentedList<uint32_t, 2> list;
  std::vector<uint32_t*> addresses;
  for (uint32_t i = 0; i < 300; i++) {
    auto slot = list.addOne(fa.allocator());
    ASSERT_TRUE(slot);
    **slot = i * 7;
    addresses.push_back(*slot);
    // Every earlier element is still where it was and holds its value.
    for (uint32_t k = 0; k <= i; k += 37) {
      ASSERT_EQ(&list.at(k), addresses[k]);
      ASSERT_EQ(list.at(k), k * 7);
    }
  }
  EXPECT_EQ(list.size(), 300u);
  // Shelves of 4, 8, ..., 256 hold elements 2..509: seven shelves and the shelf array.
  EXPECT_EQ(list.shelf_count, 7u);
  EXPECT_EQ(fa.liveBlocks(), 8u);
  list.deinit(fa.allocator());
  EXPECT_EQ(fa.liveBlocks(), 0u);
  EXPECT_TRUE(list.empty());
}

TEST(SegmentedList, SmallListsAllocateNothing) {
  lib::FailingAllocator fa;
  fa.failAt(0, true);
  SegmentedList<uint64_t, 2> list;
  ASSERT_TRUE(list.addOne(fa.allocator()));
  ASSERT_TRUE(list.addOne(fa.allocator()));
  EXPECT_EQ(fa.allocations(), 0u);
  // The third element is past the two inline ones, so it needs the first shelf. The length is
  // raised only once that shelf is in place, so it stays at 2 here.
  EXPECT_FALSE(list.addOne(fa.allocator()));
  EXPECT_EQ(list.size(), 2u);
  list.deinit(fa.allocator());
}

TEST(SegmentedList, FailedGrowthLeavesTheListUnchanged) {
  lib::FailingAllocator fa;
  for (size_t fail = 0; fail < 6; fail++) {
    SegmentedList<uint32_t, 2> list;
    fa.failAt(fail);
    size_t added = 0;
    for (uint32_t i = 0; i < 40; i++) {
      auto slot = list.addOne(fa.allocator());
      if (slot) {
        **slot = static_cast<uint32_t>(added++);
      }
    }
    fa.neverFail();
    EXPECT_EQ(list.size(), added);
    for (size_t k = 0; k < added; k++) EXPECT_EQ(list.at(k), k);
    // A growth asks for the shelf first and the shelf array second. When the array is refused,
    // addOne gives the shelf back itself, because deinit only knows shelves that were entered in
    // the array.
    list.deinit(fa.allocator());
    EXPECT_EQ(fa.liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace brivant::datastruct::segmented_list
