#include "kitty_exec/graphics_exec.h"

namespace brivant::terminal::kitty::graphics_exec {

void encodeError(graphics_command::GraphicsResponse& response, Error error) {
  switch (error) {
    case Error::OutOfMemory:
      response.message = "ENOMEM: out of memory";
      return;
    case Error::UnsupportedFormat:
      response.message = "EINVAL: unsupported format";
      return;
    case Error::UnsupportedMedium:
      response.message = "EINVAL: unsupported medium";
      return;
    case Error::TemporaryFileNotInTempDir:
      response.message = "EINVAL: temporary file not in temp dir";
      return;
    case Error::TemporaryFileNotNamedCorrectly:
      response.message = "EINVAL: temporary file not named correctly";
      return;
    case Error::DimensionsTooLarge:
      response.message = "EINVAL: dimensions too large";
      return;
    case Error::DecompressionFailed:
      response.message = "EINVAL: decompression failed";
      return;
    case Error::DimensionsRequired:
      response.message = "EINVAL: dimensions required";
      return;
    case Error::InsufficientData:
      response.message = "ENODATA: insufficient data";
      return;
    case Error::FilePathTooLong:
      response.message = "EINVAL: file path too long";
      return;
    case Error::UnsupportedDepth:
      response.message = "EINVAL: unsupported pixel depth";
      return;
    case Error::InvalidData:
    default:
      response.message = "EINVAL: invalid data";
      return;
  }
}

}  // namespace brivant::terminal::kitty::graphics_exec
