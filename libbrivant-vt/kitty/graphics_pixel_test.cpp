/*
 * Checks pixel conversion and compositing on small in-memory buffers. Conversions are compared
 * with literal bytes, blending with a floating-point reference, and clipped rectangles with a loop
 * that tests each target coordinate. The rectangle tests copy with replace, so they judge position
 * and clipping apart from blend arithmetic.
 */
#include "kitty/graphics_pixel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lib/FailingAllocator_test_util.h"

namespace brivant::terminal::kitty::graphics_pixel {
namespace {

using graphics_command::Format;

TEST(GraphicsPixel, ConvertsEveryFormatToRgba) {
  struct Case {
    Format format;
    std::vector<uint8_t> in, want;
  } cases[] = {
      {Format::rgba, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {Format::rgb, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {Format::gray, {9, 10}, {9, 9, 9, 255, 10, 10, 10, 255}},
      {Format::gray_alpha, {9, 100, 10, 0}, {9, 9, 9, 100, 10, 10, 10, 0}},
      {Format::rgb, {}, {}},
  };
  for (const auto& c : cases) {
    auto out = rgbaFromFormat(Allocator::c(), c.format, c.in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->end()), c.want);
    // The caller owns the converted buffer; the empty rgb case passes its empty span through the
    // same free.
    Allocator::c().free(*out);
  }
  EXPECT_EQ(rgbaFromFormat(Allocator::c(), Format::png, std::vector<uint8_t>{1}).error(),
            Error::InvalidData);
  lib::FailingAllocator fa;
  fa.failAt(0);
  EXPECT_EQ(rgbaFromFormat(fa.allocator(), Format::rgb, std::vector<uint8_t>{1, 2, 3}).error(),
            Error::OutOfMemory);
}

// Source-over in floating point, one pixel at a time: the reference for composeRow.
void referenceOver(uint8_t* d, const uint8_t* s) {
  const double sa = s[3] / 255.0, da = d[3] / 255.0;
  const double oa = sa + da * (1 - sa);
  for (int i = 0; i < 3; i++) {
    // With both alphas 0, oa is 0 and the guard avoids dividing by it. Example: 100 at alpha 51
    // over 200 at alpha 255 gives 100 * 0.2 + 200 * 0.8 = 180.
    d[i] = uint8_t(std::lround(oa == 0 ? 0 : (s[i] * sa + d[i] * da * (1 - sa)) / oa));
  }
  d[3] = uint8_t(std::lround(oa * 255));
}

TEST(GraphicsPixel, BlendMatchesTheReferenceForEveryAlphaPair) {
  std::vector<uint8_t> dst, src, want;
  // Steps of 5 and 3 both divide 255, so the 52 x 86 pairs include alpha 0 and 255 on each side.
  for (int sa = 0; sa < 256; sa += 5) {
    for (int da = 0; da < 256; da += 3) {
      const uint8_t s[4] = {uint8_t(sa * 7), uint8_t(200 - sa / 2), 17, uint8_t(sa)};
      const uint8_t d[4] = {uint8_t(da), 99, uint8_t(255 - da), uint8_t(da)};
      src.insert(src.end(), s, s + 4);
      dst.insert(dst.end(), d, d + 4);
    }
  }
  // Copied first, because composeRow blends into dst in place.
  want = dst;
  for (size_t i = 0; i < want.size(); i += 4) referenceOver(&want[i], &src[i]);
  composeRow(dst, src, false);
  for (size_t i = 0; i < dst.size(); i++) {
    // One step of difference is allowed for rounding; the replace copy below must match exactly.
    ASSERT_LE(std::abs(int(dst[i]) - int(want[i])), 1) << "byte " << i;
  }
  composeRow(dst, src, true);
  EXPECT_EQ(dst, src);
}

TEST(GraphicsPixel, RectanglesAreClippedToTheCanvas) {
  struct Case {
    uint32_t w, h, x, y;
  } cases[] = {{2, 2, 0, 0}, {3, 3, 2, 2}, {5, 1, 1, 3}, {1, 1, 4, 0}, {2, 2, 0, 4}, {9, 9, 0, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> canvas(4 * 4 * 4, 1);
    std::vector<uint8_t> src(size_t(c.w) * c.h * 4);
    for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i + 2);
    std::vector<uint8_t> want = canvas;
    for (uint32_t r = 0; r < c.h; r++) {
      for (uint32_t k = 0; k < c.w; k++) {
        if (c.x + k >= 4 || c.y + r >= 4) continue;
        std::copy_n(&src[(r * c.w + k) * 4], 4, &want[((c.y + r) * 4 + c.x + k) * 4]);
      }
    }
    composeRect(canvas, 4, 4, src, c.w, c.h, c.x, c.y, true);
    EXPECT_EQ(canvas, want) << c.w << "x" << c.h << "@" << c.x << "," << c.y;
  }
}

TEST(GraphicsPixel, CanvasRectanglesAndBackground) {
  std::vector<uint8_t> a(3 * 3 * 4), b(3 * 3 * 4);
  fillBackground(a, 0x11223344);
  EXPECT_EQ((std::vector<uint8_t>(a.begin(), a.begin() + 4)),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  fillBackground(b, 0);
  EXPECT_EQ(b, std::vector<uint8_t>(36, 0));
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i);
  // Source pixel (1, 2) is index 2 * 3 + 1 = 7, so bytes 28 to 35 of a land in bytes 0 to 7 of b.
  composeCanvasRect(b, a, 3, 2, 1, 1, 2, 0, 0, true);
  for (size_t i = 0; i < 8; i++) EXPECT_EQ(b[i], a[(2 * 3 + 1) * 4 + i]);
  // The third pixel lies just past the two-pixel width and must keep its background.
  EXPECT_EQ(b[8], 0);
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_pixel
