#include "kitty/graphics_pixel.h"

#include <gtest/gtest.h>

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
    Allocator::c().free(*out);
  }
  EXPECT_EQ(rgbaFromFormat(Allocator::c(), Format::png, std::vector<uint8_t>{1}).error(),
            Error::InvalidData);
  lib::FailingAllocator fa;
  fa.failAt(0);
  EXPECT_EQ(rgbaFromFormat(fa.allocator(), Format::rgb, std::vector<uint8_t>{1, 2, 3}).error(),
            Error::OutOfMemory);
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_pixel
