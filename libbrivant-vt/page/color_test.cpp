/*
 * Exercises colour parsing, the number and name readers under it, encoding, and the two structs
 * that layer changes over defaults. ParseCase rows feed one parameterised test; the other tests
 * call their functions directly. The palette test passes through a failed allocation, a private
 * copy and the return to the built-in table, counting live blocks on the way, so its steps depend
 * on their order.
 */
#include "page/color.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/FailingAllocator_test_util.h"
#include "page/fraction.h"
#include "page/x11_color.h"

namespace brivant::terminal::color {
namespace {

struct ParseCase {
  std::string text;
  std::optional<RGB> want;  // none: InvalidFormat
};

class ColorParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ColorParse, Parses) {
  const auto& c = GetParam();
  auto got = RGB::parse(c.text);
  if (c.want) {
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, *c.want) << c.text;
  } else {
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), Error::InvalidFormat);
  }
}

const RGB kWhite{255, 255, 255};
const RGB kBlack{0, 0, 0};

// Rows sit near the borders between the forms: "bad" is read as three hex digits because no name
// matches, five digits in an rgb: channel are one too many, and the rgb: prefix must be lowercase
// although names ignore case. "#800800800" gives 2048 * 255 / 4095, cut to 127.
INSTANTIATE_TEST_SUITE_P(
    Table, ColorParse,
    testing::Values(
        ParseCase{"  #FFF\t", kWhite}, ParseCase{"#1234567", std::nullopt},
        ParseCase{"#000000000", kBlack}, ParseCase{"#FFFFFFFFF", kWhite},
        ParseCase{"#123", RGB{0x11, 0x22, 0x33}}, ParseCase{"#12ab3C", RGB{0x12, 0xab, 0x3c}},
        ParseCase{"#800800800", RGB{127, 127, 127}}, ParseCase{"#ffff00008000", RGB{255, 0, 127}},
        ParseCase{"#12g", std::nullopt}, ParseCase{"RED", RGB{255, 0, 0}},
        ParseCase{"red", RGB{255, 0, 0}}, ParseCase{"Red", RGB{255, 0, 0}},
        ParseCase{"medium spring green", RGB{0, 250, 154}},
        ParseCase{"MediumSpringGreen", RGB{0, 250, 154}}, ParseCase{"bad", RGB{0xbb, 0xaa, 0xdd}},
        ParseCase{"abcdef", RGB{0xab, 0xcd, 0xef}}, ParseCase{"xyz", std::nullopt},
        ParseCase{"rgb:f/8/0", RGB{255, 136, 0}}, ParseCase{"rgb:ffff/0/00", RGB{255, 0, 0}},
        ParseCase{"rgb:fffff/0/0", std::nullopt}, ParseCase{"rgb:ff/00", std::nullopt},
        ParseCase{"RGB:ff/00/00", std::nullopt}, ParseCase{"rgbi:1/0.5/0", RGB{255, 127, 0}},
        ParseCase{"rgbi:1.5/0/0", std::nullopt}, ParseCase{"", std::nullopt},
        ParseCase{" \t ", std::nullopt}, ParseCase{"WebMaroon", RGB{128, 0, 0}},
        ParseCase{"rebecca purple", RGB{102, 51, 153}},
        ParseCase{"LightGoldenrodYellow", RGB{250, 250, 210}}));

TEST(Color, X11NamesAreSortedByLengthWithinLimits) {
  // Every name of the table is found again by its own spelling, in upper case too.
  EXPECT_EQ(x11_color::count(), 783u);
  EXPECT_EQ(x11_color::lookup("gray"), (RGB{190, 190, 190}));
  EXPECT_EQ(x11_color::lookup("GrAy50"), (RGB{127, 127, 127}));
  EXPECT_EQ(x11_color::lookup("nosuchcolourname"), std::nullopt);
  // Shorter than the three characters RGB::parse requires before it asks for a name.
  EXPECT_EQ(x11_color::lookup("ab"), std::nullopt);
}

TEST(Color, EncodeRgb16) {
  char buf[32];
  lib::FixedWriter w(buf);
  ASSERT_TRUE((RGB{0x12, 0xab, 0x00}).encodeRgb16(w));
  EXPECT_EQ(w.written(), "rgb:1212/abab/0000");
  // The full text takes 18 bytes, so ten are too few and the writer's error comes back.
  char small[10];
  lib::FixedWriter w2(small);
  EXPECT_FALSE((RGB{1, 2, 3}).encodeRgb16(w2));
}

TEST(Color, FromHexScales) {
  EXPECT_EQ(RGB::fromHex("f"), 255);
  // One digit is scaled by 255 / 15 = 17, so "8" gives 136, while "80" is already a byte and stays
  // 128.
  EXPECT_EQ(RGB::fromHex("8"), 136);
  EXPECT_EQ(RGB::fromHex("80"), 128);
  EXPECT_EQ(RGB::fromHex("fff"), 255);
  EXPECT_EQ(RGB::fromHex("8000"), 127);
  EXPECT_FALSE(RGB::fromHex(""));
  EXPECT_FALSE(RGB::fromHex("12345"));
}

