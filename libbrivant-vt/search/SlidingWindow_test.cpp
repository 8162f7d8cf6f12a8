/*
 * Checks the ring buffer, the case folding search and the window built on them. The window tests
 * print a short line on a small terminal, append its first page and read matches or leftover
 * sizes. Expected byte counts include the line break added after a page that does not soft-wrap.
 */
#include "search/SlidingWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastruct/circ_buf.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::search::sliding_window {
namespace {

using terminal::testing::TestTerminal;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CircBuf, SlicesWrapAndGrowingKeepsTheOrder) {
  datastruct::circ_buf::CircBuf<uint8_t, true> b(Allocator::c());
  ASSERT_TRUE(b.growExact(4).has_value());
  auto s = b.getPtrSlice(0, 3);
  ASSERT_EQ(s.first.size(), 3u);
  std::memcpy(s.first.data(), "abc", 3);
  // Leaves 'c' in the third of four slots, so 'd' takes the last slot and 'e' the first.
  b.deleteOldest(2);
  EXPECT_EQ(b.len(), 1u);
  // Two more elements wrap around the end of the storage.
  s = b.getPtrSlice(1, 2);
  ASSERT_EQ(s.first.size(), 1u);
  ASSERT_EQ(s.second.size(), 1u);
  s.first[0] = 'd';
  s.second[0] = 'e';
  EXPECT_EQ(b.len(), 3u);
  // Grows while the contents are wrapped, so the elements must come out in logical order, not
  // storage order.
  ASSERT_TRUE(b.growExact(6).has_value());
  std::string got;
  auto it = b.iterator(decltype(b)::Direction::forward);
  while (auto c = it.next()) got += static_cast<char>(*c);
  EXPECT_EQ(got, "cde");
  std::string rev;
  auto rit = b.iterator(decltype(b)::Direction::reverse);
  while (auto c = rit.next()) rev += static_cast<char>(*c);
  EXPECT_EQ(rev, "edc");
  // Filling to capacity sets full; deleting more than the length drops everything.
  s = b.getPtrSlice(3, 3);
  EXPECT_EQ(b.len(), 6u);
  b.deleteOldest(6);
  EXPECT_EQ(b.len(), 0u);
}

TEST(FindFolded, AsciiLettersFoldOtherBytesExact) {
  EXPECT_EQ(findFolded(bytes("xxHeLLo"), bytes("hello")), 2u);
  // 0x89 and 0xA9 differ only by bit 5 but are not ASCII letters, so the match is the exact pair
  // at byte 3.
  EXPECT_EQ(findFolded(bytes("\xC3\x89t\xC3\xA9"), bytes("\xC3\xA9")), 3u);
  EXPECT_EQ(findFolded(bytes("[x{"), bytes("{")), 2u);  // '[' and '{' differ by bit 5 only
  // These two bytes sit just below 'A' and 'a', the lower edge of the folded range.
  EXPECT_EQ(findFolded(bytes("@"), bytes("`")), std::nullopt);
  EXPECT_EQ(findFolded(bytes("ab"), bytes("abc")), std::nullopt);
}

struct WindowFixture : ::testing::Test {
  WindowFixture() : t(20, 5) {}
  PageList::Node* page() { return t.term->screen().page_list.first; }
  TestTerminal t;
};

TEST_F(WindowFixture, ALineEndIsMappedToTheLastCell) {
  t.print("abc");
  SlidingWindow w(Allocator::c(), Direction::forward);
  ASSERT_TRUE(w.init(bytes("C\n")).has_value());
  const auto a = w.append(page());
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->wrapped);
  // Three letters and the line break; the blank cells and rows after them are trimmed.
  EXPECT_EQ(a->bytes, 4u);
  const auto m = w.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->top_x, 2u);
  // The break has no cell of its own and shares column 2 with 'c', so the match starts and ends
  // there.
  EXPECT_EQ(m->bot_x, 2u);
  ASSERT_EQ(m->chunks.size(), 1u);
  EXPECT_EQ(m->chunks[0].start, 0u);
  EXPECT_EQ(m->chunks[0].end, 1u);
}

TEST_F(WindowFixture, AFruitlessSearchKeepsAQueryLengthTail) {
  t.print("abcdef");
  SlidingWindow w(Allocator::c(), Direction::forward);
  ASSERT_TRUE(w.init(bytes("xyz")).has_value());
  ASSERT_TRUE(w.append(page()).has_value());
  EXPECT_FALSE(w.next().has_value());
  EXPECT_GE(w.dataLength(), 2u);
  // The text is 7 bytes with its line break. The only page is kept whole, and the offset moves to
  // 5, leaving 2 bytes for a match that continues on the next page.
  EXPECT_EQ(w.dataOffset(), w.dataLength() - 2);
}

TEST_F(WindowFixture, ASingleByteQueryWithoutMatchEmptiesTheWindow) {
  t.print("abcdef");
  SlidingWindow w(Allocator::c(), Direction::reverse);
  ASSERT_TRUE(w.init(bytes("q")).has_value());
  ASSERT_TRUE(w.append(page()).has_value());
  EXPECT_FALSE(w.next().has_value());
  EXPECT_EQ(w.dataLength(), 0u);
  EXPECT_EQ(w.metaCount(), 0u);
}

TEST_F(WindowFixture, OverlappingMatchesInBothDirections) {
  t.print("aaa");
  // The reversed text is a line break followed by "aaa", with matches at bytes 1 and 2. Their left
  // ends are columns 1 and 0.
  for (Direction d : {Direction::forward, Direction::reverse}) {
    SlidingWindow w(Allocator::c(), d);
    ASSERT_TRUE(w.init(bytes("AA")).has_value());
    ASSERT_TRUE(w.append(page()).has_value());
    std::vector<uint16_t> starts;
    while (const auto m = w.next()) starts.push_back(m->top_x);
    // Forward finds them left to right, reverse right to left.
    EXPECT_EQ(starts, (d == Direction::forward ? std::vector<uint16_t>{0, 1}
                                               : std::vector<uint16_t>{1, 0}));
  }
}

}  // namespace
}  // namespace brivant::terminal::search::sliding_window
