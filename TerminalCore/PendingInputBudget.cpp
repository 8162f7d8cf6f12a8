/*
 * Keeps the count of reserved bytes under one mutex, so that testing the limit and taking the
 * bytes are a single step for all threads sharing the budget.
 */
#include "TerminalCore/PendingInputBudget.h"

namespace vesk {

PendingInputBudget::Reservation PendingInputBudget::reserve(int64_t count) {
  std::lock_guard guard(lock_);
  if (!isOpen_) return Reservation::closed;
  // Subtracting avoids the overflow that reserved_ + count could reach with a huge count.
  if (count < 0 || limit_ - reserved_ < count) return Reservation::overLimit;
  reserved_ += count;
  return Reservation::reserved;
}

void PendingInputBudget::release(int64_t count) {
  std::lock_guard guard(lock_);
  reserved_ = count > reserved_ ? 0 : reserved_ - count;
}

void PendingInputBudget::close() {
  std::lock_guard guard(lock_);
  isOpen_ = false;
}

int64_t PendingInputBudget::reserved() const {
  std::lock_guard guard(lock_);
  return reserved_;
}

bool PendingInputBudget::isOpen() const {
  std::lock_guard guard(lock_);
  return isOpen_;
}

}  // namespace vesk
