/*
 * Checks the outline decoder, the layout options and the option parsing against glyphs assembled
 * byte by byte. Glyf builds the binary form and encodes it to base64, which decodeGlyfPayload
 * takes as its input. Most decoder tests run on a FailingAllocator and end by expecting no live
 * blocks, so a leak fails them as surely as a wrong result. An outline that decodes is released by
 * placing it in an Entry and calling deinit.
 */
#include "kitty/glyph_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/FailingAllocator_test_util.h"
#include "simd/base64_test_util.h"

namespace brivant::terminal::apc::glyph::request {
namespace {

// Builds a TrueType simple glyph by hand, big-endian.
struct Glyf {
  // The only data member, so a glyph can also be made directly from a byte vector, as zeros()
  // does.
  std::vector<uint8_t> bytes;
  Glyf& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Glyf& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  // numberOfContours and a bounding box that is read and ignored.
  Glyf& header(int16_t contours) { return u16(uint16_t(contours)).u16(0).u16(0).u16(9).u16(9); }
  std::string base64() const { return simd::base64::testing::encoded(bytes); }
};

// Flattens the points to tuples, which compare with ==; Point defines no comparison.
std::vector<std::tuple<int32_t, int32_t, bool>> pointsOf(const Glossary::Outline& o) {
  std::vector<std::tuple<int32_t, int32_t, bool>> out;
  for (const auto& p : o.points) out.emplace_back(p.x, p.y, p.on_curve);
  return out;
}

TEST(GlyfDecode, ATriangleInTheTrueTypeLayout) {
  // Flags: (same x, same y, on), (x +100 short, same y, on), (x -50 short, y +80 short, on).
  Glyf g;
  // End point 2 means three points, the 0 after it is the instruction length, and three flags
  // follow.
  g.header(1).u16(2).u16(0).u8(0x31).u8(0x33).u8(0x27);
  g.u8(100).u8(50);  // every x delta first
  g.u8(80);          // then every y delta
  lib::FailingAllocator fa;
  auto o = decodeGlyfPayload(fa.allocator(), g.base64());
  ASSERT_TRUE(o);
  EXPECT_EQ(std::vector<uint16_t>(o->contour_end_points.begin(), o->contour_end_points.end()),
            std::vector<uint16_t>{2});
  using P = std::tuple<int32_t, int32_t, bool>;
  // Deltas accumulate: x runs 0, 0 + 100, 100 - 50, and y runs 0, 0, 0 + 80.
  EXPECT_EQ(pointsOf(*o), (std::vector<P>{{0, 0, true}, {100, 0, true}, {50, 80, true}}));
  Glossary::Entry e;
  e.outline = *o;
  e.deinit(fa.allocator());
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(GlyfDecode, RepeatedFlagsAndWordDeltasInTwoContours) {
  Glyf g;
  // End points 0 and 1 make two contours of one point each. Flag 0x08 has no short or same bits,
  // so all four deltas are 16-bit words.
  g.header(2).u16(0).u16(1).u16(0).u8(0x08).u8(1);  // one flag (off-curve, words) twice
  g.u16(uint16_t(-300)).u16(500).u16(1000).u16(uint16_t(-1));
  g.u8(0xEE).u8(0xEE);  // trailing bytes are ignored
  auto o = decodeGlyfPayload(Allocator::c(), g.base64());
  ASSERT_TRUE(o);
  using P = std::tuple<int32_t, int32_t, bool>;
  // x is -300, then -300 + 500 = 200; y is 1000, then 1000 - 1 = 999.
  EXPECT_EQ(pointsOf(*o), (std::vector<P>{{-300, 1000, false}, {200, 999, false}}));
  EXPECT_EQ(o->contour_end_points.size(), 2u);
  Glossary::Entry e;
  e.outline = *o;
  e.deinit(Allocator::c());
}

// A glyph of n points in one contour, every point (same x, same y, on-curve), repeats of 255.
Glyf pointsGlyph(size_t n) {
  Glyf g;
  g.header(1).u16(uint16_t(n - 1)).u16(0);
  size_t left = n;
  while (left > 0) {
    // One flag and its repeat byte cover up to 256 points: the flag itself and 255 repeats.
    const size_t take = std::min<size_t>(left, 256);
    // 0x39 joins on-curve (0x01), repeat (0x08) and both same bits (0x10, 0x20), so no coordinate
    // bytes have to follow.
    g.u8(0x39).u8(uint8_t(take - 1));
    left -= take;
  }
  return g;
}

// `name` becomes the test's suffix, so it may hold only letters and digits.
struct ErrorCase {
  const char* name;
  std::string payload;
  std::optional<GlyphError> error;  // none: decodes
};

class GlyfDecodeErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(GlyfDecodeErrors, Refuses) {
  lib::FailingAllocator fa;
  auto o = decodeGlyfPayload(fa.allocator(), GetParam().payload);
  if (GetParam().error) {
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), *GetParam().error);
  } else {
    ASSERT_TRUE(o) << static_cast<int>(o.error());
    Glossary::Entry e;
    e.outline = *o;
    e.deinit(fa.allocator());
  }
  // Holds for both outcomes: a refusal has to clean up after itself, and a decoded outline was
  // freed just above.
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// Zero bytes read as a glyph of no contours and no instructions, so from 10 bytes up only the size
// decides the result.
std::string zeros(size_t n) { return Glyf{std::vector<uint8_t>(n, 0)}.base64(); }

// The cases sit on both sides of the limits. 5461 points take 65532 bytes and fit, while 5462 take
// 65544; the former also exceeds the 4096 stack flags and so covers the allocated flag list.
// "BadCharacter" is 16 characters long so that it passes the length checks and fails in the base64
// decoder. "TruncatedInY" has a full x word but one byte of the y word. "EmptyElevenBytes" ends
// halfway through the instruction length, which an empty glyph may do.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlyfDecodeErrors,
    testing::Values(
        ErrorCase{"Empty", "", GlyphError::MalformedPayload},
        ErrorCase{"NineBytes", zeros(9), GlyphError::MalformedPayload},
        ErrorCase{"LengthNotMultipleOf4", zeros(30) + "A", GlyphError::MalformedPayload},
        ErrorCase{"BadCharacter", "AAA*AAAAAAAAAAAA", GlyphError::MalformedPayload},
        ErrorCase{"Composite", Glyf{}.header(-1).base64(), GlyphError::CompositeUnsupported},
        ErrorCase{"EmptyTenBytes", zeros(10), std::nullopt},
        ErrorCase{"EmptyElevenBytes", zeros(11), std::nullopt},
        ErrorCase{"EmptyWithHinting", Glyf{}.header(0).u16(1).base64(),
                  GlyphError::HintingUnsupported},
        ErrorCase{"Hinting", Glyf{}.header(1).u16(0).u16(4).base64(),
                  GlyphError::HintingUnsupported},
        ErrorCase{"EndPointsNotIncreasing", Glyf{}.header(2).u16(3).u16(3).u16(0).base64(),
                  GlyphError::MalformedPayload},
        ErrorCase{"RepeatPastThePoints", Glyf{}.header(1).u16(1).u16(0).u8(0x39).u8(2).base64(),
                  GlyphError::MalformedPayload},
        ErrorCase{"RepeatOfZero", Glyf{}.header(1).u16(0).u16(0).u8(0x39).u8(0).base64(),
                  std::nullopt},
        ErrorCase{"TruncatedInY", Glyf{}.header(1).u16(0).u16(0).u8(0x01).u16(5).u8(0).base64(),
                  GlyphError::MalformedPayload},
        ErrorCase{"TruncatedInEndPoints", Glyf{}.header(3).u16(1).base64(),
                  GlyphError::MalformedPayload},
        ErrorCase{"MostPoints", pointsGlyph(5461).base64(), std::nullopt},
        ErrorCase{"TooManyPoints", pointsGlyph(5462).base64(), GlyphError::PayloadTooLarge},
        ErrorCase{"Decodes65536Bytes", zeros(65536), std::nullopt},
        ErrorCase{"Decodes65537Bytes", zeros(65537), GlyphError::PayloadTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlyfDecode, OutOfMemoryLeavesNothingAllocated) {
  Glyf g;
  g.header(1).u16(2).u16(0).u8(0x31).u8(0x33).u8(0x27).u8(100).u8(50).u8(80);
  // This triangle makes three allocations: the decoded bytes, the end points and the points. Its
  // three flags fit on the stack, so indices 0 to 2 reach every failure.
  for (size_t i = 0; i < 3; i++) {
    lib::FailingAllocator fa;
    fa.failAt(i);
    auto o = decodeGlyfPayload(fa.allocator(), g.base64());
    ASSERT_FALSE(o) << i;
    EXPECT_EQ(o.error(), GlyphError::OutOfMemory);
    EXPECT_EQ(fa.liveBlocks(), 0u);
  }
}

TEST(GlyphConstraint, ReadsSizeAlignAndPad) {
  // Opposite paddings sum to 0.5, below 1, so they are kept.
  auto c = constraintFromRegister("cover", "end,baseline", "0.25,0.25,0.25,0.25");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size, 2);
  EXPECT_EQ(c->align_horizontal, 2);
  EXPECT_EQ(c->align_vertical, 1);
  EXPECT_EQ(c->pad[3], 0.25);
  // Here the first and third sum to exactly 1, which already resets all paddings without an error.
  auto zeroed = constraintFromRegister(std::nullopt, std::nullopt, "0.5,0,0.5,0");
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(zeroed->pad[0], 0.0);
  EXPECT_EQ(zeroed->align_vertical, 3);
  for (auto [size, align, pad] :
       {std::tuple{"huge", "", ""}, std::tuple{"", "start", ""}, std::tuple{"", "a,b,c", ""},
        std::tuple{"", "", "0,0,0"}, std::tuple{"", "", "0,0,0,2"}}) {
    // An empty string in the table stands for an absent option, so each row tests one bad value
    // alone.
    auto opt = [](const char* s) { return *s ? std::optional<std::string_view>(s) : std::nullopt; };
    EXPECT_EQ(constraintFromRegister(opt(size), opt(align), opt(pad)).error(),
              GlyphError::InvalidOptions)
        << size << align << pad;
  }
}

TEST(GlyphOptions, NumbersAndLookups) {
  // Covers a sign, a lower-case hex digit and an inner underscore together.
  EXPECT_EQ(parseNumber("+e_000", 16, 0x1FFFFF), 0xE000u);
  EXPECT_EQ(parseNumber("-0", 10, UINT32_MAX), 0u);
  EXPECT_EQ(parseNumber("_1", 10, UINT32_MAX), std::nullopt);
  EXPECT_EQ(parseNumber("1_", 10, UINT32_MAX), std::nullopt);
  EXPECT_EQ(parseNumber("-1", 10, UINT32_MAX), std::nullopt);
  // Hex 200000 is one above 0x1FFFFF, and 4294967296 below is one above UINT32_MAX.
  EXPECT_EQ(parseNumber("200000", 16, 0x1FFFFF), std::nullopt);
  EXPECT_EQ(parseNumber("4294967296", 10, UINT32_MAX), std::nullopt);
  // The last "cp" wins and "junk" is passed over; "x=" is present with an empty value, which
  // differs from absent.
  EXPECT_EQ(optionValue("cp=1;junk;cp=2;x=", "cp"), "2");
  EXPECT_EQ(optionValue("cp=1;junk;cp=2;x=", "x"), "");
  // The whole key must match, so "cpx" does not answer for "cp".
  EXPECT_EQ(optionValue("cpx=1", "cp"), std::nullopt);
}

}  // namespace
}  // namespace brivant::terminal::apc::glyph::request
