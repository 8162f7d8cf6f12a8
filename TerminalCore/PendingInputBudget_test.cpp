/*
 * Walks the budget through its limit, a partial release and closing in one thread, then has eight
 * threads compete for it without releasing.
 */
#include "TerminalCore/PendingInputBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using Reservation = PendingInputBudget::Reservation;

TEST(PendingInputBudget, ReservesUpToTheLimitAndRefusesOnceClosed) {
  PendingInputBudget budget(10);
  EXPECT_EQ(budget.reserve(10), Reservation::reserved);
  EXPECT_EQ(budget.reserve(1), Reservation::overLimit);
  budget.release(3);
  EXPECT_EQ(budget.reserved(), 7);
  EXPECT_EQ(budget.reserve(4), Reservation::overLimit);
  EXPECT_EQ(budget.reserve(3), Reservation::reserved);
  EXPECT_EQ(budget.reserve(-1), Reservation::overLimit);
  budget.release(100);  // never below zero
  EXPECT_EQ(budget.reserved(), 0);
  budget.close();
  EXPECT_FALSE(budget.isOpen());
  // Zero bytes would fit, so this shows that closing is tested before the limit.
  EXPECT_EQ(budget.reserve(0), Reservation::closed);
  EXPECT_EQ(budget.reserve(1), Reservation::closed);
}

TEST(PendingInputBudget, ConcurrentReservationsNeverPassTheLimit) {
  PendingInputBudget budget(1000);
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (budget.reserve(7) == Reservation::reserved) granted += 7;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted, budget.reserved());
  EXPECT_LE(granted, 1000);
  // The 8000 attempts ask for far more than the limit. The total settles at 142 * 7 = 994, as
  // another 7 would make 1001.
  EXPECT_GT(granted, 1000 - 7);
}

}  // namespace
}  // namespace vesk
