/*
 * Checks ArrayList in three ways: against a std::vector put through the same operations, under a
 * failed allocation, and with arguments that point into the list's own storage. The lists draw
 * from a FailingAllocator, whose count of live blocks must be zero at the end. Where a list cleans
 * up after itself, an inner scope destroys it before that count is read.
 */
#include "datastruct/ArrayList.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::datastruct {
namespace {

TEST(ArrayList, MatchesAVectorUnderMixedOperations) {
  lib::FailingAllocator fa;
  {
    ArrayList<uint32_t> list(fa.allocator());
    std::vector<uint32_t> model;
    // A fixed seed and unsigned wraparound give the same sequence on every run, so a failure can
    // be repeated.
    uint32_t x = 12345;
    for (int i = 0; i < 5000; i++) {
      x = x * 1103515245 + 12345;
      // Growth outweighs removal: seven evenly spread cases add 3 + 1 + 3 elements and take away
      // 2, so the list grows and reallocates many times.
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
          // The range includes size() itself, which inserts at the end.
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
  // Eight elements fill the smallest capacity exactly, so the ninth has to allocate.
  ASSERT_TRUE(list.appendNTimes(7, 8));
  fa.failAt(0, true);
  auto r = list.append(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(list[7], 7);
  fa.neverFail();
  // Length equals capacity, so the storage is handed over without a reallocation. It then belongs
  // to the test, which frees it.
  auto owned = list.toOwnedSlice();
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->size(), 8u);
  fa.allocator().free(*owned);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// Arguments that point into the list itself: the list starts as {1, 2, 3, 4}, either exactly at
// capacity (the operation must grow, moving the storage under the argument) or with room to
// spare (insert shifts the elements under its argument).
struct AliasCase {
  std::string name;
  bool at_capacity;
  std::function<Result<void>(ArrayList<uint32_t>&)> op;
  std::vector<uint32_t> want;
};

// GoogleTest finds this by its name and prints the case name instead of the raw bytes.
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class ArrayListAlias : public testing::TestWithParam<AliasCase> {};

TEST_P(ArrayListAlias, ArgumentsIntoTheOwnStorage) {
  const AliasCase& c = GetParam();
  lib::FailingAllocator fa;
  {
    ArrayList<uint32_t> list(fa.allocator());
    // The precise variant matters: ensureTotalCapacity would round 4 up to 8 and leave room to
    // spare.
    ASSERT_TRUE(list.ensureTotalCapacityPrecise(c.at_capacity ? 4 : 64));
    for (uint32_t v : {1u, 2u, 3u, 4u}) list.appendAssumeCapacity(v);
    ASSERT_TRUE(c.op(list));
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end()), c.want);
  }
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// Each expected list is what the argument's value before the call gives. Inserting l[1] at the
// front must add 2; read after the shift, that slot would hold 1.
INSTANTIATE_TEST_SUITE_P(
    ArrayList, ArrayListAlias,
    testing::Values(
        AliasCase{"AppendFirst", true, [](auto& l) { return l.append(l[0]); }, {1, 2, 3, 4, 1}},
        AliasCase{"AppendNTimesBack", true, [](auto& l) { return l.appendNTimes(l.back(), 20); },
                  [] {
                    std::vector<uint32_t> v{1, 2, 3};
                    // The original 4 plus 20 copies make 21.
                    v.insert(v.end(), 21, 4);
                    return v;
                  }()},
        AliasCase{"InsertBackAtFront",
                  true,
                  [](auto& l) { return l.insert(0, l.back()); },
                  {4, 1, 2, 3, 4}},
        AliasCase{"InsertShiftedElement",
                  false,
                  [](auto& l) { return l.insert(0, l[1]); },
                  {2, 1, 2, 3, 4}},
        AliasCase{"InsertShiftedElementGrowing",
                  true,
                  [](auto& l) { return l.insert(1, l[2]); },
                  {1, 3, 2, 3, 4}},
        AliasCase{"AppendSliceWhole",
                  true,
                  [](auto& l) { return l.appendSlice(l.items()); },
                  {1, 2, 3, 4, 1, 2, 3, 4}},
        AliasCase{"AppendSliceMiddle",
                  true,
                  [](auto& l) { return l.appendSlice(l.items().subspan(1, 2)); },
                  {1, 2, 3, 4, 2, 3}},
        AliasCase{"AppendSliceWithRoom",
                  false,
                  [](auto& l) { return l.appendSlice(l.items().subspan(2)); },
                  {1, 2, 3, 4, 3, 4}}),
    [](const testing::TestParamInfo<AliasCase>& i) { return i.param.name; });

}  // namespace
}  // namespace brivant::datastruct
