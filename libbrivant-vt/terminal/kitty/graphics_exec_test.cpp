/*
 * Runs encodeError over a table of loading errors and checks that the response gets the exact
 * reply text while its image id stays as it was.
 */
#include "terminal/kitty/graphics_exec.h"

#include <gtest/gtest.h>

namespace brivant::terminal::kitty::graphics_exec {
namespace {

TEST(GraphicsExec, LoadingErrorTexts) {
  // Only OutOfMemory (ENOMEM) and InsufficientData (ENODATA) have their own code here; the other
  // ten rows share EINVAL and differ in the text after it.
  const std::pair<Error, std::string_view> cases[] = {
      {Error::OutOfMemory, "ENOMEM: out of memory"},
      {Error::UnsupportedFormat, "EINVAL: unsupported format"},
      {Error::InvalidData, "EINVAL: invalid data"},
      {Error::UnsupportedMedium, "EINVAL: unsupported medium"},
      {Error::TemporaryFileNotInTempDir, "EINVAL: temporary file not in temp dir"},
      {Error::TemporaryFileNotNamedCorrectly, "EINVAL: temporary file not named correctly"},
      {Error::DimensionsTooLarge, "EINVAL: dimensions too large"},
      {Error::DecompressionFailed, "EINVAL: decompression failed"},
      {Error::DimensionsRequired, "EINVAL: dimensions required"},
      {Error::InsufficientData, "ENODATA: insufficient data"},
      {Error::FilePathTooLong, "EINVAL: file path too long"},
      {Error::UnsupportedDepth, "EINVAL: unsupported pixel depth"},
  };
  for (const auto& [error, text] : cases) {
    // A new response per row keeps an earlier row's message from passing for this one; the nonzero
    // id would expose a reset to 0.
    graphics_command::GraphicsResponse r{.image_id = 3};
    encodeError(r, error);
    // The error name tells which row failed, and EXPECT lets the remaining rows still run.
    EXPECT_EQ(r.message, text) << errorName(error);
    EXPECT_EQ(r.image_id, 3u);
  }
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_exec
