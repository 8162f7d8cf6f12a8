// Small value types of the terminal: character sets, size reports, pointer shapes.
#include <gtest/gtest.h>

#include <string>

#include "screen/charsets.h"
#include "screen/mouse.h"
#include "screen/size_report.h"

namespace brivant::terminal {
namespace {

TEST(Charsets, TablesTranslateOnlyTheirBytes) {
  EXPECT_EQ(charsets::british[0x23], 0x00A3);
  EXPECT_EQ(charsets::dec_special[0x71], 0x2500);
  EXPECT_EQ(charsets::dec_special[0x60], 0x25C6);
  EXPECT_EQ(charsets::dec_special[0x7E], 0x00B7);
  // Counts the entries that differ from their own index in both tables: one in the British table
  // and 31 in the DEC table, from 0x60 to 0x7E.
  size_t changed = 0;
  for (size_t i = 0; i < 256; i++) {
    changed += charsets::british[i] != i;
    changed += charsets::dec_special[i] != i;
  }
  EXPECT_EQ(changed, 32u);
  EXPECT_EQ(charsets::table(charsets::Charset::ascii), nullptr);
}

TEST(Charsets, DefaultStateAndShifts) {
  charsets::CharsetState s;
  EXPECT_EQ(s.gl, charsets::Slots::G0);
  EXPECT_EQ(s.gr, charsets::Slots::G2);
  EXPECT_FALSE(s.single_shift);
  // A single shift is stored apart from the banks, so GL stays at G0 although the call names GL.
  s.invoke(charsets::ActiveSlot::GL, charsets::Slots::G2, true);
  EXPECT_EQ(s.single_shift, charsets::Slots::G2);
  EXPECT_EQ(s.gl, charsets::Slots::G0);
  s.invoke(charsets::ActiveSlot::GR, charsets::Slots::G1, false);
  EXPECT_EQ(s.gr, charsets::Slots::G1);
}

struct SizeCase {
  size_report::Style style;
  std::string reply;
};

class SizeReport : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeReport, Encodes) {
  char buf[127];
  lib::FixedWriter w(buf);
  // With 24 rows, 80 columns and cells 8 wide and 16 high, the text area is 24 * 16 = 384 pixels
  // high and 80 * 8 = 640 wide. The unequal values expose swapped rows and columns, or height and
  // width.
  ASSERT_TRUE(size_report::encode(w, GetParam().style, {24, 80, 8, 16}));
  EXPECT_EQ(w.written(), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Table, SizeReport,
                         testing::Values(SizeCase{size_report::Style::mode_2048,
                                                  "\x1b[48;24;80;384;640t"},
                                         SizeCase{size_report::Style::csi_14_t, "\x1b[4;384;640t"},
                                         SizeCase{size_report::Style::csi_16_t, "\x1b[6;16;8t"},
                                         SizeCase{size_report::Style::csi_18_t, "\x1b[8;24;80t"},
                                         SizeCase{size_report::Style::csi_19_t, "\x1b[9;24;80t"}));

// 65535 * 0xffffffff needs 48 bits, so a product formed in 32 bits would wrap before it was
// printed.
TEST(SizeReport, ProductsIn64Bits) {
  char buf[127];
  lib::FixedWriter w(buf);
  ASSERT_TRUE(
      size_report::encode(w, size_report::Style::csi_14_t, {65535, 65535, 0xffffffff, 0xffffffff}));
  EXPECT_EQ(w.written(), "\x1b[4;281470681677825;281470681677825t");
}

TEST(MouseShape, NamesAreCaseSensitive) {
  // Has the length of a known name, so the comparison itself must reject it; xyz is refused by its
  // length alone.
  EXPECT_EQ(mouse::shapeFromString("Hand"), std::nullopt);
  EXPECT_EQ(mouse::shapeFromString("hand"), mouse::Shape::pointer);
  EXPECT_EQ(mouse::shapeFromString("pointer"), mouse::Shape::pointer);
  EXPECT_EQ(mouse::shapeFromString("xyz"), std::nullopt);
  // The longest name, which sits in the last length range.
  EXPECT_EQ(mouse::shapeFromString("bottom_right_corner"), mouse::Shape::se_resize);
  EXPECT_EQ(mouse::shapeFromString("text"), mouse::Shape::text);
  EXPECT_EQ(mouse::shapeFromString("zoom-out"), mouse::Shape::zoom_out);
  // Counts names rather than shapes, so aliases are included.
  EXPECT_EQ(mouse::shapeNameCount(), 56u);
}

}  // namespace
}  // namespace brivant::terminal
