/*
 * Drives the C mouse functions and compares the reports with literal sequences. Objects owns an
 * event and an encoder that is given a fixed screen size at construction, since reports depend on
 * the cell size. Tracking mode and format are then set either directly through setopt or by
 * writing escape sequences to a CTerminal and copying its state. Several cases depend on the last
 * cell the encoder remembers: with tracking of it switched on, a second motion in the same cell
 * gives an empty report. The order of encode calls therefore matters in them.
 */
#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string>

#include "c/terminal_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace {

using brivant::lib::FailingAllocator;
using brivant::lib::LogCapture;
using brivant::terminal::c::terminal::CTerminal;

// An 800 by 600 pixel screen with cells of 10 by 20 pixels and no padding, which makes 80 columns
// and 30 rows. The first member is the record's own size, which setopt checks.
BrivantMouseEncoderSize size800() {
  return BrivantMouseEncoderSize{sizeof(BrivantMouseEncoderSize), 800, 600, 10, 20, 0, 0, 0, 0};
}

struct Objects {
  Objects() {
    EXPECT_EQ(brivant_mouse_event_new(nullptr, &event), BRIVANT_SUCCESS);
    EXPECT_EQ(brivant_mouse_encoder_new(nullptr, &encoder), BRIVANT_SUCCESS);
    const BrivantMouseEncoderSize s = size800();
    brivant_mouse_encoder_setopt(encoder, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &s);
  }
  ~Objects() {
    brivant_mouse_event_free(event);
    brivant_mouse_encoder_free(encoder);
  }
  std::string encode() {
    uint8_t buf[128];
    size_t len = 99;
    // Requires success, so this helper suits reports of up to 128 bytes; short buffers are tested
    // by calling the encoder directly.
    EXPECT_EQ(brivant_mouse_encoder_encode(encoder, event, buf, sizeof buf, &len), BRIVANT_SUCCESS);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  void setU32(uint32_t option, uint32_t v) { brivant_mouse_encoder_setopt(encoder, option, &v); }
  // The encoder reads one byte through this pointer, and a bool stores 0 or 1 there.
  void setBool(uint32_t option, bool v) { brivant_mouse_encoder_setopt(encoder, option, &v); }
  // Positions are in pixels, not cells: with the 10 by 20 cells above, (15, 25) lies in column 2,
  // row 2.
  void at(uint32_t action, float x, float y) {
    brivant_mouse_event_set_action(event, action);
    brivant_mouse_event_set_position(event, BrivantMousePosition{x, y});
  }

  BrivantMouseEvent* event = nullptr;
  BrivantMouseEncoder* encoder = nullptr;
};

TEST(MouseC, FreshEncoderReportsNothing) {
  BrivantMouseEvent* e = nullptr;
  BrivantMouseEncoder* k = nullptr;
  ASSERT_EQ(brivant_mouse_event_new(nullptr, &e), BRIVANT_SUCCESS);
  ASSERT_EQ(brivant_mouse_encoder_new(nullptr, &k), BRIVANT_SUCCESS);
  // A button is set so that the empty result comes from the fresh encoder's tracking being off,
  // not from an event without a button.
  brivant_mouse_event_set_button(e, BRIVANT_MOUSE_BUTTON_LEFT);
  size_t len = 99;
  EXPECT_EQ(brivant_mouse_encoder_encode(k, e, nullptr, 0, &len), BRIVANT_SUCCESS);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(brivant_mouse_encoder_encode(nullptr, e, nullptr, 0, &len), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_mouse_encoder_encode(k, nullptr, nullptr, 0, &len), BRIVANT_INVALID_VALUE);
  brivant_mouse_event_free(e);
  brivant_mouse_encoder_free(k);
  brivant_mouse_event_free(nullptr);
  brivant_mouse_encoder_free(nullptr);
}

TEST(MouseC, NewReportsFailedAllocation) {
  FailingAllocator fa;
  fa.failAt(0);
  // A non-null marker, so the check below proves that failure stores null. It is never
  // dereferenced.
  BrivantMouseEvent* e = reinterpret_cast<BrivantMouseEvent*>(1);
  EXPECT_EQ(brivant_mouse_event_new(fa.cAllocator(), &e), BRIVANT_OUT_OF_MEMORY);
  EXPECT_EQ(e, nullptr);
  fa.failAt(0);
  BrivantMouseEncoder* k = reinterpret_cast<BrivantMouseEncoder*>(1);
  EXPECT_EQ(brivant_mouse_encoder_new(fa.cAllocator(), &k), BRIVANT_OUT_OF_MEMORY);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(brivant_mouse_encoder_new(nullptr, nullptr), BRIVANT_INVALID_VALUE);
  // Neither failed creation may leave a block behind.
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(MouseC, RefusedOptionsWarnAndChangeNothing) {
  LogCapture log;
  Objects o;
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, BRIVANT_MOUSE_TRACKING_NORMAL);
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, BRIVANT_MOUSE_FORMAT_SGR);
  brivant_mouse_event_set_button(o.event, BRIVANT_MOUSE_BUTTON_LEFT);
  o.at(BRIVANT_MOUSE_ACTION_PRESS, 15, 25);
  const std::string before = o.encode();
  // The left button is code 0. Pixel 15 / 10 gives column index 1 and 25 / 20 gives row index 1,
  // reported from one as 2;2.
  EXPECT_EQ(before, "\x1b[<0;2;2M");

  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, 5);
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, 9);
  BrivantMouseEncoderSize small = size800();
  // One byte less than the 40 required. The cell width of 100 makes a wrong acceptance visible,
  // because x = 15 would then fall in column 1 instead of 2.
  small.size = 39;
  small.cell_width = 100;
  brivant_mouse_encoder_setopt(o.encoder, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &small);
  BrivantMouseEncoderSize zero = size800();
  zero.cell_height = 0;
  brivant_mouse_encoder_setopt(o.encoder, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &zero);
  uint32_t v = 1;
  brivant_mouse_encoder_setopt(o.encoder, 5, &v);
  // A null value is ignored without a warning, so the list of expected messages has no entry for
  // it.
  brivant_mouse_encoder_setopt(o.encoder, BRIVANT_MOUSE_ENCODER_OPT_TRACKING, nullptr);
  brivant_mouse_event_set_action(o.event, 3);
  brivant_mouse_event_set_button(o.event, 12);
  // An identical report shows that the refused calls altered neither the encoder nor the event.
  EXPECT_EQ(o.encode(), before);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"mouse_encode", "setopt invalid TrackingMode value=5"},
      {"mouse_encode", "setopt invalid Format value=9"},
      {"mouse_encode", "setopt size struct too small size=39 expected>=40"},
      {"mouse_encode", "setopt invalid size values (cell width and height must be non-zero)"},
      {"mouse_encode", "setopt invalid option value=5"},
      {"mouse_event", "set_action invalid action value=3"},
      {"mouse_event", "set_button invalid button value=12"},
  };
  ASSERT_EQ(log.lines().size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(log.lines()[i].level, 1u);
    EXPECT_EQ(log.lines()[i].scope, want[i].first);
    EXPECT_EQ(log.lines()[i].message, want[i].second);
  }
}

