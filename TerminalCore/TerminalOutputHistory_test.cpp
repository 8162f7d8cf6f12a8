/*
 * Checks paging, eviction and decoding of the output history through its public calls. Most tests
 * work out the cursors by hand for small capacities; the last compares many appends with a string
 * that forgets nothing.
 */
#include "TerminalCore/TerminalOutputHistory.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk {
namespace {

void append(TerminalOutputHistory& h, std::string_view s) {
  h.append({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Returns n letters cycling from a to z, so a shifted or lost byte shows up in comparisons.
std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(TerminalOutputHistory, KeepsTheLastBytesAndMovesTheOldestCursor) {
  TerminalOutputHistory h(10);
  // 25 bytes into 10 drop the first 15, leaving "p" to "y" at cursors 15 to 25.
  append(h, digits(25));
  const auto r = h.read(0, 100);
  EXPECT_EQ(r["text"], digits(25).substr(15));
  EXPECT_EQ(r["oldest_cursor"], 15u);
  EXPECT_EQ(r["latest_cursor"], 25u);
  EXPECT_EQ(r["next_cursor"], 25u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["has_more"], false);
  EXPECT_EQ(r["scope"], "raw PTY output captured while MCP is enabled; byte cursor; not persisted");
  EXPECT_EQ(r["untrusted"], true);
  EXPECT_EQ(r.size(), 9u);

  const auto tail = h.read(20, 100);
  EXPECT_EQ(tail["text"], digits(25).substr(20));
  EXPECT_EQ(tail["truncated"], false);
}

TEST(TerminalOutputHistory, PagesAtTheEndAndWithSmallLimits) {
  TerminalOutputHistory h(10);
  append(h, "hello");
  // 5 is the end itself and 9 lies beyond it; both settle at 5.
  for (uint64_t at : {5u, 9u}) {
    const auto r = h.read(at, 10);
    EXPECT_EQ(r["text"], "");
    EXPECT_EQ(r["data_base64"], "");
    EXPECT_EQ(r["next_cursor"], 5u);
    EXPECT_EQ(r["has_more"], false);
  }
  // Limits below 1 count as 1, so a reader always advances while bytes remain.
  for (int64_t limit : {0, -7}) {
    const auto r = h.read(1, limit);
    EXPECT_EQ(r["text"], "e");
    EXPECT_EQ(r["next_cursor"], 2u);
    EXPECT_EQ(r["has_more"], true);
  }
}

TEST(TerminalOutputHistory, PagesStopAt32KiB) {
  TerminalOutputHistory h(200000);
  append(h, digits(100000));
  const auto r = h.read(h.start(), 1000000);
  EXPECT_EQ(r["next_cursor"], 32768u);
  EXPECT_EQ(r["has_more"], true);
  EXPECT_EQ(r["text"].get<std::string>().size(), 32768u);
}

TEST(TerminalOutputHistory, CutCharactersAreReplacedWhileTheBytesStayExact) {
  TerminalOutputHistory h(100);
  append(h,
         "ab\xE4\xB8\xAD"
         "c");  // U+4E2D is three bytes
  // The page ends after E4, the first byte of the three. The text shows one replacement character,
  // while the base64 holds 61 62 E4.
  const auto first = h.read(0, 3);
  EXPECT_EQ(first["text"], "ab\xEF\xBF\xBD");
  EXPECT_EQ(first["data_base64"], "YWLk");
  // The rest starts with B8 AD, two stray continuation bytes that are replaced one by one.
  const auto second = h.read(first["next_cursor"].get<uint64_t>(), 100);
  EXPECT_EQ(second["text"],
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(second["data_base64"], "uK1j");
}

TEST(TerminalOutputHistory, CapacityBelowOneKeepsTheLastByte) {
  TerminalOutputHistory h(0);
  EXPECT_EQ(h.capacity(), 1);
  append(h, "xyz");
  append(h, "");
  EXPECT_EQ(h.read(0, 10)["text"], "z");
  append(h, "q");
  EXPECT_EQ(h.read(0, 10)["text"], "q");
  // "xyz" moved the start to 2, the empty append changed nothing, and "q" pushed out "z".
  EXPECT_EQ(h.start(), 3u);
}

// Many appends of odd sizes against a plain string that keeps everything.
TEST(TerminalOutputHistory, AgreesWithAPlainCopyOverManyAppends) {
  TerminalOutputHistory h(37);
  std::string all;
  uint32_t seed = 7;
  for (int i = 0; i < 500; i++) {
    // A fixed seed makes each run identical. The sizes range from 0 to 49, so some chunks exceed
    // the capacity of 37 and replace the whole content.
    seed = seed * 1103515245 + 12345;
    const size_t n = (seed >> 16) % 50;
    // Starts the chunk at a, b or c while keeping its length n.
    const std::string chunk = digits(n + i % 3).substr(i % 3);
    append(h, chunk);
    all += chunk;
    const size_t kept = std::min<size_t>(all.size(), 37);
    ASSERT_EQ(h.start(), all.size() - kept);
    ASSERT_EQ(h.read(0, 100)["text"], all.substr(all.size() - kept)) << i;
  }
}

}  // namespace
}  // namespace vesk
