/*
 * Checks how an APC string is classified and stored. The UnknownBuilder tests append directly
 * under a byte limit, while the ApcHandler tests run start, then feed or feedSlice, and look at
 * the resulting state tag. FailingAllocator supplies the memory where growth, capacity or leaks
 * matter, so allocation failures can be provoked and live blocks counted.
 */
#include "parser/apc.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::terminal::apc {
namespace {

// The span only borrows the characters, so a temporary string passed here lives just until the end
// of the calling statement.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

struct BuilderCase {
  uint64_t limit;
  std::vector<std::string> appends;
  std::string kept;
  bool truncated;
};

// An append that overruns is cut, not refused: with limit 4, "abc" then "def" keeps "abcd".
// Filling the limit exactly does not count as truncation until another byte arrives, and an empty
// append changes nothing.
TEST(UnknownBuilder, KeepsWhatFitsUnderTheLimit) {
  const BuilderCase cases[] = {
      {10, {"abc", "def"}, "abcdef", false},
      {4, {"abc", "def"}, "abcd", true},
      {3, {"abc", "d", "e"}, "abc", true},
      {3, {"", "ab"}, "ab", false},
      {1000,
       {std::string(600, 'x'), std::string(400, 'y'), "z"},
       std::string(600, 'x') + std::string(400, 'y'),
       true},
  };
  for (const auto& c : cases) {
    lib::FailingAllocator alloc;
    UnknownBuilder b(alloc.allocator(), c.limit);
    for (const auto& a : c.appends) b.append(bytes(a));
    EXPECT_EQ(text(b.bytes()), c.kept);
    EXPECT_EQ(b.truncated, c.truncated);
    EXPECT_LE(b.buffer.capacity(), c.limit);
  }
}

TEST(UnknownBuilder, FailedGrowthTruncatesAndAppendsNothing) {
  lib::FailingAllocator alloc;
  UnknownBuilder b(alloc.allocator(), 100);
  b.append(bytes("ab"));
  // Armed after "ab" is stored. The total of 52 bytes stays under the limit of 100, so only the
  // failed growth can set truncated.
  alloc.failAt(0, true);
  b.append(bytes(std::string(50, 'c')));
  EXPECT_EQ(text(b.bytes()), "ab");
  EXPECT_TRUE(b.truncated);
}

// Feeding the prefix byte by byte or as one run reaches the same kind.
TEST(ApcHandler, IdentifiesTheKind) {
  struct Case {
    std::string_view input;
    uint64_t unknown_limit;
    StateTag tag;
  };
  // The limit affects the tag: "25b" stays identify at 0 but becomes unknown at 8.
  const Case cases[] = {
      {"G", 0, StateTag::kitty_graphics}, {"Ga=q;", 0, StateTag::kitty_graphics},
      {"25a1;", 0, StateTag::glyph},      {"25a1;", 8, StateTag::glyph},
      {"25a", 0, StateTag::identify},     {"25a", 8, StateTag::identify},
      {"25b", 0, StateTag::identify},     {"25b", 8, StateTag::unknown},
      {"25a1x", 0, StateTag::ignore},     {"25a1x", 8, StateTag::unknown},
      {"x;", 0, StateTag::ignore},        {";", 8, StateTag::unknown},
      {"aG", 0, StateTag::identify},      {"2G", 8, StateTag::unknown},
  };
  for (const auto& c : cases) {
    for (bool bulk : {false, true}) {
      Handler h;
      h.unknown_capture_limit = c.unknown_limit;
      h.start();
      if (bulk) {
        h.feedSlice(Allocator::c(), bytes(c.input));
      } else {
        for (uint8_t b : bytes(c.input)) h.feed(Allocator::c(), b);
      }
      EXPECT_EQ(h.state.tag(), c.tag) << c.input << " bulk " << bulk;
      h.state.deinit();
    }
  }
}

// Every state frees what it owns, through takeCommand or deinit, also when allocations fail
// part-way.
TEST(ApcHandler, NothingLeaks) {
  const std::string_view inputs[] = {"Ga=T,f=24,s=1,v=1;AAAA", "25a1;payload", "zz;whatever"};
  for (auto input : inputs) {
    for (bool take : {false, true}) {
      for (size_t fail = 0; fail < 4; fail++) {
        lib::FailingAllocator alloc;
        {
          // The inner scope destroys the handler before live blocks are counted.
          Handler h;
          h.unknown_capture_limit = 64;
          h.start();
          alloc.failAt(fail);
          h.feedSlice(alloc.allocator(), bytes(input));
          if (take) {
            // A command that was taken belongs to the caller, which must release it with the same
            // allocator.
            if (auto r = h.takeCommand(); r && *r) (*r)->deinit(alloc.allocator());
            EXPECT_EQ(h.state.tag(), StateTag::inactive);
          }
        }
        EXPECT_EQ(alloc.liveBlocks(), 0u) << input;
      }
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::apc