TEST(MouseC, LargerSizeRecordIsAccepted) {
  Objects o;
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, BRIVANT_MOUSE_TRACKING_NORMAL);
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, BRIVANT_MOUSE_FORMAT_SGR);
  // Stands for a caller whose record has gained a field at its end. Its size is 48, and the
  // encoder should read the first 40 bytes and ignore the rest.
  struct {
    BrivantMouseEncoderSize s;
    uint64_t later_field;
  } grown{size800(), 7};
  grown.s.size = sizeof grown;
  grown.s.padding_left = 100;
  brivant_mouse_encoder_setopt(o.encoder, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &grown);
  brivant_mouse_event_set_button(o.event, BRIVANT_MOUSE_BUTTON_LEFT);
  o.at(BRIVANT_MOUSE_ACTION_PRESS, 115, 5);
  // The left padding is subtracted first: 115 - 100 = 15, which is column 2. Without it, x = 115
  // would be column 12, so the result shows that the larger record was really applied.
  EXPECT_EQ(o.encode(), "\x1b[<0;2;1M");
}

TEST(MouseC, OutOfSpaceKeepsTheLastCell) {
  Objects o;
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, BRIVANT_MOUSE_TRACKING_ANY);
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, BRIVANT_MOUSE_FORMAT_SGR);
  o.setBool(BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, true);
  o.at(BRIVANT_MOUSE_ACTION_MOTION, 5, 5);
  uint8_t buf[4];
  size_t len = 0;
  EXPECT_EQ(brivant_mouse_encoder_encode(o.encoder, o.event, buf, sizeof buf, &len),
            BRIVANT_OUT_OF_SPACE);
  // The report ESC [ < 35 ; 1 ; 1 M is ten bytes, and its full length is given although four fit.
  // The code 35 is 32 for motion plus 3 for no button.
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(brivant_mouse_encoder_encode(o.encoder, o.event, nullptr, 0, &len),
            BRIVANT_OUT_OF_SPACE);
  EXPECT_EQ(len, 10u);
  // Still reported after two attempts that ran out of space, since each restored the last cell.
  // This successful call records the cell, so the next one is empty.
  EXPECT_EQ(o.encode(), "\x1b[<35;1;1M");
  EXPECT_EQ(o.encode(), "");
}

