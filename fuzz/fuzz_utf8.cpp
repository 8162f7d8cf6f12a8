// The vectorised UTF-8 decoders against the scalar form and the byte-at-a-time decoder: same
// consumed length and code points on any input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/Utf8Decoder.h"
#include "simd/vt.h"

using namespace brivant::simd::vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  std::span<const uint8_t> in(data, size);
  std::vector<uint32_t> a(size + 1), b(size + 1), c(size + 1);
  const DecodeResult ra = scalar::utf8DecodeUntilControlSeq(in, a.data());
  const DecodeResult rb = detail::decodeSse2(in, b.data());
  if (ra.consumed != rb.consumed || ra.written != rb.written) std::abort();
  for (size_t i = 0; i < ra.written; i++) {
    if (a[i] != b[i]) std::abort();
  }
  if (detail::hasAvx2()) {
    const DecodeResult rc = detail::decodeAvx2(in, c.data());
    if (ra.consumed != rc.consumed || ra.written != rc.written) std::abort();
    for (size_t i = 0; i < ra.written; i++) {
      if (a[i] != c[i]) std::abort();
    }
  }
  if (ra.consumed > size || ra.written > ra.consumed) std::abort();

  // The short-run form: the decoder's result whenever it takes the input, and it takes every
  // run of 1-15 bytes of 0x20-0x7E ended by an ESC or by the end of the input.
  {
    std::vector<uint32_t> d(kShortRunMax + size);
    const size_t got = shortAsciiRun(in, d.data());
    bool short_ascii = ra.consumed > 0 && ra.consumed < kShortRunMax &&
                       (ra.consumed == size || data[ra.consumed] == 0x1B);
    for (size_t i = 0; i < ra.written; i++)
      short_ascii = short_ascii && a[i] >= 0x20 && a[i] <= 0x7E;
    if (got != (short_ascii ? ra.consumed : 0)) std::abort();
    for (size_t i = 0; i < got; i++) {
      if (d[i] != a[i]) std::abort();
    }
  }

  // With no ESC, decoding the rest byte by byte must give what the byte decoder gives alone.
  if (scalar::indexOfEsc(in) == size) {
    brivant::terminal::stream::Utf8Decoder whole, tail;
    std::vector<uint32_t> want, got(a.begin(), a.begin() + static_cast<long>(ra.written));
    for (size_t i = 0; i < size; i++) {
      auto s = whole.feed(data[i]);
      if (s.count >= 1) want.push_back(s.first);
      if (s.count == 2) want.push_back(s.second);
    }
    for (size_t i = ra.consumed; i < size; i++) {
      auto s = tail.feed(data[i]);
      if (s.count >= 1) got.push_back(s.first);
      if (s.count == 2) got.push_back(s.second);
    }
    if (want != got) std::abort();
  }
  return 0;
}
