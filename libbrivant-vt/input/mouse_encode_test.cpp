/*
 * Checks the exact bytes written for mouse events, mostly through one table-driven test whose rows
 * give the modes, an event and the expected string. Table rows and the stateful tests alike go
 * through encodeChecked, which encodes the same event into buffers of different sizes and returns
 * the exact-size result. Each table row starts from a fresh encoder, while the last-cell test
 * deliberately carries one encoder through a series of events. The pixel-to-cell rule is also
 * tested directly through toCell, and the coordinate limit of the X10 format through captured log
 * lines.
 */
#include "input/mouse_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "input/key.h"
#include "lib/LogCapture_test_util.h"

namespace brivant::input::mouse_encode {
namespace {

// Encodes into an exact-size buffer, one byte less and a size query; all must agree, and the
// failed encodes must leave the encoder's last cell as it was.
std::string encodeChecked(Encoder& enc, const MouseEvent& ev) {
  // Saved here because each encode below may change the last cell, and the passes must start from
  // the same state to be comparable.
  const std::optional<Cell> before = enc.last_cell;
  // A writer with no room still counts the bytes it was asked to write, so this pass gives the
  // full length of the report.
  BoundedWriter count(nullptr, 0);
  encode(count, enc, ev);
  const size_t n = count.size();
  // An event that is not reported has length 0; n - 1 would then wrap to a huge size, so the
  // short-buffer pass is skipped.
  if (n > 0) {
    // The size query has already stored the new cell. Without this reset, a motion event would
    // look like a repeat and write nothing, and the overflow check would fail.
    enc.last_cell = before;
    std::string small(n - 1, '\0');
    BoundedWriter s(reinterpret_cast<uint8_t*>(small.data()), n - 1);
    encode(s, enc, ev);
    EXPECT_TRUE(s.overflowed());
    // The size goes on counting past the end of the buffer, so a caller can learn the needed
    // length from a failed attempt.
    EXPECT_EQ(s.size(), n);
  }
  // Put back once more, so that the last cell the caller sees afterwards comes from the successful
  // encode alone.
  enc.last_cell = before;
  std::string exact(n, '\0');
  BoundedWriter w(reinterpret_cast<uint8_t*>(exact.data()), n);
  encode(w, enc, ev);
  EXPECT_FALSE(w.overflowed());
  EXPECT_EQ(w.size(), n);
  return exact;
}

// 800 by 600 pixels, cells of 10 by 20, no padding.
Size size800() { return Size{800, 600, 10, 20, 0, 0, 0, 0}; }

// Takes the modifiers last with a default of none, which keeps the table rows short. Coordinates
// are surface pixels, padding included.
MouseEvent ev(Action a, std::optional<uint8_t> button, float x, float y, uint16_t mods = 0) {
  return MouseEvent{a, button, x, y, mods};
}

// One table row. The last two fields have defaults, so a row names them just when it needs a
// pressed button or another surface; a row with its own size must also spell out any_pressed,
// because initialisation goes by position.
struct Case {
  const char* name;
  TrackingMode tracking;
  Format format;
  MouseEvent event;
  std::string want;
  bool any_pressed = false;
  // Rows fill Size by position: width, height, cell width, cell height, then top, bottom, right
  // and left padding. So {800, 600, 10, 20, 0, 40, 40, 0} pads the bottom and the right.
  Size size = size800();
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MouseEncode : public testing::TestWithParam<Case> {};

// track_last_cell keeps its default of false, so no row can be suppressed as repeated motion.
TEST_P(MouseEncode, Bytes) {
  const Case& c = GetParam();
  Encoder e;
  e.tracking = c.tracking;
  e.format = c.format;
  e.size = c.size;
  e.any_button_pressed = c.any_pressed;
  EXPECT_EQ(encodeChecked(e, c.event), c.want);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite, so new rows must follow that.
std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

using A = Action;
using T = TrackingMode;
using F = Format;
// These are the event's button numbers, not the codes in reports: right is 2 and stays 2, middle
// is 3 but is reported as 1, and wheel_up is 4 but is reported as 64.
constexpr uint8_t left = 1, right = 2, middle = 3, wheel_up = 4, wheel_right = 7, eight = 8;
// The prefix shared by the x10 and utf8 formats. It is a std::string so that rows can append bytes
// to it with +.
const std::string X10 = "\x1b[M";

// Takes ints so that rows can write sums such as 32 + 129, or values above 127 such as 0xC3,
// without a cast on each one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Which events each tracking mode reports.
INSTANTIATE_TEST_SUITE_P(
    Tracking, MouseEncode,
    testing::Values(
        Case{"off", T::off, F::sgr, ev(A::press, left, 5, 5), ""},
        Case{"x10_left_press", T::x10, F::x10, ev(A::press, left, 5, 5), X10 + bytes({32, 33, 33})},
        Case{"x10_ignores_mods", T::x10, F::sgr, ev(A::press, right, 5, 5, mods::ctrl),
             "\x1b[<2;1;1M"},
        Case{"x10_middle", T::x10, F::sgr, ev(A::press, middle, 5, 5), "\x1b[<1;1;1M"},
        Case{"x10_release", T::x10, F::sgr, ev(A::release, left, 5, 5), ""},
        Case{"x10_motion", T::x10, F::sgr, ev(A::motion, left, 5, 5), ""},
        Case{"x10_wheel", T::x10, F::sgr, ev(A::press, wheel_up, 5, 5), ""},
        Case{"x10_no_button", T::x10, F::sgr, ev(A::press, std::nullopt, 5, 5), ""},
        Case{"normal_press", T::normal, F::sgr, ev(A::press, left, 5, 5), "\x1b[<0;1;1M"},
        Case{"normal_release", T::normal, F::sgr, ev(A::release, left, 5, 5), "\x1b[<0;1;1m"},
        Case{"normal_drag", T::normal, F::sgr, ev(A::motion, left, 15, 25), ""},
        Case{"button_drag", T::button, F::sgr, ev(A::motion, left, 15, 25), "\x1b[<32;2;2M"},
        Case{"button_motion_no_button", T::button, F::sgr, ev(A::motion, std::nullopt, 15, 25), ""},
        Case{"button_release_no_button", T::button, F::sgr, ev(A::release, std::nullopt, 15, 25),
             ""},
        Case{"any_motion", T::any, F::sgr, ev(A::motion, std::nullopt, 5, 5), "\x1b[<35;1;1M"},
        Case{"any_motion_alt", T::any, F::sgr, ev(A::motion, std::nullopt, 5, 5, mods::alt),
             "\x1b[<43;1;1M"}),
    caseName);

// Button codes and modifiers.
INSTANTIATE_TEST_SUITE_P(
    Buttons, MouseEncode,
    testing::Values(
        Case{"ctrl_shift_right", T::normal, F::sgr,
             ev(A::press, right, 5, 5, mods::ctrl | mods::shift), "\x1b[<22;1;1M"},
        Case{"shift_wheel_up", T::normal, F::sgr, ev(A::press, wheel_up, 5, 5, mods::shift),
             "\x1b[<68;1;1M"},
        Case{"wheel_right", T::normal, F::sgr, ev(A::press, wheel_right, 5, 5), "\x1b[<67;1;1M"},
        Case{"button_8", T::normal, F::sgr, ev(A::press, eight, 5, 5), "\x1b[<128;1;1M"},
        Case{"button_9_x10", T::normal, F::x10, ev(A::press, 9, 5, 5),
             X10 + bytes({32 + 129, 33, 33})},
        Case{"super_adds_nothing", T::normal, F::sgr, ev(A::press, left, 5, 5, mods::super),
             "\x1b[<0;1;1M"},
        Case{"all_mods", T::normal, F::sgr,
             ev(A::press, left, 5, 5, mods::shift | mods::alt | mods::ctrl), "\x1b[<28;1;1M"},
        Case{"button_0_press", T::normal, F::sgr, ev(A::press, 0, 5, 5), ""},
        Case{"button_10_release_sgr", T::normal, F::sgr, ev(A::release, 10, 5, 5), ""},
        Case{"button_10_release_x10", T::normal, F::x10, ev(A::release, 10, 5, 5),
             X10 + bytes({35, 33, 33})},
        Case{"button_11_motion", T::any, F::sgr, ev(A::motion, 11, 5, 5), ""},
        Case{"release_x10_format", T::normal, F::x10, ev(A::release, left, 5, 5),
             X10 + bytes({35, 33, 33})},
        Case{"release_ctrl_x10_format", T::normal, F::x10, ev(A::release, right, 5, 5, mods::ctrl),
             X10 + bytes({32 + 19, 33, 33})},
        Case{"release_sgr_names_button", T::normal, F::sgr, ev(A::release, right, 5, 5),
             "\x1b[<2;1;1m"}),
    caseName);

// The five formats, the X10 limit and the pixel forms.
INSTANTIATE_TEST_SUITE_P(
    Formats, MouseEncode,
    testing::Values(
        Case{"x10_cell", T::normal, F::x10, ev(A::press, left, 25, 45), X10 + bytes({32, 35, 35})},
        Case{"x10_column_222", T::normal, F::x10, ev(A::press, left, 2225, 5),
             X10 + bytes({32, 255, 33}), false, Size{3000, 6000, 10, 20, 0, 0, 0, 0}},
        Case{"x10_column_223", T::normal, F::x10, ev(A::press, left, 2235, 5), "", false,
             Size{3000, 6000, 10, 20, 0, 0, 0, 0}},
        Case{"x10_row_223", T::normal, F::x10, ev(A::press, left, 5, 4465), "", false,
             Size{3000, 6000, 10, 20, 0, 0, 0, 0}},
        Case{"utf8_small", T::normal, F::utf8, ev(A::press, left, 25, 45),
             X10 + bytes({32, 35, 35})},
        Case{"utf8_column_222", T::normal, F::utf8, ev(A::press, left, 2225, 5),
             X10 + bytes({32, 0xC3, 0xBF, 33}), false, Size{3000, 6000, 10, 20, 0, 0, 0, 0}},
        Case{"utf8_column_1000", T::button, F::utf8, ev(A::motion, left, 10005, 5),
             X10 + bytes({64, 0xD0, 0x89, 33}), true, Size{20000, 600, 10, 20, 0, 0, 0, 0}},
        Case{"sgr_large", T::normal, F::sgr, ev(A::press, left, 10005, 5), "\x1b[<0;1001;1M", false,
             Size{20000, 600, 10, 20, 0, 0, 0, 0}},
        Case{"urxvt_press", T::normal, F::urxvt, ev(A::press, left, 25, 45), "\x1b[32;3;3M"},
        Case{"urxvt_release", T::normal, F::urxvt, ev(A::release, left, 25, 45), "\x1b[35;3;3M"},
        Case{"urxvt_motion", T::any, F::urxvt, ev(A::motion, std::nullopt, 25, 45), "\x1b[67;3;3M"},
        Case{"sgr_pixels_press", T::normal, F::sgr_pixels, ev(A::press, left, 12.5f, 7.4f),
             "\x1b[<0;13;7M"},
        Case{"sgr_pixels_release", T::normal, F::sgr_pixels, ev(A::release, left, 12.4f, 7.5f),
             "\x1b[<0;12;8m"},
        Case{"sgr_pixels_padding_negative", T::normal, F::sgr_pixels, ev(A::press, left, 5, 3),
             "\x1b[<0;-15;-7M", false, Size{800, 600, 10, 20, 10, 0, 0, 20}}),
    caseName);

// Bounds and the pixel-to-cell rule with padding.
INSTANTIATE_TEST_SUITE_P(
    Cells, MouseEncode,
    testing::Values(
        Case{"right_edge_inside", T::normal, F::sgr, ev(A::press, left, 800, 5), "\x1b[<0;80;1M"},
        Case{"past_right_edge", T::normal, F::sgr, ev(A::press, left, 801, 5), ""},
        Case{"past_right_edge_any_not_pressed", T::any, F::sgr, ev(A::press, left, 801, 5), ""},
        Case{"past_right_edge_button_pressed", T::button, F::sgr, ev(A::press, left, 801, 5),
             "\x1b[<0;80;1M", true},
        Case{"past_right_edge_any_pressed", T::any, F::sgr, ev(A::motion, left, 801, 5),
             "\x1b[<32;80;1M", true},
        Case{"normal_outside_pressed", T::normal, F::sgr, ev(A::press, left, 801, 5), "", true},
        Case{"above_top_drag", T::button, F::sgr, ev(A::motion, left, 5, -40), "\x1b[<32;1;1M",
             true},
        Case{"release_outside", T::normal, F::sgr, ev(A::release, left, 5000, 5000),
             "\x1b[<0;80;30m"},
        Case{"bottom_edge", T::normal, F::sgr, ev(A::press, left, 5, 600), "\x1b[<0;1;30M"},
        Case{"padding_left_top", T::normal, F::sgr, ev(A::press, left, 35, 45), "\x1b[<0;2;2M",
             false, Size{800, 600, 10, 20, 20, 0, 0, 20}},
        Case{"inside_padding_clamps_to_first", T::normal, F::sgr, ev(A::press, left, 5, 5),
             "\x1b[<0;1;1M", false, Size{800, 600, 10, 20, 20, 0, 0, 20}},
        Case{"padding_right_bottom_clamp", T::normal, F::sgr, ev(A::press, left, 795, 595),
             "\x1b[<0;76;28M", false, Size{800, 600, 10, 20, 0, 40, 40, 0}},
        Case{"surface_smaller_than_padding", T::normal, F::sgr, ev(A::press, left, 5, 5),
             "\x1b[<0;1;1M", false, Size{10, 10, 10, 20, 20, 20, 20, 20}}),
    caseName);

TEST(MouseEncodeCell, ConversionRule) {
  // By position the paddings are top 1, bottom 2, right 3 and left 4. All differ, so a mix-up
  // between sides would change the results.
  const Size s{105, 61, 10, 20, 1, 2, 3, 4};
  // columns = trunc((105 - 4 - 3) / 10) = 9, rows = trunc((61 - 1 - 2) / 20) = 2.
  EXPECT_EQ(toCell(s, 4 + 9.99, 1 + 19.99), (Cell{0, 0}));
  // Exactly one cell past the padding: (14 - 4) / 10 = 1 and (21 - 1) / 20 = 1, so a cell's first
  // pixel belongs to that cell and not to the one before.
  EXPECT_EQ(toCell(s, 4 + 10, 1 + 20), (Cell{1, 1}));
  // Far outside, (1000 - 4) / 10 = 99.6 is clamped to column 8, the last of 9, and the row to 1,
  // the last of 2.
  EXPECT_EQ(toCell(s, 1000, 1000), (Cell{8, 1}));
  // Negative and NaN positions both give index 0.
  EXPECT_EQ(toCell(s, -1e30, std::nan("")), (Cell{0, 0}));
  // The grid would have over four billion columns, but indices are 16-bit, so both axes stop at
  // 65535 instead of wrapping when stored.
  EXPECT_EQ(toCell(Size{UINT32_MAX, UINT32_MAX, 1, 1, 0, 0, 0, 0}, 1e12, 70000.5),
            (Cell{65535, 65535}));
}

TEST(MouseEncodeLastCell, MotionInOneCellOnce) {
  Encoder e;
  e.tracking = T::any;
  e.format = F::sgr;
  e.size = size800();
  e.track_last_cell = true;
  // 35 is code 3 for no button plus 32 for motion.
  EXPECT_EQ(encodeChecked(e, ev(A::motion, std::nullopt, 5, 5)), "\x1b[<35;1;1M");
  // The stored cell counts from 0 while the report counts from 1.
  EXPECT_EQ(e.last_cell, (Cell{0, 0}));
  // With cells of 10 by 20, pixel (8, 9) is still in cell (0, 0), so this motion repeats the last
  // one and writes nothing.
  EXPECT_EQ(encodeChecked(e, ev(A::motion, std::nullopt, 8, 9)), "");
  // Presses and releases in the same cell are still reported.
  EXPECT_EQ(encodeChecked(e, ev(A::press, left, 8, 9)), "\x1b[<0;1;1M");
  // 15 / 10 truncates to column 1, a new cell, so motion is reported again, as column 2.
  EXPECT_EQ(encodeChecked(e, ev(A::motion, std::nullopt, 15, 9)), "\x1b[<35;2;1M");
  EXPECT_EQ(e.last_cell, (Cell{1, 0}));

  // SGR-pixels reports every motion.
  e.format = F::sgr_pixels;
  // Pixel 16 lies in the stored column 1, so the sgr format would have dropped this event; a pixel
  // report must go out because the position itself has changed.
  EXPECT_EQ(encodeChecked(e, ev(A::motion, std::nullopt, 16, 9)), "\x1b[<35;16;9M");
  EXPECT_EQ(encodeChecked(e, ev(A::motion, std::nullopt, 17, 9)), "\x1b[<35;17;9M");

  // Without tracking nothing is remembered.
  Encoder plain = e;
  plain.format = F::sgr;
  plain.track_last_cell = false;
  // The copy brought the last cell along. It is cleared so that the final check shows that
  // encoding stored nothing.
  plain.last_cell.reset();
  EXPECT_EQ(encodeChecked(plain, ev(A::motion, std::nullopt, 5, 5)), "\x1b[<35;1;1M");
  // The same motion again gives the same bytes, since without tracking there is no cell to compare
  // with.
  EXPECT_EQ(encodeChecked(plain, ev(A::motion, std::nullopt, 5, 5)), "\x1b[<35;1;1M");
  EXPECT_FALSE(plain.last_cell);
}

TEST(MouseEncodeX10, LimitIsLoggedAtInfo) {
  lib::LogCapture log;
  Encoder e;
  e.tracking = T::normal;
  // 3000 / 10 gives 300 columns, so column 223 exists and is not clamped away before the format
  // check. The format is left at its default, x10.
  e.size = Size{3000, 600, 10, 20, 0, 0, 0, 0};
  // 2235 / 10 truncates to index 223, the first one the format cannot carry.
  EXPECT_EQ(encodeChecked(e, ev(A::press, left, 2235, 5)), "");
  // An assertion that stops the test, because back() on an empty container is undefined.
  ASSERT_FALSE(log.lines().empty());
  // Looks at the last line and not at the number of lines, since encodeChecked encodes a rejected
  // event twice and each pass logs.
  EXPECT_EQ(log.lines().back().level, 2u);
  EXPECT_EQ(log.lines().back().scope, "mouse_encode");
  EXPECT_EQ(log.lines().back().message, "X10 mouse format can only encode X/Y up to 223");
}

}  // namespace
}  // namespace brivant::input::mouse_encode
