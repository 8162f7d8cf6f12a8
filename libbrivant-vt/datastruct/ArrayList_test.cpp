#include "datastruct/ArrayList.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::datastruct {
namespace {

TEST(ArrayList, MatchesAVectorUnderMixedOperations) {
  lib::FailingAllocator fa;
  {
    ArrayList<uint32_t> list(fa.allocator());
    std::vector<uint32_t> model;
    uint32_t x = 12345;
    for (int i = 0; i < 5000; i++) {
      x = x * 1103515245 + 12345;
      switch (x % 7) {
        case 0:
        case 1:
        case 2:
          ASSERT_TRUE(list.append(x));
          model.push_back(x);
          break;
        case 3:
          if (!model.empty()) {
            size_t at = x % model.size();
            list.orderedRemove(at);
            model.erase(model.begin() + static_cast<long>(at));
          }
          break;
        case 4: {
          size_t at = model.empty() ? 0 : x % (model.size() + 1);
          ASSERT_TRUE(list.insert(at, i));
          model.insert(model.begin() + static_cast<long>(at), static_cast<uint32_t>(i));
          break;
        }
        case 5: {
          uint32_t chunk[3] = {1, 2, 3};
          ASSERT_TRUE(list.appendSlice(chunk));
          model.insert(model.end(), chunk, chunk + 3);
          break;
        }
        case 6:
          if (!model.empty()) {
            EXPECT_EQ(list.pop(), model.back());
            model.pop_back();
          }
          break;
      }
      ASSERT_EQ(std::vector<uint32_t>(list.begin(), list.end()), model);
    }
  }
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(ArrayList, FailedGrowthKeepsContents) {
  lib::FailingAllocator fa;
  ArrayList<uint8_t> list(fa.allocator());
  ASSERT_TRUE(list.appendNTimes(7, 8));
  fa.failAt(0, true);
  auto r = list.append(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(list[7], 7);
  fa.neverFail();
  auto owned = list.toOwnedSlice();
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->size(), 8u);
  fa.allocator().free(*owned);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

}  // namespace
}  // namespace brivant::datastruct
