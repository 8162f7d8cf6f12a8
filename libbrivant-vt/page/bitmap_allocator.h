// A chunk allocator inside a page buffer: a bitmap of 64-bit words (1 = used) followed by the
// chunk area. A run of up to 64 chunks lies inside one bitmap word; a longer run starts at the
// free top of one word and continues over whole free words into the low bits of a last word.
// A zeroed buffer is an allocator with every chunk free. The header holds only offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.h"
#include "page/size.h"

namespace brivant::terminal::bitmap_allocator {

// Marks count chunks used in the first run of free chunks of that shape and returns the index
// of its first chunk, relative to the first of the given words; nothing when there is none.
std::optional<size_t> findFreeChunks(std::span<uint64_t> bitmaps, size_t count);

// Where an allocator lies, relative to its own start.
struct Layout {
  uint64_t total_size = 0;
  uint64_t bitmap_count = 0;
  uint64_t bitmap_start = 0;
  uint64_t chunks_start = 0;
};

template <size_t ChunkSize>
class BitmapAllocator {
 public:
  static constexpr size_t chunk_size = ChunkSize;

  // Enough chunks for cap bytes, rounded up to whole bitmap words.
  static constexpr Layout layout(uint64_t cap_bytes) {
    const uint64_t chunks = (cap_bytes + ChunkSize - 1) / ChunkSize;
    const uint64_t words = (chunks + 63) / 64;
    return Layout{
        .total_size = 8 * words + words * 64 * ChunkSize,
        .bitmap_count = words,
        .bitmap_start = 0,
        .chunks_start = 8 * words,
    };
  }

  static BitmapAllocator initAssumeZeroed(size::OffsetInt start, const Layout& l) {
    BitmapAllocator a;
    a.bitmap_count = l.bitmap_count;
    a.hint = 0;
    a.bitmap = {static_cast<size::OffsetInt>(start + l.bitmap_start)};
    a.chunks = {static_cast<size::OffsetInt>(start + l.chunks_start)};
    return a;
  }

  // Chunks taken by n elements of size elem_size.
  static constexpr size_t chunksFor(size_t n, size_t elem_size) {
    return (n * elem_size + ChunkSize - 1) / ChunkSize;
  }

  // A run for n elements of T (n >= 1), or OutOfMemory with nothing changed.
  template <class T>
  [[nodiscard]] Result<std::span<T>> alloc(uint8_t* base, size_t n) {
    static_assert(ChunkSize % alignof(T) == 0);
    const size_t count = chunksFor(n, sizeof(T));
    std::span<uint64_t> words = bitmaps(base);
    const size_t first = hint < bitmap_count ? static_cast<size_t>(hint) : words.size();
    const std::optional<size_t> idx = findFreeChunks(words.subspan(first), count);
    if (!idx) return fail(Error::OutOfMemory);
    const size_t chunk = first * 64 + *idx;
    while (hint < bitmap_count && words[hint] == ~uint64_t{0}) hint++;
    T* p = reinterpret_cast<T*>(base + chunks.offset + chunk * ChunkSize);
    return std::span<T>(p, n);
  }

  // Frees a run returned by alloc (the same n).
  template <class T>
  void free(uint8_t* base, std::span<T> run) {
    const size_t k =
        static_cast<size_t>(reinterpret_cast<uint8_t*>(run.data()) - (base + chunks.offset)) /
        ChunkSize;
    freeChunks(base, k, chunksFor(run.size(), sizeof(T)));
  }

  // Number of chunks in use (for checks and statistics).
  size_t usedChunks(const uint8_t* base) const;
  size_t totalChunks() const { return static_cast<size_t>(bitmap_count) * 64; }

  std::span<uint64_t> bitmaps(uint8_t* base) const {
    return {bitmap.ptr(base), static_cast<size_t>(bitmap_count)};
  }
  std::span<const uint64_t> bitmaps(const uint8_t* base) const {
    return {bitmap.ptr(base), static_cast<size_t>(bitmap_count)};
  }

  uint64_t bitmap_count = 0;
  uint64_t hint = 0;
  size::Offset<uint64_t> bitmap;
  size::Offset<uint8_t> chunks;

 private:
  void freeChunks(uint8_t* base, size_t k, size_t count);
};

// Clears count bits starting at bit k of the words.
void clearBits(std::span<uint64_t> words, size_t k, size_t count);

template <size_t ChunkSize>
size_t BitmapAllocator<ChunkSize>::usedChunks(const uint8_t* base) const {
  size_t n = 0;
  for (uint64_t w : bitmaps(base)) n += static_cast<size_t>(__builtin_popcountll(w));
  return n;
}

template <size_t ChunkSize>
void BitmapAllocator<ChunkSize>::freeChunks(uint8_t* base, size_t k, size_t count) {
  if (k / 64 < hint) hint = k / 64;
  clearBits(bitmaps(base), k, count);
}

}  // namespace brivant::terminal::bitmap_allocator
