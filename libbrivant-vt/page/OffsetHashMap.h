// An open-addressing hash map stored inside a page buffer, from a cell Offset (u32) to a value:
// the entry count (u32), one metadata byte per slot (0 free, 0x80 | 7-bit fingerprint used),
// the keys, then the values. Linear probing; removal shifts entries back, so there are no
// tombstones and churn never degrades probing. The map never grows: an insertion into a map at
// its maximum entries fails with OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/error.h"
#include "lib/panic.h"
#include "lib/wyhash.h"
#include "page/size.h"

namespace brivant::terminal::hash_map {

// Wyhash (seed 0) of the key's four bytes.
inline uint64_t hashKey(uint32_t key) { return lib::Wyhash::hashU32(key); }

struct Layout {
  uint64_t total_size = 0;
  uint64_t metadata_start = 4;
  uint64_t keys_start = 0;
  uint64_t values_start = 0;
  uint32_t capacity = 0;
};

constexpr uint64_t alignForward(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

// V: the value type; MaxLoadPercent: 100 for a map that may fill, else the load cap.
template <class V, unsigned MaxLoadPercent>
class OffsetHashMap {
 public:
  using Key = uint32_t;

  // capacity must be 0 or a power of two.
  static constexpr Layout layout(uint32_t capacity) {
    Layout l;
    l.capacity = capacity;
    l.metadata_start = 4;
    l.keys_start = alignForward(4 + uint64_t{capacity}, alignof(Key));
    l.values_start = alignForward(l.keys_start + sizeof(Key) * uint64_t{capacity}, alignof(V));
    l.total_size = alignForward(l.values_start + sizeof(V) * uint64_t{capacity}, 4);
    return l;
  }

  static constexpr uint32_t maxEntriesFor(uint32_t capacity) {
    return static_cast<uint32_t>(uint64_t{capacity} * MaxLoadPercent / 100);
  }

  static OffsetHashMap initAssumeZeroed(size::OffsetInt start, const Layout& l) {
    OffsetHashMap m;
    m.metadata = {static_cast<size::OffsetInt>(start + l.metadata_start)};
    m.keys = {static_cast<size::OffsetInt>(start + l.keys_start)};
    m.values = {static_cast<size::OffsetInt>(start + l.values_start)};
    m.capacity = l.capacity;
    return m;
  }

  struct GetOrPutResult {
    Key* key_ptr;
    V* value_ptr;
    bool found_existing;
  };

  // A view of the map over the current buffer; valid while the buffer does not move.
  class Map {
   public:
    Map(uint8_t* metadata, Key* keys, V* values, uint32_t capacity)
        : metadata_(metadata), keys_(keys), values_(values), capacity_(capacity) {}

    uint32_t count() const {
      uint32_t c = 0;
      std::memcpy(&c, metadata_ - 4, 4);
      return c;
    }
    uint32_t capacity() const { return capacity_; }
    uint32_t maxEntries() const { return maxEntriesFor(capacity_); }

    V* get(Key key) const {
      const std::optional<uint32_t> slot = find(key);
      return slot ? &values_[*slot] : nullptr;
    }
    struct Entry {
      Key* key_ptr;
      V* value_ptr;
    };
    std::optional<Entry> getEntry(Key key) const {
      const std::optional<uint32_t> slot = find(key);
      if (!slot) return std::nullopt;
      return Entry{&keys_[*slot], &values_[*slot]};
    }

    // key must be absent.
    [[nodiscard]] Result<void> putNoClobber(Key key, const V& value) {
      if (count() >= maxEntries()) return fail(Error::OutOfMemory);
      putAssumeCapacityNoClobber(key, value);
      return {};
    }

    // The caller knows there is room and that key is absent.
    void putAssumeCapacityNoClobber(Key key, const V& value) {
      const uint32_t slot = insertSlot(key);
      values_[slot] = value;
    }

    // The entry of key; a new one (value unset) when absent. OutOfMemory only when the key is
    // absent and the map holds its maximum entries.
    [[nodiscard]] Result<GetOrPutResult> getOrPut(Key key) {
      if (const std::optional<uint32_t> slot = find(key))
        return GetOrPutResult{&keys_[*slot], &values_[*slot], true};
      if (count() >= maxEntries()) return fail(Error::OutOfMemory);
      const uint32_t slot = insertSlot(key);
      return GetOrPutResult{&keys_[slot], &values_[slot], false};
    }

    // Removes the entry whose key lives at key_ptr.
    void removeByPtr(Key* key_ptr) {
      const uint32_t mask = capacity_ - 1;
      uint32_t hole = static_cast<uint32_t>(key_ptr - keys_);
      uint32_t j = hole;
      for (uint32_t step = 1; step < capacity_; step++) {
        j = (j + 1) & mask;
        if (metadata_[j] == 0) break;
        const uint32_t home = static_cast<uint32_t>(hashKey(keys_[j])) & mask;
        if (((hole - home) & mask) < ((j - home) & mask)) {
          metadata_[hole] = metadata_[j];
          keys_[hole] = keys_[j];
          values_[hole] = values_[j];
          hole = j;
        }
      }
      metadata_[hole] = 0;
      setCount(count() - 1);
    }

    // Removes key's entry if present; returns its value.
    std::optional<V> fetchRemove(Key key) {
      const std::optional<uint32_t> slot = find(key);
      if (!slot) return std::nullopt;
      const V v = values_[*slot];
      removeByPtr(&keys_[*slot]);
      return v;
    }

    // Calls f(key, value&) for every entry, in slot order.
    template <class F>
    void forEach(F&& f) const {
      for (uint32_t i = 0; i < capacity_; i++)
        if (metadata_[i] != 0) f(keys_[i], values_[i]);
    }

    // Slot-level access for consistency checks.
    bool slotUsed(uint32_t i) const { return metadata_[i] != 0; }
    uint8_t slotMetadata(uint32_t i) const { return metadata_[i]; }
    Key slotKey(uint32_t i) const { return keys_[i]; }

   private:
    std::optional<uint32_t> find(Key key) const {
      if (capacity_ == 0 || count() == 0) return std::nullopt;
      const uint64_t h = hashKey(key);
      const uint8_t fp = static_cast<uint8_t>(0x80 | (h >> 57));
      const uint32_t mask = capacity_ - 1;
      uint32_t slot = static_cast<uint32_t>(h) & mask;
      for (uint32_t i = 0; i < capacity_; i++) {
        const uint8_t m = metadata_[slot];
        if (m == 0) return std::nullopt;
        if (m == fp && keys_[slot] == key) return slot;
        slot = (slot + 1) & mask;
      }
      return std::nullopt;
    }

    uint32_t insertSlot(Key key) {
      BRIVANT_ASSERT(count() < capacity_);
      const uint64_t h = hashKey(key);
      const uint32_t mask = capacity_ - 1;
      uint32_t slot = static_cast<uint32_t>(h) & mask;
      while (metadata_[slot] != 0) slot = (slot + 1) & mask;
      metadata_[slot] = static_cast<uint8_t>(0x80 | (h >> 57));
      keys_[slot] = key;
      setCount(count() + 1);
      return slot;
    }

    void setCount(uint32_t c) { std::memcpy(metadata_ - 4, &c, 4); }

    uint8_t* metadata_;
    Key* keys_;
    V* values_;
    uint32_t capacity_;
  };

  Map map(uint8_t* base) const {
    return Map(metadata.ptr(base), keys.ptr(base), values.ptr(base), capacity);
  }
  // Read-only use of a view over a const buffer (lookups only).
  Map map(const uint8_t* base) const { return map(const_cast<uint8_t*>(base)); }

  size::Offset<uint8_t> metadata;
  size::Offset<Key> keys;
  size::Offset<V> values;
  uint32_t capacity = 0;
};

}  // namespace brivant::terminal::hash_map
