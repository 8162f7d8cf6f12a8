#include "page/lz4.h"

#include <cstring>

namespace brivant::terminal::compress::lz4 {

namespace {

// Adds the 255-run extension bytes of a length field to `len`. The run ends at the first byte
// below 255; running out of input first (or a sum that no longer fits) is TruncatedInput.
[[nodiscard]] bool readExtension(const uint8_t* src, size_t s, size_t& i, size_t& len) {
  for (;;) {
    if (i == s) return false;
    const uint8_t b = src[i++];
    if (len > SIZE_MAX - b) return false;
    len += b;
    if (b != 255) return true;
  }
}

}  // namespace

Result<size_t> decompress(std::span<const uint8_t> source, std::span<uint8_t> dest) {
  const uint8_t* src = source.data();
  const size_t s = source.size();
  uint8_t* dst = dest.data();
  const size_t t = dest.size();
  size_t i = 0;
  size_t o = 0;

  for (;;) {
    if (i == s) {
      if (o == t) return o;
      return fail(Error::OutputSizeMismatch);
    }

    const uint8_t token = src[i++];
    size_t lit = token >> 4;
    if (lit == 15 && !readExtension(src, s, i, lit)) return fail(Error::TruncatedInput);
    if (s - i < lit) return fail(Error::TruncatedInput);
    if (t - o < lit) return fail(Error::OutputTooSmall);
    if (lit != 0) std::memcpy(dst + o, src + i, lit);
    i += lit;
    o += lit;

    if (i == s) {
      if (o == t) return o;
      return fail(Error::OutputSizeMismatch);
    }
    if (s - i < 2) return fail(Error::TruncatedInput);
    const size_t offset = static_cast<size_t>(src[i]) | (static_cast<size_t>(src[i + 1]) << 8);
    i += 2;
    if (offset == 0 || offset > o) return fail(Error::InvalidOffset);

    size_t match = (token & 15u) + 4;
    if ((token & 15u) == 15 && !readExtension(src, s, i, match)) {
      return fail(Error::TruncatedInput);
    }
    if (t - o < match) return fail(Error::OutputTooSmall);

    uint8_t* out = dst + o;
    const uint8_t* from = out - offset;
    if (offset >= match) {
      std::memcpy(out, from, match);
    } else {
      // The match overlaps the bytes it produces: copy in steps of `offset` so that each
      // step reads only bytes already written, repeating the pattern.
      size_t done = 0;
      while (done < match) {
        const size_t step = std::min(offset + done, match - done);
        std::memcpy(out + done, from, step);
        done += step;
      }
    }
    o += match;
  }
}

}  // namespace brivant::terminal::compress::lz4
