// A fixed-capacity ring of trivially copyable values: elements are added at the head and dropped
// from the tail (the oldest). The storage is the caller's to grow: `rotateToStart` puts the
// oldest element at index 0 so the storage can be reallocated to a larger size in place. The
// search window keeps its page text and page records in two of these.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/panic.h"

namespace brivant::datastruct::circ_buf {

// `kZeroFill`: dropped elements are overwritten with zero bytes.
template <class T, bool kZeroFill>
class CircBuf {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  enum class Direction : uint8_t { forward, reverse };

  explicit CircBuf(Allocator alloc) : alloc_(alloc) {}
  CircBuf(const CircBuf&) = delete;
  CircBuf& operator=(const CircBuf&) = delete;
  ~CircBuf() { deinit(); }

  void deinit() {
    alloc_.free(storage_);
    storage_ = {};
    head_ = tail_ = 0;
    full_ = false;
  }

  size_t capacity() const { return storage_.size(); }
  size_t len() const {
    if (full_) return storage_.size();
    return head_ >= tail_ ? head_ - tail_ : storage_.size() - (tail_ - head_);
  }
  bool empty() const { return len() == 0; }

  // Element i counted from the oldest.
  T& at(size_t i) { return storage_[(tail_ + i) % storage_.size()]; }
  const T& at(size_t i) const { return storage_[(tail_ + i) % storage_.size()]; }

  struct Slices {
    std::span<T> first;
    std::span<T> second;
  };

  // Up to two contiguous slices covering elements offset .. offset + n - 1 from the oldest.
  // offset + n must not exceed the capacity; a range past the length becomes part of the
  // buffer (the head advances).
  Slices getPtrSlice(size_t offset, size_t n) {
    if (n == 0) return {};
    const size_t cap = storage_.size();
    BRIVANT_ASSERT(offset + n <= cap);
    const size_t length = len();
    if (offset + n > length) {
      head_ = (head_ + (offset + n - length)) % cap;
      full_ = head_ == tail_;
    }
    const size_t start = (tail_ + offset) % cap;
    const size_t end = start + n;
    if (end <= cap) return {storage_.subspan(start, n), {}};
    return {storage_.subspan(start), storage_.first(end - cap)};
  }

  // Drops the min(n, len) oldest elements.
  void deleteOldest(size_t n) {
    BRIVANT_ASSERT(n <= storage_.size());
    n = std::min(n, len());
    if (n == 0) return;
    if constexpr (kZeroFill) {
      const size_t cap = storage_.size();
      const size_t first = std::min(n, cap - tail_);
      std::memset(static_cast<void*>(storage_.data() + tail_), 0, first * sizeof(T));
      if (n > first) std::memset(static_cast<void*>(storage_.data()), 0, (n - first) * sizeof(T));
    }
    tail_ = (tail_ + n) % storage_.size();
    full_ = false;
  }

  // Empties the buffer, keeping its storage.
  void clear() {
    if constexpr (kZeroFill) {
      if (!storage_.empty())
        std::memset(static_cast<void*>(storage_.data()), 0, storage_.size_bytes());
    }
    head_ = tail_ = 0;
    full_ = false;
  }

  // Appends one element; the buffer must not be full.
  void append(const T& v) {
    BRIVANT_ASSERT(!full_ && !storage_.empty());
    storage_[head_] = v;
    head_ = (head_ + 1) % storage_.size();
    full_ = head_ == tail_;
  }

  // Grows the storage to exactly n elements (n above the capacity), keeping the contents in
  // order from index 0; new elements are zeroed. OutOfMemory leaves the buffer as it was.
  [[nodiscard]] Result<void> growExact(size_t n) {
    BRIVANT_ASSERT(n > storage_.size());
    const size_t length = len();
    rotateToStart();
    std::span<T> grown = BRIVANT_TRY(alloc_.realloc(storage_, n));
    std::memset(static_cast<void*>(grown.data() + length), 0, (n - length) * sizeof(T));
    storage_ = grown;
    tail_ = 0;
    head_ = length;
    full_ = false;
    return {};
  }

  class Iterator {
   public:
    Iterator(const CircBuf& b, Direction d) : buf_(b), dir_(d) {}
    std::optional<T> next() {
      if (i_ >= buf_.len()) return std::nullopt;
      const size_t k = dir_ == Direction::forward ? i_ : buf_.len() - 1 - i_;
      i_++;
      return buf_.at(k);
    }

   private:
    const CircBuf& buf_;
    Direction dir_;
    size_t i_ = 0;
  };
  Iterator iterator(Direction d) const { return Iterator(*this, d); }

 private:
  // Moves the contents so that the oldest element is at index 0.
  void rotateToStart() {
    if (tail_ == 0) return;
    const size_t cap = storage_.size();
    // Reverse-three rotation: no extra memory.
    auto rev = [&](size_t a, size_t b) {  // [a, b)
      while (a + 1 < b) {
        std::swap(storage_[a], storage_[b - 1]);
        a++;
        b--;
      }
    };
    rev(0, tail_);
    rev(tail_, cap);
    rev(0, cap);
    head_ = (head_ + cap - tail_) % cap;
    if (full_) head_ = 0;
    tail_ = 0;
  }

  Allocator alloc_;
  std::span<T> storage_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace brivant::datastruct::circ_buf
