/*
 * Matches the standard error of death-test child processes, since both panic() and a failed
 * BRIVANT_ASSERT end the process they run in.
 */
#include "lib/panic.h"

#include <gtest/gtest.h>

namespace brivant {
namespace {

TEST(PanicDeathTest, NamesTheThreadAndMessageThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(panic("page list corrupt"), "^thread [0-9]+ panic: page list corrupt\n");
  EXPECT_DEATH(BRIVANT_ASSERT(1 + 1 == 3), "thread [0-9]+ panic: assertion failed: 1 \\+ 1 == 3");
}

}  // namespace
}  // namespace brivant
