// Tab stops, one bit per column: the first 512 columns in the structure itself, the rest in a
// heap array sized to the column count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal {

class Tabstops {
 public:
  static constexpr size_t kPreallocColumns = 512;
  static constexpr size_t kPreallocBytes = kPreallocColumns / 8;

  Tabstops() = default;
  Tabstops(const Tabstops&) = delete;
  Tabstops& operator=(const Tabstops&) = delete;
  Tabstops(Tabstops&& o) noexcept { *this = static_cast<Tabstops&&>(o); }
  Tabstops& operator=(Tabstops&& o) noexcept;

  // Stops at interval, 2 * interval, ... below cols - 1 (none for interval 0).
  [[nodiscard]] static Result<Tabstops> init(Allocator alloc, size_t cols, size_t interval);
  void deinit(Allocator alloc);

  size_t cols() const { return cols_; }

  // c must be below cols().
  bool get(size_t c) const { return (*byteFor(c) >> (c % 8)) & 1; }
  void set(size_t c) { *byteFor(c) |= static_cast<uint8_t>(1u << (c % 8)); }
  void unset(size_t c) { *byteFor(c) &= static_cast<uint8_t>(~(1u << (c % 8))); }

  // Every stop cleared (TBC 3); the size does not change.
  void clearAll();
  // Every stop cleared, then stops at each interval as init places them.
  void reset(size_t interval);

  size_t dynamicBytes() const { return dynamic_stops_.size(); }

 private:
  uint8_t* byteFor(size_t c) {
    return c < kPreallocColumns ? &prealloc_stops_[c / 8] : &dynamic_stops_[c / 8 - kPreallocBytes];
  }
  const uint8_t* byteFor(size_t c) const { return const_cast<Tabstops*>(this)->byteFor(c); }

  uint64_t cols_ = 0;
  std::span<uint8_t> dynamic_stops_;
  uint8_t prealloc_stops_[kPreallocBytes] = {};
};

}  // namespace brivant::terminal
