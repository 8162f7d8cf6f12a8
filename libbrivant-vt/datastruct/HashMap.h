// A growable open-addressing hash map of trivially copyable keys and values whose allocation
// failures are values. The allocator is passed to every call that may allocate (the owner
// keeps it), so the map itself is a plain member that needs no set-up.
//
// Linear probing over a power-of-two table; removal leaves a tombstone, so removing entries
// while iterating is safe (the iteration continues with the next entry). Inserting while
// iterating is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "lib/allocator.h"
#include "lib/panic.h"

namespace brivant::datastruct {

// A 64-bit mix of an integer (splitmix64's finaliser).
constexpr uint64_t mixHash(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

template <class K>
struct DefaultHash {
  uint64_t operator()(const K& k) const {
    static_assert(std::is_integral_v<K>, "give a hash for non-integer keys");
    return mixHash(uint64_t(k));
  }
};

template <class K, class V, class Hash = DefaultHash<K>>
class HashMap {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);

 public:
  struct Entry {
    K key;
    V value;
  };

  HashMap() = default;
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;
  HashMap(HashMap&& o) noexcept { *this = std::move(o); }
  HashMap& operator=(HashMap&& o) noexcept {
    BRIVANT_ASSERT(meta_.empty() || this == &o);  // the old storage would leak
    meta_ = o.meta_;
    entries_ = o.entries_;
    size_ = o.size_;
    tombstones_ = o.tombstones_;
    o.meta_ = {};
    o.entries_ = {};
    o.size_ = o.tombstones_ = 0;
    return *this;
  }
  // The owner frees the storage with deinit(alloc); the destructor cannot (no allocator).
  ~HashMap() = default;

  void deinit(Allocator alloc) {
    alloc.free(meta_);
    alloc.free(entries_);
    meta_ = {};
    entries_ = {};
    size_ = tombstones_ = 0;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return meta_.size(); }

  V* get(const K& k) {
    const size_t i = find(k);
    return i == kNone ? nullptr : &entries_[i].value;
  }
  const V* get(const K& k) const { return const_cast<HashMap*>(this)->get(k); }
  bool contains(const K& k) const { return find(k) != kNone; }

  // Makes sure n more insertions of new keys cannot fail.
  [[nodiscard]] Result<void> ensureUnusedCapacity(Allocator alloc, size_t n) {
    if (n > SIZE_MAX / 2 - size_) return fail(Error::OutOfMemory);
    if (fits(size_ + tombstones_ + n, meta_.size())) return {};
    size_t cap = 8;
    while (!fits(size_ + n, cap)) cap *= 2;
    // Same size when tombstones alone filled the table.
    if (cap < meta_.size()) cap = meta_.size();
    return rehash(alloc, cap);
  }

  // Inserts or overwrites. On failure the map is unchanged. Key and value are taken by copy, so
  // they may point into the map's own entries even when it grows.
  [[nodiscard]] Result<void> put(Allocator alloc, K k, V v) {
    if (V* existing = get(k)) {
      *existing = v;
      return {};
    }
    BRIVANT_TRY(ensureUnusedCapacity(alloc, 1));
    putAssumeCapacity(k, v);
    return {};
  }

  // Only for a key not in the map, after ensureUnusedCapacity.
  void putAssumeCapacity(const K& k, const V& v) {
    BRIVANT_ASSERT(fits(size_ + tombstones_ + 1, meta_.size()));
    const uint64_t h = Hash{}(k);
    const size_t mask = meta_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      if (meta_[i] == kEmpty || meta_[i] == kTombstone) {
        if (meta_[i] == kTombstone) tombstones_--;
        meta_[i] = fingerprint(h);
        entries_[i] = Entry{k, v};
        size_++;
        return;
      }
    }
  }

  bool remove(const K& k) {
    const size_t i = find(k);
    if (i == kNone) return false;
    meta_[i] = kTombstone;
    size_--;
    tombstones_++;
    return true;
  }

  void clearRetainingCapacity() {
    if (!meta_.empty()) std::memset(meta_.data(), 0, meta_.size());
    size_ = tombstones_ = 0;
  }

  class Iterator {
   public:
    Entry& operator*() const { return map_->entries_[i_]; }
    Entry* operator->() const { return &map_->entries_[i_]; }
    Iterator& operator++() {
      i_++;
      skip();
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class HashMap;
    Iterator(HashMap* m, size_t i) : map_(m), i_(i) { skip(); }
    void skip() {
      while (i_ < map_->meta_.size() && !used(map_->meta_[i_])) i_++;
    }
    HashMap* map_;
    size_t i_;
  };

  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, meta_.size()); }

 private:
  static constexpr uint8_t kEmpty = 0;
  static constexpr uint8_t kTombstone = 1;
  static constexpr size_t kNone = SIZE_MAX;

  static bool used(uint8_t m) { return (m & 0x80) != 0; }
  static uint8_t fingerprint(uint64_t h) { return uint8_t(0x80 | (h >> 57)); }
  // At most 80 % of the slots in use (entries and tombstones).
  static bool fits(size_t n, size_t cap) { return cap != 0 && n * 5 <= cap * 4; }

  size_t find(const K& k) const {
    if (meta_.empty()) return kNone;
    const uint64_t h = Hash{}(k);
    const uint8_t fp = fingerprint(h);
    const size_t mask = meta_.size() - 1;
    for (size_t i = size_t(h) & mask, n = 0; n < meta_.size(); i = (i + 1) & mask, n++) {
      if (meta_[i] == kEmpty) return kNone;
      if (meta_[i] == fp && entries_[i].key == k) return i;
    }
    return kNone;
  }

  Result<void> rehash(Allocator alloc, size_t cap) {
    auto meta = BRIVANT_TRY(alloc.alloc<uint8_t>(cap));
    auto entries = alloc.alloc<Entry>(cap);
    if (!entries) {
      alloc.free(meta);
      return fail(entries.error());
    }
    std::memset(meta.data(), 0, cap);
    HashMap fresh;
    fresh.meta_ = meta;
    fresh.entries_ = *entries;
    for (size_t i = 0; i < meta_.size(); i++) {
      if (used(meta_[i])) fresh.putAssumeCapacity(entries_[i].key, entries_[i].value);
    }
    deinit(alloc);
    *this = std::move(fresh);
    return {};
  }

  std::span<uint8_t> meta_;
  std::span<Entry> entries_;
  size_t size_ = 0;
  size_t tombstones_ = 0;
};

}  // namespace brivant::datastruct
