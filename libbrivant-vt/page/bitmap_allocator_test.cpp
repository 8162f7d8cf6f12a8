/*
 * Checks the bitmap search against a slow bit-by-bit model, then the allocator built on it. One
 * test feeds the same random words to both searches and compares the result and the changed words.
 * The fixture tests run a three-word allocator inside a zeroed byte vector and cover its layout,
 * the hint and the separation of live runs. Seeds are fixed, so a failure repeats.
 */
#include "page/bitmap_allocator.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

namespace brivant::terminal::bitmap_allocator {
namespace {

bool isFree(const std::vector<uint64_t>& w, size_t k) { return ((w[k / 64] >> (k % 64)) & 1) == 0; }

// The plain twin of findFreeChunks: the same shapes, found bit by bit.
std::optional<size_t> findPlain(std::vector<uint64_t>& w, size_t count) {
  const size_t total = w.size() * 64;
  auto mark = [&](size_t start) {
    for (size_t k = start; k < start + count; k++) w[k / 64] |= uint64_t{1} << (k % 64);
    return start;
  };
  if (count <= 64) {
    for (size_t word = 0; word < w.size(); word++) {
      for (size_t s = 0; s + count <= 64; s++) {
        bool ok = true;
        for (size_t i = 0; i < count && ok; i++) ok = isFree(w, word * 64 + s + i);
        if (ok) return mark(word * 64 + s);
      }
    }
    return std::nullopt;
  }
  size_t e = 0;
  while (e < w.size()) {
    size_t g = 0;
    while (g < 64 && isFree(w, e * 64 + 63 - g)) g++;
    if (g == 0) {
      e++;
      continue;
    }
    const size_t start = e * 64 + 64 - g;
    // Later starts lie further right, so once this one runs past the end none of them can fit
    // either.
    if (start + count > total) return std::nullopt;
    size_t k = start;
    while (k < start + count && isFree(w, k)) k++;
    if (k == start + count) return mark(start);
    // k is the first used bit and lies past word e, since the top g bits of e are free, so the
    // search moves forward.
    e = k / 64;
  }
  return std::nullopt;
}

TEST(FindFreeChunks, MatchesPlainTwinOnRandomBitmaps) {
  std::mt19937_64 rng(3);
  for (int iter = 0; iter < 20000; iter++) {
    std::vector<uint64_t> words(1 + rng() % 5);
    // The mix gives wholly free words, full words, words with about a quarter of the bits set, and
    // words with free low bits where a long run can end.
    for (auto& x : words) {
      switch (rng() % 4) {
        case 0:
          x = 0;
          break;
        case 1:
          x = ~uint64_t{0};
          break;
        case 2:
          x = rng() & rng();
          break;
        default:
          x = rng() << (rng() % 64);
          break;
      }
    }
    // About half the draws stay within 64 and the others reach up to 260, so both the one-word and
    // the long search run.
    const size_t count = 1 + rng() % (rng() % 2 ? 64 : 260);
    std::vector<uint64_t> a = words, b = words;
    const auto fast = findFreeChunks(a, count);
    const auto plain = findPlain(b, count);
    ASSERT_EQ(fast, plain) << "count " << count;
    ASSERT_EQ(a, b);
  }
}

TEST(FindFreeChunks, ShapeRules) {
  // A run of 2..64 never crosses a word: 39 free at the top of one word and 39 at the bottom of
  // the next do not make a 40-chunk run.
  std::vector<uint64_t> w = {~uint64_t{0} >> 39, ~uint64_t{0} << 39};
  // Bits 25 to 63 of the first word and 0 to 38 of the second are free: 78 in a row, yet neither
  // word holds 40.
  EXPECT_EQ(findFreeChunks(w, 40), std::nullopt);
  EXPECT_EQ(findFreeChunks(w, 39), std::optional<size_t>(25));
  // A long run needs a word after the last one: not found.
  std::vector<uint64_t> one = {0};
  EXPECT_EQ(findFreeChunks(one, 65), std::nullopt);
  std::vector<uint64_t> two = {0, 0};
  EXPECT_EQ(findFreeChunks(two, 65), std::optional<size_t>(0));
  EXPECT_EQ(two[0], ~uint64_t{0});
  EXPECT_EQ(two[1], 1u);
  std::vector<uint64_t> none;
  EXPECT_EQ(findFreeChunks(none, 1), std::nullopt);
}

class BitmapAllocatorTest : public testing::Test {
 protected:
  using Alloc = BitmapAllocator<16>;
  void SetUp() override {
    layout = Alloc::layout(16 * 64 * 3);
    buf.assign(layout.total_size, 0);
    alloc = Alloc::initAssumeZeroed(0, layout);
  }
  uint8_t* base() { return buf.data(); }
  Layout layout;
  std::vector<uint8_t> buf;
  Alloc alloc;
};

TEST_F(BitmapAllocatorTest, LayoutRoundsToWholeWords) {
  EXPECT_EQ(Alloc::layout(1).bitmap_count, 1u);
  EXPECT_EQ(Alloc::layout(16 * 64 + 1).bitmap_count, 2u);
  EXPECT_EQ(Alloc::layout(0).total_size, 0u);
  EXPECT_EQ(layout.chunks_start, 24u);
  EXPECT_EQ(layout.total_size, 24u + 3 * 64 * 16);
}

TEST_F(BitmapAllocatorTest, HintSkipsFullWordsAndFreeLowersIt) {
  std::vector<std::span<uint32_t>> runs;
  // Four uint32_t fill one 16-byte chunk, so 64 runs use up word 0 and move the hint to 1.
  for (int i = 0; i < 64; i++) runs.push_back(*alloc.alloc<uint32_t>(base(), 4));
  EXPECT_EQ(alloc.hint, 1u);
  alloc.free(base(), runs[10]);
  EXPECT_EQ(alloc.hint, 0u);
  // Twelve bytes still round up to one chunk, and the lowered hint lets the search find the gap at
  // chunk 10.
  auto again = alloc.alloc<uint32_t>(base(), 3);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data(), runs[10].data());
  EXPECT_EQ(alloc.usedChunks(base()), 64u);
}

TEST_F(BitmapAllocatorTest, RandomAllocFreeKeepsRunsDisjoint) {
  std::mt19937 rng(5);
  std::vector<std::span<uint32_t>> live;
  // A second record of the chunks, kept apart from the bitmap: the iteration that took each one,
  // or -1 when free.
  std::vector<int> owner(alloc.totalChunks(), -1);
  for (int iter = 0; iter < 5000; iter++) {
    if (live.empty() || rng() % 3 != 0) {
      const size_t n = 1 + rng() % (rng() % 8 == 0 ? 400 : 40);
      auto r = alloc.alloc<uint32_t>(base(), n);
      if (!r) {
        EXPECT_EQ(r.error(), Error::OutOfMemory);
        continue;
      }
      const size_t first = static_cast<size_t>(reinterpret_cast<uint8_t*>(r->data()) -
                                               (base() + alloc.chunks.offset)) /
                           16;
      for (size_t k = first; k < first + Alloc::chunksFor(n, 4); k++) {
        ASSERT_EQ(owner[k], -1);
        owner[k] = iter;
      }
      live.push_back(*r);
    } else {
      const size_t i = rng() % live.size();
      const size_t first = static_cast<size_t>(reinterpret_cast<uint8_t*>(live[i].data()) -
                                               (base() + alloc.chunks.offset)) /
                           16;
      for (size_t k = first; k < first + Alloc::chunksFor(live[i].size(), 4); k++) owner[k] = -1;
      alloc.free(base(), live[i]);
      live.erase(live.begin() + static_cast<long>(i));
    }
    size_t used = 0;
    for (int o : owner) used += o != -1;
    ASSERT_EQ(alloc.usedChunks(base()), used);
    // alloc skips the words below the hint, so a free bit there would never be handed out.
    for (size_t w = 0; w < alloc.hint; w++) ASSERT_EQ(alloc.bitmaps(base())[w], ~uint64_t{0});
  }
}

TEST(StringAllocator, StandardHoldsAtMost2048Bytes) {
  using Alloc = BitmapAllocator<32>;
  const Layout l = Alloc::layout(2048);
  std::vector<uint8_t> buf(l.total_size, 0);
  Alloc a = Alloc::initAssumeZeroed(0, l);
  // 2049 bytes need 65 chunks, a long run, and the layout for 2048 bytes has only one bitmap word.
  EXPECT_FALSE(a.alloc<uint8_t>(buf.data(), 2049).has_value());
  auto all = a.alloc<uint8_t>(buf.data(), 2048);
  ASSERT_TRUE(all.has_value());
  // The hint now equals bitmap_count, so the search gets an empty span.
  EXPECT_FALSE(a.alloc<uint8_t>(buf.data(), 1).has_value());
}

}  // namespace
}  // namespace brivant::terminal::bitmap_allocator
