#include "page/lz4.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace brivant::terminal::compress::lz4 {

namespace {

constexpr size_t kTableSize = 4096;
constexpr uint32_t kEmpty = 0xFFFF;

inline uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t hash4(uint32_t seq) { return (seq * 2654435761u) >> 20; }

inline void insert(uint32_t* table, const uint8_t* in, size_t pos) {
  if ((pos & 0xFFFF) == 0xFFFF) return;
  uint32_t& e = table[hash4(read32(in + pos))];
  e = (e << 16) | static_cast<uint32_t>(pos & 0xFFFF);
}

// Bytes needed by a length extension of v (v = length - 15 or match length - 19).
inline size_t extensionBytes(size_t v) { return v / 255 + 1; }

inline uint8_t* writeExtension(uint8_t* out, size_t v) {
  const size_t full = v / 255;
  std::memset(out, 255, full);
  out += full;
  *out++ = static_cast<uint8_t>(v - full * 255);
  return out;
}

#if defined(__SSE2__)
// Mask of the equal bytes of in[a..a+16) and in[b..b+16).
inline __m128i equal16(const uint8_t* in, size_t a, size_t b) {
  return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + b)));
}
#endif

// The first position at or after `a` where in[a..] and in[b..] differ, at most `limit`.
// Long runs (blank page areas, most of a page buffer) are compared 64 bytes per step with one
// test; the 16-byte steps then find the differing block.
inline size_t matchEnd(const uint8_t* in, size_t a, size_t b, size_t limit) {
#if defined(__SSE2__)
  // Most matches between cells end within their first 16 bytes.
  if (a + 16 <= limit) {
    const unsigned diff = static_cast<unsigned>(_mm_movemask_epi8(equal16(in, a, b))) ^ 0xFFFF;
    if (diff != 0) return a + static_cast<size_t>(__builtin_ctz(diff));
    a += 16;
    b += 16;
  }
  while (a + 64 <= limit) {
    const __m128i all =
        _mm_and_si128(_mm_and_si128(equal16(in, a, b), equal16(in, a + 16, b + 16)),
                      _mm_and_si128(equal16(in, a + 32, b + 32), equal16(in, a + 48, b + 48)));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
    a += 64;
    b += 64;
  }
  while (a + 16 <= limit) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + b));
    const unsigned diff = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFF;
    if (diff != 0) return a + static_cast<size_t>(__builtin_ctz(diff));
    a += 16;
    b += 16;
  }
#endif
  while (a + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, in + a, 8);
    std::memcpy(&y, in + b, 8);
    if (x != y) return a + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
    a += 8;
    b += 8;
  }
  while (a < limit && in[a] == in[b]) {
    a++;
    b++;
  }
  return a;
}

}  // namespace

std::optional<size_t> compress(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const uint8_t* in = src.data();
  const size_t n = src.size();
  const size_t cap = dst.size();
  uint8_t* out = dst.data();
  size_t o = 0;
  uint32_t table[kTableSize];
  std::memset(table, 0xFF, sizeof table);
  size_t anchor = 0;
  size_t pos = 0;
  size_t skip = 0;

  while (n >= 12 && pos <= n - 12) {
    const uint32_t seq = read32(in + pos);
    uint32_t& slot = table[hash4(seq)];
    const uint32_t e = slot;
    const uint32_t here = static_cast<uint32_t>(pos & 0xFFFF);
    if (here != 0xFFFF) slot = (e << 16) | here;
    const uint32_t c1 = e & 0xFFFF;
    const uint32_t c2 = e >> 16;
    auto usable = [&](uint32_t c) { return c != kEmpty && c != here; };
    auto start = [&](uint32_t c) { return pos - ((here - c) & 0xFFFF); };
    size_t m = SIZE_MAX;
    // A stored position is always behind pos, so a candidate's start never precedes the input.
    const bool u1 = usable(c1);
    if (u1 && read32(in + start(c1)) == seq) {
      m = start(c1);
    } else if (usable(c2)) {
      const size_t s2 = start(c2);
      if (read32(in + s2) == seq && (!u1 || in[s2 + 4] == in[pos + 4])) m = s2;
    }
    if (m == SIZE_MAX) {
      if (skip == 0) {
        pos++;
        if (pos - anchor == 1024) skip = 1;
      } else {
        skip++;
        pos += (skip >> 6) + 1;
      }
      continue;
    }
    const size_t d = pos - m;
    while (pos > anchor && m > 0 && in[pos - 1] == in[m - 1]) {
      pos--;
      m--;
    }
    const size_t end = matchEnd(in, pos + 4, m + 4, n - 5);
    const size_t ml = end - pos;
    const size_t lit = pos - anchor;
    const size_t needed = lit + (lit >= 15 ? (lit - 15) / 255 + 2 : 1) + 2 +
                          (ml - 4 >= 15 ? extensionBytes(ml - 19) : 0);
    if (needed > cap - o) return std::nullopt;
    uint8_t* w = out + o;
    *w++ = static_cast<uint8_t>((std::min<size_t>(lit, 15) << 4) | std::min<size_t>(ml - 4, 15));
    if (lit >= 15) w = writeExtension(w, lit - 15);
    std::memcpy(w, in + anchor, lit);
    w += lit;
    *w++ = static_cast<uint8_t>(d & 0xFF);
    *w++ = static_cast<uint8_t>(d >> 8);
    if (ml - 4 >= 15) w = writeExtension(w, ml - 19);
    o = static_cast<size_t>(w - out);
    if (end >= 2 && end + 2 <= n) insert(table, in, end - 2);
    anchor = pos = end;
    skip = 0;
  }

  const size_t lit = n - anchor;
  const size_t needed = lit + (lit >= 15 ? (lit - 15) / 255 + 2 : 1);
  if (needed > cap - o) return std::nullopt;
  uint8_t* w = out + o;
  *w++ = static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4);
  if (lit >= 15) w = writeExtension(w, lit - 15);
  if (lit > 0) std::memcpy(w, in + anchor, lit);
  w += lit;
  return static_cast<size_t>(w - out);
}

}  // namespace brivant::terminal::compress::lz4
