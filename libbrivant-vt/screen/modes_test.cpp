/*
 * Checks the mode table's bit order, default word, number lookup and packed-bit updates, then
 * compares the encoded DECRQM replies byte for byte, including the exact buffer size that the
 * longest one needs.
 */
#include "screen/modes.h"

#include <gtest/gtest.h>

#include <string>

namespace brivant::terminal::modes {
namespace {

TEST(Modes, BitOrderIsAnsiFirstThenDecAscending) {
  for (unsigned i = 0; i < kModeCount; i++) EXPECT_EQ(bitIndex(kBitOrder[i]), i);
  for (unsigned i = 0; i < 4; i++) EXPECT_TRUE(isAnsi(kBitOrder[i]));
  // Starts at 5 so that entry i - 1 is a DEC mode too; comparing entry 4 with the last ANSI entry
  // would mix two number ranges.
  for (unsigned i = 5; i < kModeCount; i++) {
    EXPECT_FALSE(isAnsi(kBitOrder[i]));
    EXPECT_LT(number(kBitOrder[i - 1]), number(kBitOrder[i]));
  }
  EXPECT_EQ(bitIndex(Mode::insert), 1u);
  EXPECT_EQ(bitIndex(Mode::slow_scroll), 6u);
  EXPECT_EQ(bitIndex(Mode::kitty_clipboard_events), 42u);
}

TEST(Modes, BuiltinDefaultWord) {
  uint64_t expected = 0;
  // The bits in order are send_receive_mode, wraparound, cursor_visible, mouse_alternate_scroll,
  // ignore_keypad_with_numlock and alt_esc_prefix.
  for (unsigned bit : {2u, 9u, 13u, 26u, 29u, 30u}) expected |= uint64_t{1} << bit;
  EXPECT_EQ(kBuiltinDefaults, expected);
  EXPECT_TRUE(getPacked(kBuiltinDefaults, Mode::send_receive_mode));
  EXPECT_TRUE(getPacked(kBuiltinDefaults, Mode::wraparound));
  EXPECT_TRUE(getPacked(kBuiltinDefaults, Mode::cursor_visible));
  EXPECT_TRUE(getPacked(kBuiltinDefaults, Mode::mouse_alternate_scroll));
  EXPECT_TRUE(getPacked(kBuiltinDefaults, Mode::ignore_keypad_with_numlock));
  EXPECT_TRUE(getPacked(kBuiltinDefaults, Mode::alt_esc_prefix));
}

TEST(Modes, LookupByNumber) {
  // Number 4 exists in both ranges, so the ansi flag alone decides between insert and slow_scroll;
  // 1 and 2 exist in one range each.
  EXPECT_EQ(modeFromInt(4, true), Mode::insert);
  EXPECT_EQ(modeFromInt(4, false), Mode::slow_scroll);
  EXPECT_EQ(modeFromInt(1, true), std::nullopt);
  EXPECT_EQ(modeFromInt(2, false), std::nullopt);
  EXPECT_EQ(modeFromInt(0x8004, false), std::nullopt);
  EXPECT_EQ(modeFromInt(2027, false), Mode::grapheme_cluster);
  for (Mode m : kBitOrder) EXPECT_EQ(modeFromInt(number(m), isAnsi(m)), m);
}

TEST(Modes, SetPackedTouchesOneBit) {
  for (Mode m : kBitOrder) {
    uint64_t w = 0;
    setPacked(w, m, true);
    EXPECT_EQ(w, uint64_t{1} << bitIndex(m));
    EXPECT_EQ(w & ~kPackedMask, 0u);
    // Clearing starts from a full word, so a neighbouring bit lost by mistake would show.
    uint64_t all = kPackedMask;
    setPacked(all, m, false);
    EXPECT_EQ(all, kPackedMask & ~(uint64_t{1} << bitIndex(m)));
  }
}

struct ReportCase {
  uint16_t value;
  bool ansi;
  uint64_t packed;
  std::string reply;
};

class ModeReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ModeReport, Encodes) {
  const auto& c = GetParam();
  char buf[13];
  lib::FixedWriter w(buf);
  ASSERT_TRUE(ModeState::getReport(c.value, c.ansi, c.packed).encode(w));
  EXPECT_EQ(w.written(), c.reply);
}

// The 1001 case sets all mode bits to show that an unknown number ignores the word, while 117 and
// ANSI 13 answer 4 with no bit of their own. Insert is bit 1, hence the shifted word in the second
// case.
INSTANTIATE_TEST_SUITE_P(Table, ModeReport,
                         testing::Values(ReportCase{2004, false, 0, "\x1b[?2004;2$y"},
                                         ReportCase{4, true, uint64_t{1} << 1, "\x1b[4;1$y"},
                                         ReportCase{117, false, 0, "\x1b[?117;4$y"},
                                         ReportCase{13, true, 0, "\x1b[13;4$y"},
                                         ReportCase{1001, false, kPackedMask, "\x1b[?1001;0$y"},
                                         ReportCase{7, false, kBuiltinDefaults, "\x1b[?7;1$y"},
                                         ReportCase{65535, false, 0, "\x1b[?65535;0$y"}));

TEST(Modes, LongestReplyFitsTwelveBytes) {
  // ESC [ ? takes 3 bytes, 65535 takes 5 and ;0$y takes 4, which makes 12.
  char buf[12];
  lib::FixedWriter w(buf);
  EXPECT_TRUE(ModeState::getReport(65535, false, 0).encode(w));
  // One byte short, so the writer's failure has to come back through encode.
  char small[11];
  lib::FixedWriter w2(small);
  EXPECT_FALSE(ModeState::getReport(65535, false, 0).encode(w2));
}

}  // namespace
}  // namespace brivant::terminal::modes
