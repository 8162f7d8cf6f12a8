#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "page/PageList_test_util.h"

namespace brivant::terminal {
namespace {

using namespace testing_util;

struct PageListCompress : PageListTest {};

TEST_F(PageListCompress, CompressedPageComesBackByteForByte) {
  PageList list = make(80, 24);
  for (uint16_t y = 0; y < 24; y++) writeRow(pinAt(list, PointTag::active, 0, y), "row text");
  Node* node = list.first;
  const std::vector<uint8_t> before(node->page.memory.begin(), node->page.memory.end());
  const auto text = screenText(list);
  ASSERT_TRUE(list.compressPage(node));
  EXPECT_TRUE(node->isCompressed());
  EXPECT_LT(node->compressed.len, before.size() / 10);
  EXPECT_FALSE(list.compressPage(node)) << "already compressed";
  // Readers that must not change the list see a copy.
  auto copy = node->pagePreservingState(general.allocator());
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), copy->page.memory.begin()));
  copy->release();
  EXPECT_TRUE(node->isCompressed());
  node->restore();
  EXPECT_FALSE(node->isCompressed());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), node->page.memory.begin()));
  EXPECT_EQ(screenText(list), text);
  EXPECT_VALID(list);
}

TEST_F(PageListCompress, IncompressiblePageStaysResidentAndTheScratchComesBackZeroed) {
  PageList list = make(80, 24);
  Node* node = list.first;
  std::mt19937 rng(1);
  for (auto& b : node->page.memory) b = static_cast<uint8_t>(rng());
  EXPECT_FALSE(list.compressPage(node));
  EXPECT_FALSE(node->isCompressed());
  // The next page from the pool starts blank.
  auto fresh = list.createPage(node->page.capacity);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->page.verify(), nullptr);
  list.destroyNode(*fresh);
  std::memset(node->page.memory.data(), 0, node->page.memory.size());
  node->page = page::Page::init(node->page.memory, node->page.capacity);
  node->page.size.rows = 24;
}

// Over a page allocator whose fresh memory is not zero, the scratch buffer the pool had never
// handed out goes back to it blank: the next page laid over it is valid.
TEST_F(PageListCompress, AFreshScratchBufferGoesBackBlank) {
  PageList list = make(181, 5);
  while (nodeCount(list) < 2) ASSERT_TRUE(list.grow().has_value());
  ASSERT_GT(list.pool.pages.freeCount(), 0u);
  ASSERT_TRUE(list.compressPage(list.first));
  while (nodeCount(list) < 3) ASSERT_TRUE(list.grow().has_value());
  EXPECT_VALID(list);
}

TEST_F(PageListCompress, OutOfMemoryLeavesThePageResident) {
  PageList list = make(80, 24);
  Node* node = list.first;
  general.failAt(0, true);
  EXPECT_FALSE(list.compressPage(node));
  general.neverFail();
  EXPECT_FALSE(node->isCompressed());
  EXPECT_VALID(list);
}

}  // namespace
}  // namespace brivant::terminal
