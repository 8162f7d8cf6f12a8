// A thread-safe count of input bytes accepted for a PTY and not yet written or discarded.
#pragma once

#include <cstdint>
#include <mutex>

namespace vesk {

class PendingInputBudget {
 public:
  enum class Reservation { reserved, overLimit, closed };

  explicit PendingInputBudget(int64_t limit) : limit_(limit) {}

  // Reserves `count` bytes unless that would pass the limit or the budget was closed.
  Reservation reserve(int64_t count);
  // Gives back bytes written, dropped or discarded.
  void release(int64_t count);
  // Refuses every later reservation.
  void close();

  int64_t limit() const { return limit_; }
  int64_t reserved() const;
  bool isOpen() const;

 private:
  mutable std::mutex lock_;
  const int64_t limit_;
  int64_t reserved_ = 0;
  bool isOpen_ = true;
};

}  // namespace vesk