TEST(MouseC, LastCellIsForgotten) {
  CTerminal t;
  t.write("\x1b[?1003h\x1b[?1006h");
  Objects o;
  // Comes before last-cell tracking is switched on; it copies the tracking mode and format and
  // leaves that switch alone.
  brivant_mouse_encoder_setopt_from_terminal(o.encoder, t.t);
  o.setBool(BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, true);
  o.at(BRIVANT_MOUSE_ACTION_MOTION, 5, 5);
  const std::string report = "\x1b[<35;1;1M";
  EXPECT_EQ(o.encode(), report);
  EXPECT_EQ(o.encode(), "");
  // The same tracking mode and format again keep it.
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, BRIVANT_MOUSE_TRACKING_ANY);
  o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, BRIVANT_MOUSE_FORMAT_SGR);
  // Neither changing the any-button switch nor setting an already active switch again may forget
  // the cell.
  o.setBool(BRIVANT_MOUSE_ENCODER_OPT_ANY_BUTTON_PRESSED, true);
  o.setBool(BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, true);
  EXPECT_EQ(o.encode(), "");
  // Runs a change that should forget the cell, then expects one report and one empty result. The
  // second encode also shows that the cell is remembered again, which leaves the encoder ready for
  // the next change.
  auto forgets = [&](auto&& change) {
    change();
    EXPECT_EQ(o.encode(), report);
    EXPECT_EQ(o.encode(), "");
  };
  // Copying from the same terminal forgets the cell even though its tracking mode and format have
  // not changed.
  forgets([&] { brivant_mouse_encoder_setopt_from_terminal(o.encoder, t.t); });
  forgets([&] {
    const BrivantMouseEncoderSize s = size800();
    brivant_mouse_encoder_setopt(o.encoder, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &s);
  });
  forgets([&] {
    o.setBool(BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, false);
    o.setBool(BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, true);
  });
  // Going to another mode and back restores the original setting, but the change on the way has
  // already forgotten the cell. The format case below works the same way.
  forgets([&] {
    o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, BRIVANT_MOUSE_TRACKING_BUTTON);
    o.setU32(BRIVANT_MOUSE_ENCODER_OPT_TRACKING, BRIVANT_MOUSE_TRACKING_ANY);
  });
  forgets([&] {
    o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, BRIVANT_MOUSE_FORMAT_X10);
    o.setU32(BRIVANT_MOUSE_ENCODER_OPT_FORMAT, BRIVANT_MOUSE_FORMAT_SGR);
  });
  // Bit 0 of the byte decides.
  const uint8_t two = 2;
  // Bit 0 of 2 is clear, so this switches last-cell tracking off and both identical motions are
  // reported.
  brivant_mouse_encoder_setopt(o.encoder, BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, &two);
  EXPECT_EQ(o.encode(), report);
  EXPECT_EQ(o.encode(), report);
}

// A program enables tracking and a format with real bytes; the encoder follows.
struct ModeCase {
  const char* name;
  const char* stream;
  uint32_t action;
  int button;  // -1: none
  float x, y;
  std::string want;
};
// Makes gtest print the case name in failures in place of the struct's bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class MouseFromTerminal : public testing::TestWithParam<ModeCase> {};

TEST_P(MouseFromTerminal, NextEncodeFollows) {
  const ModeCase& c = GetParam();
  CTerminal t;
  t.write(c.stream);
  Objects o;
  // Only the tracking mode and format are taken from the terminal, so the screen size set by the
  // Objects constructor still applies.
  brivant_mouse_encoder_setopt_from_terminal(o.encoder, t.t);
  if (c.button < 0) {
    brivant_mouse_event_clear_button(o.event);
  } else {
    brivant_mouse_event_set_button(o.event, static_cast<uint32_t>(c.button));
  }
  o.at(c.action, c.x, c.y);
  EXPECT_EQ(o.encode(), c.want);
}

