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

inline uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void write64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline uint32_t hash4(uint32_t seq) { return (seq * 2654435761u) >> 20; }

// Writes the 255-run extension of a length field holding v (length - 15 or match length - 19).
inline uint8_t* writeExtension(uint8_t* out, size_t v) {
  if (v >= 255) [[unlikely]] {
    const size_t full = v / 255;
    std::memset(out, 255, full);
    out += full;
    v -= full * 255;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

#if defined(__SSE2__)
// Bit i set when a[i] != b[i], for i < 16.
inline unsigned diff16(const uint8_t* a, const uint8_t* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFF;
}

inline __m128i equal16(const uint8_t* a, const uint8_t* b) {
  return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}
#endif

// a + K, opaque to the compiler so that the branch that chose it stays a branch. A match end
// taken this way depends only on the predicted path, not on the compared bytes: the next
// lookup starts while those are still loading, and the compare only confirms the branch.
template <int K>
inline const uint8_t* at(const uint8_t* a) {
  const uint8_t* r = a + K;
  asm("" : "+r"(r));
  return r;
}

// a + the index of the first differing byte of the nonzero XOR x of 8 bytes. Byte 4 (the
// boundary of the next cell, where matches between cells mostly end) is found by a branch.
inline const uint8_t* firstDiff8(const uint8_t* a, uint64_t x) {
  if (static_cast<uint32_t>(x) == 0 && static_cast<uint8_t>(x >> 32) != 0) return at<4>(a);
  return a + (static_cast<unsigned>(__builtin_ctzll(x)) >> 3);
}

// a + the index of the lowest set bit of the nonzero 16-bit mask m of differing bytes; bit 12
// (a cell boundary when a is 4 bytes into a cell) by a branch.
inline const uint8_t* firstDiff16(const uint8_t* a, unsigned m) {
  if ((m & 0x1FFFu) == 0x1000u) return at<12>(a);
  return a + static_cast<unsigned>(__builtin_ctz(m));
}

// The first position at or after `a` where a[..] and b[..] differ, `limit` at most. Matches
// between cells mostly end within their first 40 bytes: one 8-byte and two 16-byte tests. Long
// runs (blank page areas, most of a page buffer) are then compared 64 bytes per step with one
// test, and the 16-byte steps find the differing block.
[[gnu::always_inline]] inline const uint8_t* matchEnd(const uint8_t* a, const uint8_t* b,
                                                      const uint8_t* limit) {
  if (limit - a >= 8) [[likely]] {
    const uint64_t x = read64(a) ^ read64(b);
    if (x != 0) return firstDiff8(a, x);
    a += 8;
    b += 8;
  }
#if defined(__SSE2__)
  for (int k = 0; k < 2 && limit - a >= 16; k++) {
    const unsigned diff = diff16(a, b);
    if (diff != 0) return firstDiff16(a, diff);
    a += 16;
    b += 16;
  }
  while (limit - a >= 64) {
    const __m128i all =
        _mm_and_si128(_mm_and_si128(equal16(a, b), equal16(a + 16, b + 16)),
                      _mm_and_si128(equal16(a + 32, b + 32), equal16(a + 48, b + 48)));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
    a += 64;
    b += 64;
  }
  while (limit - a >= 16) {
    const unsigned diff = diff16(a, b);
    if (diff != 0) return firstDiff16(a, diff);
    a += 16;
    b += 16;
  }
#endif
  while (limit - a >= 8) {
    const uint64_t x = read64(a) ^ read64(b);
    if (x != 0) return a + (static_cast<unsigned>(__builtin_ctzll(x)) >> 3);
    a += 8;
    b += 8;
  }
  while (a < limit && *a == *b) {
    a++;
    b++;
  }
  return a;
}

// The sequence written exactly (long lengths, or little room left); nullptr when it does not fit.
[[gnu::noinline, gnu::cold]] uint8_t* emitSlow(uint8_t* op, const uint8_t* anchor, size_t lit,
                                               size_t d, size_t mcode, size_t room) {
  size_t needed = lit + 3;  // token, literals, offset
  if (lit >= 15) needed += (lit - 15) / 255 + 1;
  if (mcode >= 15) needed += (mcode - 15) / 255 + 1;
  if (needed > room) return nullptr;
  uint8_t* w = op + 1;
  if (lit >= 15) w = writeExtension(w, lit - 15);
  if (lit != 0) std::memcpy(w, anchor, lit);
  w += lit;
  w[0] = static_cast<uint8_t>(d & 0xFF);
  w[1] = static_cast<uint8_t>(d >> 8);
  w += 2;
  if (mcode >= 15) w = writeExtension(w, mcode - 15);
  *op = static_cast<uint8_t>((std::min<size_t>(lit, 15) << 4) | std::min<size_t>(mcode, 15));
  return w;
}

}  // namespace

// Hot state lives in locals (pointers into the input and output) so that the loop keeps it in
// registers. The block is the one the plain one-position-at-a-time form of this loop makes;
// the test file holds that form and compares the two. The loop leans on branch prediction, so
// its speed depends on where its branches fall: the function starts on a cache line, which
// keeps its layout, and so its speed, the same from one build to the next.
[[gnu::aligned(64)]] std::optional<size_t> compress(std::span<const uint8_t> src,
                                                    std::span<uint8_t> dst) {
  const uint8_t* const in = src.data();
  const size_t n = src.size();
  uint8_t* const out = dst.data();
  uint8_t* op = out;
  uint8_t* const oend = out + dst.size();
  const uint8_t* anchor = in;
  // The match table: bucket h holds the newest position entered with hash h in newest[h] and
  // the one before it in older[h] (16 KiB together); 0xFFFF marks an empty half. The halves
  // are apart so that entering a position stores values that are ready, not a shifted load.
  uint16_t newest[kTableSize];
  uint16_t older[kTableSize];
  std::memset(newest, 0xFF, sizeof newest);
  std::memset(older, 0xFF, sizeof older);

  if (n >= 12) {
    const uint8_t* ip = in;
    const uint8_t* const mflimit = in + n - 12;    // the last position a match may start at
    const uint8_t* const matchlimit = in + n - 5;  // the last 5 bytes stay literals

    // Enters p into bucket h, whose halves were read as c1 (newest) and c2, and picks a
    // candidate from them: its start, or nullptr. `next` gets the hash of p + 1, computed
    // ahead for when the search fails.
    auto probe = [&](const uint8_t* p, uint32_t seq, uint32_t h, uint32_t c1, uint32_t c2,
                     uint32_t& next) -> const uint8_t* {
      next = hash4(read32(p + 1));
      const uint32_t here = static_cast<uint32_t>(p - in) & 0xFFFF;
      if (here != 0xFFFF) [[likely]] {
        older[h] = static_cast<uint16_t>(c1);
        newest[h] = static_cast<uint16_t>(here);
      }
      // A candidate is usable when its half is not empty and it is not 0 or 64 KiB back. A
      // stored position is behind p, so the distance never reaches before the input. For the
      // first, both tests in one: the product of two 16-bit values is 0 only when one is.
      const uint32_t d1 = (here - c1) & 0xFFFF;
      const bool u1 = (c1 ^ 0xFFFF) * d1 != 0;
      if (u1 && read32(p - d1) == seq) [[likely]]
        return p - d1;
      const uint32_t d2 = (here - c2) & 0xFFFF;
      if (c2 == 0xFFFF || d2 == 0) return nullptr;
      const uint8_t* m = p - d2;
      // Behind a usable first candidate that differs, the second must also agree on byte 4.
      if (read32(m) != seq || (u1 && m[4] != p[4])) return nullptr;
      return m;
    };
    auto search = [&](const uint8_t* p, uint32_t h, uint32_t& next) -> const uint8_t* {
      return probe(p, read32(p), h, newest[h], older[h], next);
    };

    // Emits the match [p, end) from `match`, after the literals [anchor, p); false when the
    // block would not fit.
    auto emit = [&](const uint8_t* p, const uint8_t* match, const uint8_t* end) -> bool {
      const size_t d = static_cast<size_t>(p - match);
      const size_t lit = static_cast<size_t>(p - anchor);
      const size_t mcode = static_cast<size_t>(end - p) - 4;
      const size_t room = static_cast<size_t>(oend - op);
      if (lit < 15 && mcode < 15 + 255 && room >= lit + 4 + 8) [[likely]] {
        // Token, literals, offset and at most one extension byte, with 8 bytes to spare: the
        // literals go in 8-byte steps and the extension byte is always written. What lands
        // past the sequence lies under the final literals that follow (at least 6 bytes of
        // any block made) and within the room checked.
        uint8_t* w = op + 1;
        write64(w, read64(anchor));
        for (size_t i = 8; i < lit; i += 8) write64(w + i, read64(anchor + i));
        w += lit;
        w[0] = static_cast<uint8_t>(d & 0xFF);
        w[1] = static_cast<uint8_t>(d >> 8);
        w[2] = static_cast<uint8_t>(mcode - 15);
        *op = static_cast<uint8_t>((lit << 4) | std::min<size_t>(mcode, 15));
        op = w + 2 + (mcode >= 15);
        return true;
      }
      uint8_t* const w = emitSlow(op, anchor, lit, d, mcode, room);
      if (w == nullptr) return false;
      op = w;
      return true;
    };

    size_t skip = 0;
    uint32_t h = hash4(read32(ip));  // the hash of ip
    uint32_t next;
    while (ip <= mflimit) {
      const uint8_t* match = search(ip, h, next);
      if (match == nullptr) {
        if (skip == 0) {
          ip++;
          h = next;
          if (ip - anchor == 1024) [[unlikely]]
            skip = 1;
        } else {
          skip++;
          const size_t step = (skip >> 6) + 1;
          if (static_cast<size_t>(mflimit - ip) < step) break;  // past the last match start
          ip += step;
          h = hash4(read32(ip));
        }
        continue;
      }
      while (ip > anchor && match > in && ip[-1] == match[-1]) {
        ip--;
        match--;
      }
      // The match, then as long as the position right after it starts another (no literals in
      // between, nothing to extend backwards) the next one.
      for (;;) {
        const uint8_t* const end = matchEnd(ip + 4, match + 4, matchlimit);
        if (!emit(ip, match, end)) [[unlikely]]
          return std::nullopt;
        anchor = ip = end;
        if (ip > mflimit) break;  // no lookup follows: end - 2 need not be entered
        // end - 2 becomes the newest candidate of its bucket unless its low 16 bits are
        // 0xFFFF (the empty mark). It is never before the input nor within 2 bytes of its end
        // (end <= n - 5). Both its bucket and that of end are read before either is written,
        // so that the lookup of end does not wait behind the store; when the two are the same
        // bucket, the lookup takes the values just entered.
        const uint32_t q = static_cast<uint32_t>(end - 2 - in) & 0xFFFF;
        const uint32_t hq = hash4(read32(end - 2));
        const uint32_t seq = read32(ip);
        const uint32_t hs = hash4(seq);
        const uint32_t before = newest[hq];
        uint32_t c1 = newest[hs];
        uint32_t c2 = older[hs];
        if (q != 0xFFFF) [[likely]] {
          if (hs == hq) {
            c2 = before;
            c1 = q;
          }
          older[hq] = static_cast<uint16_t>(before);
          newest[hq] = static_cast<uint16_t>(q);
        }
        match = probe(ip, seq, hs, c1, c2, next);
        if (match == nullptr) {
          ip++;
          h = next;
          break;
        }
      }
      skip = 0;
    }
  }

  const size_t lit = static_cast<size_t>(in + n - anchor);
  const size_t needed = lit + (lit >= 15 ? (lit - 15) / 255 + 2 : 1);
  if (needed > static_cast<size_t>(oend - op)) return std::nullopt;
  *op++ = static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4);
  if (lit >= 15) op = writeExtension(op, lit - 15);
  if (lit > 0) std::memcpy(op, anchor, lit);
  op += lit;
  return static_cast<size_t>(op - out);
}

}  // namespace brivant::terminal::compress::lz4
