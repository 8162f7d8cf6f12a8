/*
 * Checks where stops land, how many heap bytes a width costs and that deinit gives them back,
 * reading the bitmap column by column through stops.
 */
#include "screen/Tabstops.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::terminal {
namespace {

std::vector<size_t> stops(const Tabstops& t) {
  std::vector<size_t> out;
  for (size_t c = 0; c < t.cols(); c++) {
    if (t.get(c)) out.push_back(c);
  }
  return out;
}

TEST(Tabstops, InitPlacesStopsBelowLastColumn) {
  auto t = Tabstops::init(Allocator::c(), 80, 8);
  ASSERT_TRUE(t);
  EXPECT_EQ(stops(*t), (std::vector<size_t>{8, 16, 24, 32, 40, 48, 56, 64, 72}));
  t->deinit(Allocator::c());

  auto none = Tabstops::init(Allocator::c(), 80, 0);
  EXPECT_TRUE(stops(*none).empty());
  auto one = Tabstops::init(Allocator::c(), 1, 8);
  EXPECT_TRUE(stops(*one).empty());
  // Column 16 is the last of 17, so the stop at 8 is the one that remains.
  auto exact = Tabstops::init(Allocator::c(), 17, 8);
  EXPECT_EQ(stops(*exact), (std::vector<size_t>{8}));
}

TEST(Tabstops, DynamicBytesBeyond512Columns) {
  lib::FailingAllocator fa;
  auto t512 = Tabstops::init(fa.allocator(), 512, 8);
  EXPECT_EQ(t512->dynamicBytes(), 0u);
  EXPECT_EQ(fa.liveBlocks(), 0u);
  auto t513 = Tabstops::init(fa.allocator(), 513, 8);
  EXPECT_EQ(t513->dynamicBytes(), 1u);
  auto wide = Tabstops::init(fa.allocator(), 1000, 8);
  ASSERT_TRUE(wide);
  // 992 is 124 * 8, the last multiple of 8 below column 999, and its bit lies in the heap part.
  EXPECT_TRUE(wide->get(992));
  EXPECT_FALSE(wide->get(999));
  wide->unset(992);
  EXPECT_FALSE(wide->get(992));
  wide->set(999);
  EXPECT_TRUE(wide->get(999));
  wide->clearAll();
  EXPECT_TRUE(stops(*wide).empty());
  wide->reset(8);
  EXPECT_EQ(stops(*wide).size(), 124u);
  // t512 owns no heap block, so it needs no deinit.
  t513->deinit(fa.allocator());
  wide->deinit(fa.allocator());
  EXPECT_EQ(fa.liveBlocks(), 0u);

  // 600 columns need an 11-byte heap array, which gives init an allocation that can fail.
  fa.failAt(0);
  EXPECT_EQ(Tabstops::init(fa.allocator(), 600, 8).error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace brivant::terminal
