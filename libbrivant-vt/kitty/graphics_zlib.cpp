#include "kitty/graphics_zlib.h"

#include <zlib.h>

#include <algorithm>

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
  // zlib counts in 32 bits; the cap keeps every count below that.
  inf.z.next_in = const_cast<Bytef*>(input.data());
  inf.z.avail_in = uInt(input.size());
  const bool input_fits = input.size() <= UINT32_MAX;
  if (!input_fits) return fail(Error::DecompressionFailed);

  for (;;) {
    if (out.size() == out.capacity()) {
      if (out.capacity() >= cap) return fail(Error::DecompressionFailed);
      const uint64_t grown = std::min<uint64_t>(uint64_t(out.capacity()) * 2, cap);
      BRIVANT_TRY(out.ensureTotalCapacityPrecise(size_t(grown)));
    }
    const size_t room = out.capacity() - out.size();
    inf.z.next_out = out.data() + out.size();
    inf.z.avail_out = uInt(room);
    const int rc = ::inflate(&inf.z, Z_NO_FLUSH);
    const size_t produced = room - inf.z.avail_out;
    BRIVANT_TRY(out.resize(out.size() + produced));  // within capacity: cannot fail
    if (rc == Z_STREAM_END) {
      if (inf.z.avail_in != 0) return fail(Error::DecompressionFailed);
      break;
    }
    if (rc == Z_MEM_ERROR) return fail(Error::OutOfMemory);
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && inf.z.avail_out == 0) continue;
    // A stream error, or input that ended before the stream did.
    kLog.warn("decode err=", inf.z.msg != nullptr ? inf.z.msg : "truncated input");
    return fail(Error::DecompressionFailed);
  }
  return out.toOwnedSlice();
}

}  // namespace brivant::terminal::kitty::graphics_zlib
