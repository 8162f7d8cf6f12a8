#include "kitty/graphics_zlib.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "datastruct/ArrayList.h"
#include "lib/log.h"

namespace brivant::terminal::kitty::graphics_zlib {
namespace {

constexpr auto kLog = log::scoped("wuffs_zlib");
constexpr uint64_t kMinStart = 4096;

// zlib's stream state, ended on every path.
struct Inflater {
  z_stream z{};
  bool live = false;
  ~Inflater() {
    if (live) inflateEnd(&z);
  }
};

}  // namespace

Result<std::span<uint8_t>> inflate(Allocator alloc, std::span<const uint8_t> input,
                                   uint64_t expected, uint64_t cap) {
  if (cap == 0) return fail(Error::DecompressionFailed);
  uint64_t start = std::max<uint64_t>(kMinStart, uint64_t(input.size()) * 2);
  if (expected != 0) start = std::min(start, expected);
  start = std::clamp<uint64_t>(start, 1, cap);

  datastruct::ArrayList<uint8_t> out(alloc);
  BRIVANT_TRY(out.ensureTotalCapacityPrecise(size_t(start)));

  Inflater inf;
  if (const int rc = inflateInit(&inf.z); rc != Z_OK) {
    kLog.warn("decode err=", inf.z.msg != nullptr ? inf.z.msg : zError(rc));
    return fail(rc == Z_MEM_ERROR ? Error::OutOfMemory : Error::DecompressionFailed);
  }
  inf.live = true;
  // zlib counts in 32 bits; the cap keeps the output below that, and larger input is refused.
  if (input.size() > UINT32_MAX) return fail(Error::DecompressionFailed);
  inf.z.next_in = const_cast<Bytef*>(input.data());
  inf.z.avail_in = uInt(input.size());

  for (;;) {
    // With the buffer full, a small probe tells whether the stream ends here (the exact size
    // was guessed) before the buffer grows.
    std::array<uint8_t, 64> probe;
    const bool full = out.size() == out.capacity();
    uint8_t* dst = full ? probe.data() : out.data() + out.size();
    const size_t room = full ? probe.size() : out.capacity() - out.size();
    inf.z.next_out = dst;
    inf.z.avail_out = uInt(room);
    const int rc = ::inflate(&inf.z, Z_NO_FLUSH);
    const size_t produced = room - inf.z.avail_out;
    if (full && produced != 0) {
      if (out.size() + produced > cap) return fail(Error::DecompressionFailed);
      const uint64_t grown = std::min<uint64_t>(
          std::max<uint64_t>(uint64_t(out.capacity()) * 2, out.size() + produced), cap);
      BRIVANT_TRY(out.ensureTotalCapacityPrecise(size_t(grown)));
      BRIVANT_TRY(out.appendSlice(std::span<const uint8_t>(probe.data(), produced)));
    } else if (!full) {
      BRIVANT_TRY(out.resize(out.size() + produced));  // within capacity: cannot fail
    }
    if (rc == Z_STREAM_END) {
      if (inf.z.avail_in != 0) return fail(Error::DecompressionFailed);
      break;
    }
    if (rc == Z_MEM_ERROR) return fail(Error::OutOfMemory);
    if (rc == Z_OK || (rc == Z_BUF_ERROR && inf.z.avail_out == 0)) continue;
    // A stream error, or input that ended before the stream did.
    kLog.warn("decode err=", inf.z.msg != nullptr ? inf.z.msg : "truncated input");
    return fail(Error::DecompressionFailed);
  }
  return out.toOwnedSlice();
}

}  // namespace brivant::terminal::kitty::graphics_zlib