// The x10 format adds 32 to each value and sends it as a character: left button 0 becomes a space
// and cell 1 becomes '!'. A release there uses code 3, hence '#'. In the urxvt case, 64 is the
// same 32 plus 32 for motion with the left button. The pixel format reports positions instead of
// cells, so 15.5 comes out as 16. In the UTF-8 case pixel (25, 45) is cell 3;3, and 3 + 32 is '#'.
INSTANTIATE_TEST_SUITE_P(
    Modes, MouseFromTerminal,
    testing::Values(ModeCase{"none", "", BRIVANT_MOUSE_ACTION_PRESS, 1, 5, 5, ""},
                    ModeCase{"x10", "\x1b[?9h", BRIVANT_MOUSE_ACTION_PRESS, 1, 5, 5, "\x1b[M !!"},
                    ModeCase{"x10_release", "\x1b[?9h", BRIVANT_MOUSE_ACTION_RELEASE, 1, 5, 5, ""},
                    ModeCase{"normal_sgr", "\x1b[?1000h\x1b[?1006h", BRIVANT_MOUSE_ACTION_PRESS, 1,
                             5, 5, "\x1b[<0;1;1M"},
                    ModeCase{"normal_off_again", "\x1b[?1000h\x1b[?1000l",
                             BRIVANT_MOUSE_ACTION_PRESS, 1, 5, 5, ""},
                    ModeCase{"button_urxvt", "\x1b[?1002h\x1b[?1015h", BRIVANT_MOUSE_ACTION_MOTION,
                             1, 15, 25, "\x1b[64;2;2M"},
                    ModeCase{"any_sgr_pixels", "\x1b[?1003h\x1b[?1016h",
                             BRIVANT_MOUSE_ACTION_MOTION, -1, 15.5, 25, "\x1b[<35;16;25M"},
                    ModeCase{"normal_utf8", "\x1b[?1000h\x1b[?1005h", BRIVANT_MOUSE_ACTION_PRESS, 3,
                             25, 45, "\x1b[M!##"},
                    ModeCase{"format_reset_to_x10", "\x1b[?1000h\x1b[?1006h\x1b[?1006l",
                             BRIVANT_MOUSE_ACTION_RELEASE, 1, 5, 5, "\x1b[M#!!"}),
    [](const testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// The tracking query says what a press gets: resetting one of several tracking modes ends
// tracking, and then the query says so although the other modes stay set.
TEST(MouseC, TrackingQueryAgreesWithTheReports) {
  // Each stream is paired with whether a press should be reported at its end. In the second, mode
  // 1000 is still set when 1002 is reset, yet tracking is off; in the last, setting 1000 again
  // brings it back.
  const struct {
    const char* stream;
    bool tracking;
  } cases[] = {
      {"\x1b[?1000h", true},
      {"\x1b[?1000h\x1b[?1002h\x1b[?1002l", false},
      {"\x1b[?1002h\x1b[?1000h\x1b[?1000l", false},
      {"\x1b[?9h\x1b[?1000l", false},
      {"\x1b[?1000h\x1b[?1003h\x1b[?1003l\x1b[?1000h", true},
  };
  for (const auto& c : cases) {
    CTerminal t;
    t.write(c.stream);
    // Starts as the opposite of the expected answer, so a query that stores nothing fails the
    // check.
    bool tracking = !c.tracking;
    ASSERT_EQ(brivant_terminal_get(t.t, BRIVANT_TERMINAL_DATA_MOUSE_TRACKING, &tracking),
              BRIVANT_SUCCESS);
    EXPECT_EQ(tracking, c.tracking) << c.stream;
    Objects o;
    brivant_mouse_encoder_setopt_from_terminal(o.encoder, t.t);
    brivant_mouse_event_set_button(o.event, BRIVANT_MOUSE_BUTTON_LEFT);
    o.at(BRIVANT_MOUSE_ACTION_PRESS, 5, 5);
    // The press at (5, 5) must give a non-empty report exactly when the query said tracking is on,
    // which ties the two answers together.
    EXPECT_EQ(!o.encode().empty(), c.tracking) << c.stream;
  }
}

}  // namespace
