/*
 * Claims message keys in a fixed, process-wide table of atomic slots that fills from the front
 * without locks.
 */
#include "parser/log_unsupported_once.h"

#include <atomic>

namespace brivant::terminal::stream::logUnsupportedOnce {

namespace {
constexpr size_t kSlots = 16;
// Keys are 16 bits wide, so none of them can equal -1 in an int32_t.
constexpr int32_t kEmpty = -1;

struct Static {
  static inline std::atomic<int32_t> seen[kSlots] = {kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
                                                     kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,
                                                     kEmpty, kEmpty, kEmpty, kEmpty};
};
}  // namespace

bool claim(uint16_t key) {
  const int32_t k = key;
  for (auto& slot : Static::seen) {
    int32_t current = slot.load(std::memory_order_acquire);
    if (current == k) return false;
    if (current == kEmpty) {
      if (slot.compare_exchange_strong(current, k, std::memory_order_acq_rel)) return true;
      // A failed exchange loads the winner's key into current: the same key means another thread
      // claimed it first, a different one sends the search to the next slot.
      if (current == k) return false;
    }
  }
  return false;
}

void resetForTesting() {
  for (auto& slot : Static::seen) slot.store(kEmpty, std::memory_order_release);
}

}  // namespace brivant::terminal::stream::logUnsupportedOnce
