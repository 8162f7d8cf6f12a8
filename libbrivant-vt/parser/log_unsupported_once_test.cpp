/*
 * Checks which reports reach the log, both through captured lines and by calling claim directly.
 * The key table is shared by the whole process, so the fixture empties it before and after each
 * test. The last test races threads for the same keys.
 */
#include "parser/log_unsupported_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::stream::logUnsupportedOnce {
namespace {

class LogOnce : public ::testing::Test {
 protected:
  void SetUp() override { resetForTesting(); }
  void TearDown() override { resetForTesting(); }
};

TEST_F(LogOnce, RepeatedKeyLogsOnceDistinctKeysLogEach) {
  lib::LogCapture capture;
  invalidC0(0x03);
  invalidC0(0x03);
  invalidC0(0x04);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"invalid C0 character, ignoring: 0x3",
                                                          "invalid C0 character, ignoring: 0x4"}));
  EXPECT_EQ(capture.lines()[0].scope, "stream");
  EXPECT_EQ(capture.lines()[0].level, 1u);
}

TEST_F(LogOnce, KeysAreSharedAcrossMessages) {
  lib::LogCapture capture;
  invalidC0(3);
  // Key 3 already belongs to invalidC0, so this call and the next stay silent although their texts
  // differ.
  invalidDeviceAttributes(3, "CSI 3 c");
  unimplementedMode(3);
  c1Control(0x9b);
  c1Control(0x85);  // same key 128
  oscChangeIcon("icon");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"invalid C0 character, ignoring: 0x3",
                                      "ignoring UTF-8-decoded C1 controls, first: 0x9b",
                                      "OSC 1 (change icon) received and ignored icon=icon"}));
}

TEST_F(LogOnce, SeventeenthKeyIsNeverLogged) {
  lib::LogCapture capture;
  // Keys 100 to 115 take all 16 slots.
  for (uint16_t k = 100; k < 116; k++) unimplementedMode(k);
  EXPECT_EQ(capture.lines().size(), 16u);
  unimplementedMode(500);
  EXPECT_EQ(capture.lines().size(), 16u);
  // Key 501 is new, but there is no slot left to claim.
  EXPECT_FALSE(claim(501));
}

TEST_F(LogOnce, KeyClaimedWithoutSinkStaysSilent) {
  unimplementedMode(9999);  // no sink: nothing formatted, slot claimed anyway
  lib::LogCapture capture;
  unimplementedMode(9999);
  EXPECT_TRUE(capture.lines().empty());
  // The largest key widens to a positive int32_t and is not mistaken for the empty mark.
  EXPECT_TRUE(claim(65535));
}

TEST_F(LogOnce, RacingThreadsClaimEachKeyOnce) {
  for (int round = 0; round < 20; round++) {
    resetForTesting();
    std::atomic<int> claims{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        // Holds the threads back until all are created, so that their claims overlap.
        while (!go.load()) {
        }
        // Every thread reports the same 4 keys plus one of its own.
        for (uint16_t k :
             {uint16_t(1), uint16_t(2), uint16_t(3), uint16_t(4), uint16_t(1000 + t)}) {
          if (claim(k)) claims++;
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    // 4 shared keys claimed once plus 8 private ones make 12, which fits in the 16 slots.
    EXPECT_EQ(claims.load(), 12);
  }
}

}  // namespace
}  // namespace brivant::terminal::stream::logUnsupportedOnce
