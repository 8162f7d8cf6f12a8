/*
 * Searches a bitmap for a run of free chunks, marks the first fit as used and returns its bit
 * index; it also clears runs again. findFreeChunks picks one of three searches by run length: the
 * first zero bit for one chunk, a shift-and-mask test inside a word for 2 to 64, and findLong
 * above that. Bits are set only once a whole fit is known, so a failed search leaves the words
 * unchanged.
 */
#include "page/bitmap_allocator.h"

#include <bit>

#include "lib/panic.h"

namespace brivant::terminal::bitmap_allocator {

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

// count low bits set (count 1..64).
constexpr uint64_t lowMask(size_t count) { return count >= 64 ? kAll : (uint64_t{1} << count) - 1; }

std::optional<size_t> findLong(std::span<uint64_t> words, size_t count) {
  size_t e = 0;
  while (e < words.size()) {
    const size_t g = static_cast<size_t>(std::countl_zero(words[e]));
    if (g == 0) {
      e++;
      continue;
    }
    // count is above 64 here and g at most 64, so r is at least 1. For count 100 and g 39, 61 bits
    // are left for the next word.
    size_t r = count - g;
    size_t w = e + 1;
    bool restart = false;
    while (r > 64) {
      if (w >= words.size()) return std::nullopt;
      if (words[w] != 0) {
        restart = true;
        break;
      }
      r -= 64;
      w++;
    }
    if (!restart) {
      if (w >= words.size()) return std::nullopt;
      if (static_cast<size_t>(std::countr_zero(words[w])) >= r) {
        // Top g bits of e, whole words between, low r bits of w.
        words[e] |= ~lowMask(64 - g);
        for (size_t i = e + 1; i < w; i++) words[i] = kAll;
        words[w] |= lowMask(r);
        return e * 64 + 64 - g;
      }
    }
    e = w;  // restart the search at the word that broke the run
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> findFreeChunks(std::span<uint64_t> words, size_t count) {
  BRIVANT_ASSERT(count > 0);
  if (words.empty()) return std::nullopt;
  if (count == 1) {
    for (size_t i = 0; i < words.size(); i++) {
      if (words[i] != kAll) {
        const size_t bit = static_cast<size_t>(std::countr_one(words[i]));
        words[i] |= uint64_t{1} << bit;
        return i * 64 + bit;
      }
    }
    return std::nullopt;
  }
  if (count <= 64) {
    for (size_t i = 0; i < words.size(); i++) {
      const uint64_t f = ~words[i];
      uint64_t starts = f;
      // After step s a start bit survives only if it and the s bits above it are free; the shift
      // brings in zeros at the top, which stops runs at the word's end.
      for (size_t s = 1; s < count && starts != 0; s++) starts &= f >> s;
      if (starts != 0) {
        const size_t bit = static_cast<size_t>(std::countr_zero(starts));
        words[i] |= lowMask(count) << bit;
        return i * 64 + bit;
      }
    }
    return std::nullopt;
  }
  return findLong(words, count);
}

void clearBits(std::span<uint64_t> words, size_t k, size_t count) {
  size_t w = k / 64;
  size_t bit = k % 64;
  while (count > 0) {
    const size_t n = count < 64 - bit ? count : 64 - bit;
    words[w] &= ~(lowMask(n) << bit);
    count -= n;
    bit = 0;
    w++;
  }
}

}  // namespace brivant::terminal::bitmap_allocator
