/*
 * Keeps the tab stop bitmap: init sizes the heap part and places the stops through reset, which
 * clears both parts first.
 */
#include "screen/Tabstops.h"

#include <cstring>

namespace brivant::terminal {

Tabstops& Tabstops::operator=(Tabstops&& o) noexcept {
  cols_ = o.cols_;
  // The array this object held is overwritten here, not freed, so deinit comes before an
  // assignment.
  dynamic_stops_ = o.dynamic_stops_;
  std::memcpy(prealloc_stops_, o.prealloc_stops_, sizeof prealloc_stops_);
  o.cols_ = 0;
  o.dynamic_stops_ = {};
  return *this;
}

Result<Tabstops> Tabstops::init(Allocator alloc, size_t cols, size_t interval) {
  Tabstops t;
  t.cols_ = cols;
  if (cols > kPreallocColumns) {
    // Rounded up to whole bytes: 513 columns need (1 + 7) / 8 = 1.
    t.dynamic_stops_ = BRIVANT_TRY(alloc.alloc<uint8_t>((cols - kPreallocColumns + 7) / 8));
  }
  t.reset(interval);
  return t;
}

void Tabstops::deinit(Allocator alloc) {
  alloc.free(dynamic_stops_);
  dynamic_stops_ = {};
}

void Tabstops::clearAll() {
  std::memset(prealloc_stops_, 0, sizeof prealloc_stops_);
  if (!dynamic_stops_.empty()) std::memset(dynamic_stops_.data(), 0, dynamic_stops_.size());
}

void Tabstops::reset(size_t interval) {
  clearAll();
  if (interval == 0 || cols_ <= 1) return;
  for (size_t c = interval; c < cols_ - 1; c += interval) set(c);
}

}  // namespace brivant::terminal