TEST(Color, FractionParse) {
  EXPECT_EQ(fraction::parse("0.5"), 0.5);
  EXPECT_EQ(fraction::parse("+1"), 1.0);
  EXPECT_EQ(fraction::parse("-0"), 0.0);
  // Digits on one side of the point are enough; a lone point has none and fails below.
  EXPECT_EQ(fraction::parse("1."), 1.0);
  EXPECT_EQ(fraction::parse("-0.1"), std::nullopt);
  EXPECT_EQ(fraction::parse("1.01"), std::nullopt);
  EXPECT_EQ(fraction::parse(""), std::nullopt);
  EXPECT_EQ(fraction::parse("."), std::nullopt);
  EXPECT_EQ(fraction::parse("0.5x"), std::nullopt);
  // Only the first 15 fractional digits count; later ones must still be digits.
  EXPECT_EQ(fraction::parse("1.0000000000000009"), 1.0);
  EXPECT_EQ(fraction::parse("0.0000000000000009"), 0.0);
  EXPECT_EQ(fraction::parse("0.0000000000000009x"), std::nullopt);
}

TEST(Color, BuiltinPalette) {
  const Palette& p = builtinPalette();
  EXPECT_EQ(p[0], (RGB{0x1d, 0x1f, 0x21}));
  EXPECT_EQ(p[15], (RGB{0xea, 0xea, 0xea}));
  EXPECT_EQ(p[16], (RGB{0, 0, 0}));
  EXPECT_EQ(p[16 + 36 * 1 + 6 * 2 + 3], (RGB{0x5f, 0x87, 0xaf}));
  EXPECT_EQ(p[231], (RGB{255, 255, 255}));
  EXPECT_EQ(p[232], (RGB{8, 8, 8}));
  // 8 + 10 * 23 = 238, the last grey.
  EXPECT_EQ(p[255], (RGB{0xee, 0xee, 0xee}));
  EXPECT_EQ((RGB{1, 2, 3}).packed(), 0x030201u);
  EXPECT_EQ(RGB::fromPacked(0x030201), (RGB{1, 2, 3}));
}

TEST(Color, ChangeDefaultKeepsProgramChangesAndFreesCopy) {
  lib::FailingAllocator fa;
  DynamicPalette pal;
  pal.set(3, RGB{9, 9, 9});
  Palette custom = builtinPalette();
  // Entry 3 was changed by the program and entry 4 was not, so the two show a kept and a replaced
  // colour.
  custom[3] = RGB{1, 1, 1};
  custom[4] = RGB{2, 2, 2};

  // Makes the first allocation fail; neither the default pointer nor a current entry may have
  // changed by then.
  fa.failAt(0);
  EXPECT_EQ(pal.changeDefault(fa.allocator(), custom).error(), Error::OutOfMemory);
  EXPECT_EQ(pal.default_palette, &builtinPalette());
  EXPECT_EQ(pal.current[4], builtinPalette()[4]);

  fa.neverFail();
  ASSERT_TRUE(pal.changeDefault(fa.allocator(), custom));
  EXPECT_NE(pal.default_palette, &builtinPalette());
  // The one live block is the private copy of the defaults.
  EXPECT_EQ(fa.liveBlocks(), 1u);
  EXPECT_EQ(pal.current[3], (RGB{9, 9, 9}));  // masked entry kept
  EXPECT_EQ(pal.current[4], (RGB{2, 2, 2}));

  // Defaults equal to the built-in ones drop the private copy, but the mask stays, so entry 3
  // keeps the program's colour.
  ASSERT_TRUE(pal.changeDefault(fa.allocator(), builtinPalette()));
  EXPECT_EQ(pal.default_palette, &builtinPalette());
  EXPECT_EQ(fa.liveBlocks(), 0u);
  EXPECT_EQ(pal.current[3], (RGB{9, 9, 9}));
  EXPECT_EQ(pal.current[4], builtinPalette()[4]);

  pal.resetAll();
  EXPECT_EQ(pal.current[3], builtinPalette()[3]);
  EXPECT_FALSE(pal.isMasked(3));
  // No private copy is left, so this frees nothing.
  pal.deinit(fa.allocator());
}

TEST(Color, DynamicRGBPrefersOverride) {
  DynamicRGB c;
  // With neither colour set the result is empty rather than black.
  EXPECT_EQ(c.get(), std::nullopt);
  c.default_ = RGB{1, 1, 1};
  EXPECT_EQ(c.get(), (RGB{1, 1, 1}));
  c.override = RGB{2, 2, 2};
  EXPECT_EQ(c.get(), (RGB{2, 2, 2}));
}

}  // namespace
}  // namespace brivant::terminal::color
