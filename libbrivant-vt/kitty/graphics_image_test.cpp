/*
 * Drives LoadingImage through init, addData and complete with small generated buffers. A table
 * covers the outcome for each mix of format, dimensions, data length and compression, for whole
 * images and for animation frames. Separate tests cover the size cap and the path check, which
 * stop before complete is reached. An image that completes owns its bytes, so the test releases
 * it.
 */
#include "kitty/graphics_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kitty/graphics_image_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::kitty::graphics_image {
namespace {

using graphics_command::Format;
using graphics_command::Transmission;
using testing::pattern;
using testing::zlibCompress;

Result<Image> load(const Transmission& t, const std::vector<uint8_t>& data, bool frame = false) {
  // Default options refuse every medium but direct data, so a row with another medium fails here
  // and not in complete.
  auto l = LoadingImage::init(Allocator::c(), lib::TinyIo::io(), t, data, MediumOptions{}, 0);
  if (!l) return fail(l.error());
  // Set between the two calls because init does not take it; only complete reads it, to choose
  // between cutting surplus bytes and refusing them.
  l->frame_load = frame;
  return l->complete();
}

// pixel_bytes is compared only when error is empty, so error rows leave it at 0.
struct Case {
  const char* name;
  Transmission t;
  std::vector<uint8_t> data;
  bool frame;
  std::optional<Error> error;
  size_t pixel_bytes = 0;
};

// The medium stays at its direct default, so the data given in a row is taken as the pixel bytes
// themselves.
Transmission tx(Format f, uint32_t w, uint32_t h, bool zlib = false) {
  Transmission t;
  t.format = f;
  t.width = w;
  t.height = h;
  if (zlib) t.compression = Transmission::Compression::zlib_deflate;
  return t;
}

TEST(LoadingImage, FormatsDimensionsAndLengths) {
  Transmission invalid = tx(Format::rgba, 1, 1);
  invalid.format_invalid = true;
  Transmission file = tx(Format::rgba, 1, 1);
  file.medium = Transmission::Medium::file;
  // A 2 x 2 rgb image needs 2 * 2 * 3 = 12 bytes, hence the rows with 11, 12 and 13; 4 x 4 rgba
  // needs 64. The huge claim expects 400000000 bytes but inflates to 64, so it fails on length and
  // not in decompression.
  const Case cases[] = {
      {"rgb_exact", tx(Format::rgb, 2, 2), pattern(12), false, std::nullopt, 12},
      {"rgb_short", tx(Format::rgb, 2, 2), pattern(11), false, Error::InvalidData},
      {"rgb_long", tx(Format::rgb, 2, 2), pattern(13), false, Error::InvalidData},
      {"frame_long_is_cut", tx(Format::rgb, 2, 2), pattern(13), true, std::nullopt, 12},
      {"frame_short", tx(Format::rgb, 2, 2), pattern(11), true, Error::InsufficientData},
      {"no_width", tx(Format::rgba, 0, 1), pattern(4), false, Error::DimensionsRequired},
      {"no_height", tx(Format::rgba, 1, 0), pattern(4), false, Error::DimensionsRequired},
      {"too_wide", tx(Format::rgba, 10001, 1), pattern(4), false, Error::DimensionsTooLarge},
      {"png", tx(Format::png, 1, 1), pattern(4), false, Error::UnsupportedFormat},
      {"invalid_format", invalid, pattern(4), false, Error::UnsupportedFormat},
      {"file_refused", file, {'/', 'x'}, false, Error::UnsupportedMedium},
      {"zlib", tx(Format::rgba, 4, 4, true), zlibCompress(pattern(64)), false, std::nullopt, 64},
      {"zlib_corrupt", tx(Format::rgba, 4, 4, true), pattern(64), false,
       Error::DecompressionFailed},
      // Dimensions claimed far beyond the data: inflation still only produces what is there.
      {"zlib_huge_claim", tx(Format::rgba, 10000, 10000, true), zlibCompress(pattern(64)), false,
       Error::InvalidData},
  };
  for (const auto& c : cases) {
    auto img = load(c.t, c.data, c.frame);
    if (c.error) {
      ASSERT_FALSE(img.has_value()) << c.name;
      EXPECT_EQ(img.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(img.has_value()) << c.name << " " << errorName(img.error());
      EXPECT_EQ(img->data.bytes.size(), c.pixel_bytes) << c.name;
      EXPECT_EQ(img->compression, Transmission::Compression::none);
      img->deinit(Allocator::c());
    }
  }
}

TEST(LoadingImage, DataCap) {
  lib::LogCapture logs;
  auto l = LoadingImage::init(Allocator::c(), lib::TinyIo::io(), tx(Format::rgba, 1, 1), pattern(4),
                              MediumOptions{}, 0);
  ASSERT_TRUE(l.has_value());
  // The size is checked before a byte is read, so a span longer than its buffer is safe here.
  const uint8_t byte = 0;
  // Four bytes are already held, so 4 + 419430397 is one more than the cap.
  EXPECT_EQ(l->addData(std::span<const uint8_t>(&byte, kMaxSize - 3)).error(), Error::InvalidData);
  EXPECT_EQ(l->data.size(), 4u) << "what arrived stays";
  EXPECT_EQ(logs.messages().back(), "image data too large max_size=419430400");
  // An empty chunk returns before the size check and changes nothing.
  EXPECT_TRUE(l->addData({}).has_value());
}

TEST(LoadingImage, NulInAPathIsRefused) {
  Transmission t = tx(Format::rgba, 1, 1);
  t.medium = Transmission::Medium::file;
  // The file medium is allowed below, so the load gets past the permission check, and InvalidData
  // can only come from the NUL in the third byte.
  const std::vector<uint8_t> path = {'/', 't', 0, 'x'};
  auto l = LoadingImage::init(Allocator::c(), lib::TinyIo::io(), t, path,
                              MediumOptions{.temp_dir = {}, .file = true}, 0);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error(), Error::InvalidData);
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_image
