// A growable array of trivially copyable values whose allocation failures are values. The
// library cannot use standard containers (built without exceptions, a failed allocation there
// would abort), so every growable buffer in the library is one of these.
//
// Every operation accepts arguments that point into the list's own storage (`list.append(list[0])`,
// `list.appendSlice(list.items())`): values are taken by copy before the storage can move, and
// slices of the list are found again after it grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/panic.h"

namespace brivant::datastruct {

template <class T>
class ArrayList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ArrayList(Allocator alloc) : alloc_(alloc) {}
  ArrayList(const ArrayList&) = delete;
  ArrayList& operator=(const ArrayList&) = delete;
  ArrayList(ArrayList&& o) noexcept : alloc_(o.alloc_), buf_(o.buf_), len_(o.len_) {
    o.buf_ = {};
    o.len_ = 0;
  }
  ArrayList& operator=(ArrayList&& o) noexcept {
    if (this != &o) {
      deinit();
      alloc_ = o.alloc_;
      buf_ = o.buf_;
      len_ = o.len_;
      o.buf_ = {};
      o.len_ = 0;
    }
    return *this;
  }
  ~ArrayList() { deinit(); }

  // Releases the storage; the list is empty and usable afterwards.
  void deinit() {
    alloc_.free(buf_);
    buf_ = {};
    len_ = 0;
  }

  Allocator allocator() const { return alloc_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t capacity() const { return buf_.size(); }
  T* data() { return buf_.data(); }
  const T* data() const { return buf_.data(); }
  std::span<T> items() { return buf_.first(len_); }
  std::span<const T> items() const { return std::span<const T>(buf_.data(), len_); }
  T& operator[](size_t i) { return buf_[i]; }
  const T& operator[](size_t i) const { return buf_[i]; }
  T& back() { return buf_[len_ - 1]; }
  T* begin() { return buf_.data(); }
  T* end() { return buf_.data() + len_; }
  const T* begin() const { return buf_.data(); }
  const T* end() const { return buf_.data() + len_; }

  void clear() { len_ = 0; }
  T pop() { return buf_[--len_]; }
  void shrinkRetainingCapacity(size_t n) {
    BRIVANT_ASSERT(n <= len_);
    len_ = n;
  }

  // Makes room for at least n elements in total (growing by half again, at least 8).
  [[nodiscard]] Result<void> ensureTotalCapacity(size_t n) {
    if (n <= buf_.size()) return {};
    size_t cap = std::max<size_t>(buf_.size(), 8);
    while (cap < n) {
      const size_t next = cap + cap / 2;
      cap = next > cap ? next : n;
    }
    return ensureTotalCapacityPrecise(cap);
  }

  // Makes room for exactly n elements (when more than the current capacity).
  [[nodiscard]] Result<void> ensureTotalCapacityPrecise(size_t n) {
    if (n <= buf_.size()) return {};
    buf_ = BRIVANT_TRY(alloc_.realloc(buf_, n));
    return {};
  }

  [[nodiscard]] Result<void> ensureUnusedCapacity(size_t n) {
    if (n > SIZE_MAX - len_) return fail(Error::OutOfMemory);
    return ensureTotalCapacity(len_ + n);
  }

  [[nodiscard]] Result<void> append(T v) {
    BRIVANT_TRY(ensureUnusedCapacity(1));
    buf_[len_++] = v;
    return {};
  }

  [[nodiscard]] Result<void> appendSlice(std::span<const T> s) {
    if (s.empty()) return {};
    // A slice of this list moves with the storage when it grows.
    const bool own = ownsPointer(s.data());
    const size_t offset = own ? size_t(s.data() - buf_.data()) : 0;
    BRIVANT_TRY(ensureUnusedCapacity(s.size()));
    const T* src = own ? buf_.data() + offset : s.data();
    std::memmove(buf_.data() + len_, src, s.size_bytes());
    len_ += s.size();
    return {};
  }

  // Appends n copies of v.
  [[nodiscard]] Result<void> appendNTimes(T v, size_t n) {
    BRIVANT_TRY(ensureUnusedCapacity(n));
    std::fill_n(buf_.data() + len_, n, v);
    len_ += n;
    return {};
  }

  // Grows or shrinks the length; new elements are undefined.
  [[nodiscard]] Result<void> resize(size_t n) {
    BRIVANT_TRY(ensureTotalCapacity(n));
    len_ = n;
    return {};
  }

  // Only after ensureUnusedCapacity: cannot fail.
  void appendAssumeCapacity(T v) {
    BRIVANT_ASSERT(len_ < buf_.size());
    buf_[len_++] = v;
  }

  void orderedRemove(size_t i) {
    BRIVANT_ASSERT(i < len_);
    std::memmove(buf_.data() + i, buf_.data() + i + 1, (len_ - i - 1) * sizeof(T));
    len_--;
  }

  void swapRemove(size_t i) {
    BRIVANT_ASSERT(i < len_);
    buf_[i] = buf_[len_ - 1];
    len_--;
  }

  [[nodiscard]] Result<void> insert(size_t i, T v) {
    BRIVANT_ASSERT(i <= len_);
    BRIVANT_TRY(ensureUnusedCapacity(1));
    std::memmove(buf_.data() + i + 1, buf_.data() + i, (len_ - i) * sizeof(T));
    buf_[i] = v;
    len_++;
    return {};
  }

  // Hands the storage (exactly len elements long, shrunk if needed) to the caller.
  [[nodiscard]] Result<std::span<T>> toOwnedSlice() {
    std::span<T> out;
    if (len_ == buf_.size()) {
      out = buf_;
    } else {
      out = BRIVANT_TRY(alloc_.realloc(buf_, len_));
    }
    buf_ = {};
    len_ = 0;
    return out;
  }

 private:
  // Whether p points into the storage (compared as addresses: p may belong to another object).
  bool ownsPointer(const T* p) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto lo = reinterpret_cast<uintptr_t>(buf_.data());
    return !buf_.empty() && a >= lo && a < lo + buf_.size_bytes();
  }

  Allocator alloc_;
  std::span<T> buf_;
  size_t len_ = 0;
};

}  // namespace brivant::datastruct
