#include "simd/vt.h"

#include <immintrin.h>

#include <algorithm>

#include "lib/utf8.h"

namespace brivant::simd::vt {

namespace {

// Decodes one multi-byte sequence starting at in[i] (in[i] >= 0x80) within [0, region). A broken
// sequence becomes one replacement and the byte that broke it is decoded afresh. Returns false
// when the sequence is cut by the end of the region.
inline bool decodeOne(const uint8_t* in, size_t region, size_t& i, uint32_t& cp) {
  const lib::utf8::Step step = lib::utf8::decode(in + i, region - i);
  if (step.kind == lib::utf8::Step::Kind::truncated) return false;
  cp = step.kind == lib::utf8::Step::Kind::ok ? step.cp : kReplacement;
  i += step.len;
  return true;
}

// What a sequence of a given length (1 to 4) must look like: the lead byte's fixed bits, the
// lead's payload bits, how far the four-byte assembly is shifted down, and the range of the
// decoded value (which rejects overlong forms, values above U+10FFFF and, with the surrogate
// check, leaves exactly what lib::utf8::decode accepts).
struct SequenceForm {
  uint32_t lead_mask, lead_bits;
  uint8_t payload, shift;
  uint32_t min, max;
};
constexpr SequenceForm kForms[5] = {
    {0, 1, 0, 0, 1, 0},  // no sequence has length 0; never matches
    {0x80000000, 0x00000000, 0x7F, 18, 0, 0x7F},
    {0xE0000000, 0xC0000000, 0x1F, 12, 0x80, 0x7FF},
    {0xF0000000, 0xE0000000, 0x0F, 6, 0x800, 0xFFFF},
    {0xF8000000, 0xF0000000, 0x07, 0, 0x10000, 0x10FFFF},
};

// Bytes a window step needs in front of it: 64 scanned, and the reads of the sequences that
// start in it: four bytes from a start up to byte 62 (the last one that can end inside the
// window), and in the vector form sixteen bytes from the first and fifth of eight starts (at
// most bytes 55 and 59).
constexpr size_t kWindowNeeds = 76;

// The starts of the sequences in in[0..64): every byte that is not a continuation byte.
inline uint64_t windowStarts(const uint8_t* in) {
  const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cont = _mm_set1_epi8(static_cast<char>(0x80));
  uint64_t cont_bits = 0;
  for (int k = 0; k < 4; k++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
    const auto m = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top2), cont)));
    cont_bits |= uint64_t{m} << (16 * k);
  }
  return ~cont_bits;
}

// Decodes one sequence at a time from the start at p (the lowest bit of `starts`) while each
// is complete in the window and well formed; returns the start where it stopped.
inline size_t windowScalar(const uint8_t* in, uint64_t starts, size_t p, uint32_t* out,
                           size_t& o) {
  for (;;) {
    const uint64_t rest = starts & (starts - 1);
    if (rest == 0) break;
    const size_t q = static_cast<size_t>(__builtin_ctzll(rest));
    const size_t len = q - p;
    if (len > 4) break;
    const SequenceForm& f = kForms[len];
    uint32_t w;
    __builtin_memcpy(&w, in + p, 4);
    w = __builtin_bswap32(w);  // in[p] in the top byte
    const uint32_t c = ((((w >> 24) & f.payload) << 18) | (((w >> 16) & 0x3F) << 12) |
                        (((w >> 8) & 0x3F) << 6) | (w & 0x3F)) >>
                       f.shift;
    const bool ok = ((w & f.lead_mask) == f.lead_bits) & (c - f.min <= f.max - f.min) &
                    ((c & 0xFFFFF800) != 0xD800);
    if (!ok) break;
    out[o++] = c;
    starts = rest;
    p = q;
  }
  return p;
}

// Decodes the well-formed sequences (ASCII included) at the front of in[0..64). The bytes that
// are not continuation bytes mark where sequences start, so each sequence's length is the
// distance to the next start and the sequences decode independently of one another; a sequence
// counts only when its next start lies in the window, its lead byte agrees with that length and
// its value is in range. Stops at the first sequence that does not, which the caller decodes on
// the plain path. Returns the bytes consumed and stores the code points at `out`.
inline size_t multiByteWindow(const uint8_t* in, uint32_t* out, size_t& written) {
  const uint64_t starts = windowStarts(in);
  written = 0;
  if ((starts & 1) == 0) return 0;
  return windowScalar(in, starts, 0, out, written);
}

// multiByteWindow with eight sequences per step in vector lanes: the same checks, lane by
// lane; a group with any sequence that fails goes through the one-at-a-time loop, which stops
// at that sequence. Fewer than eight left after a step are left to the next window.
__attribute__((target("avx2"))) inline size_t multiByteWindowAvx2(const uint8_t* in,
                                                                  uint32_t* out,
                                                                  size_t& written) {
  uint64_t starts = windowStarts(in);
  size_t o = 0;
  written = 0;
  if ((starts & 1) == 0) return 0;
  // Lane tables indexed by sequence length (0 and 5-7 never match).
  const __m256i lead_mask = _mm256_setr_epi32(0, static_cast<int>(0x80000000),
                                              static_cast<int>(0xE0000000),
                                              static_cast<int>(0xF0000000),
                                              static_cast<int>(0xF8000000), 0, 0, 0);
  const __m256i lead_bits = _mm256_setr_epi32(1, 0, static_cast<int>(0xC0000000),
                                              static_cast<int>(0xE0000000),
                                              static_cast<int>(0xF0000000), 1, 1, 1);
  const __m256i payload = _mm256_setr_epi32(0, 0x7F << 18, 0x1F << 18, 0x0F << 18, 0x07 << 18,
                                            0, 0, 0);
  const __m256i shift = _mm256_setr_epi32(0, 18, 12, 6, 0, 0, 0, 0);
  const __m256i min = _mm256_setr_epi32(1, 0, 0x80, 0x800, 0x10000, 1, 1, 1);
  const __m256i span = _mm256_setr_epi32(0, 0x7F, 0x7FF - 0x80, 0xFFFF - 0x800,
                                         0x10FFFF - 0x10000, 0, 0, 0);
  // Each lane's offset into all four of its bytes, the first byte the highest.
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0,
                                          0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
  const __m256i byte_order = _mm256_set1_epi32(0x00010203);
  size_t p = 0;
  for (;;) {
    // The start p and the eight after it, all in the window. Built in registers: a store of
    // the positions read back as a vector would wait for the stores to drain.
    uint64_t rest = starts & (starts - 1);
    if (__builtin_popcountll(rest) < 8) {
      // The window's last few sequences: the next window takes them eight at a time, unless
      // this one decoded none.
      if (o > 0) {
        written = o;
        return p;
      }
      break;
    }
    int32_t q[9];
    q[0] = static_cast<int32_t>(p);
    for (int j = 1; j < 9; j++) {
      q[j] = __builtin_ctzll(rest);
      rest &= rest - 1;
    }
    const __m256i from = _mm256_setr_epi32(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
    const __m256i to = _mm256_setr_epi32(q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8]);
    const __m256i len = _mm256_min_epu32(_mm256_sub_epi32(to, from), _mm256_set1_epi32(5));
    // Each sequence's four bytes, its first byte in its lane's top byte. The first four
    // sequences lie in the sixteen bytes from the first start and the next four in the sixteen
    // from the fifth when none is longer than four bytes; where one is, its lane fails the
    // length's form below and the bytes read do not matter.
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + q[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + q[4])), 1);
    const __m256i base = _mm256_setr_epi32(q[0], q[0], q[0], q[0], q[4], q[4], q[4], q[4]);
    const __m256i offset = _mm256_shuffle_epi8(_mm256_sub_epi32(from, base), spread);
    const __m256i w = _mm256_shuffle_epi8(bytes, _mm256_add_epi8(offset, byte_order));
    const __m256i c0 = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 6),
                                         _mm256_permutevar8x32_epi32(payload, len)),
                        _mm256_and_si256(_mm256_srli_epi32(w, 4), _mm256_set1_epi32(0x3F000))),
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 2), _mm256_set1_epi32(0xFC0)),
                        _mm256_and_si256(w, _mm256_set1_epi32(0x3F))));
    const __m256i c = _mm256_srlv_epi32(c0, _mm256_permutevar8x32_epi32(shift, len));
    const __m256i lead_ok =
        _mm256_cmpeq_epi32(_mm256_and_si256(w, _mm256_permutevar8x32_epi32(lead_mask, len)),
                           _mm256_permutevar8x32_epi32(lead_bits, len));
    const __m256i off = _mm256_sub_epi32(c, _mm256_permutevar8x32_epi32(min, len));
    const __m256i range_ok = _mm256_cmpeq_epi32(
        _mm256_min_epu32(off, _mm256_permutevar8x32_epi32(span, len)), off);
    const __m256i surrogate = _mm256_cmpeq_epi32(
        _mm256_and_si256(c, _mm256_set1_epi32(static_cast<int>(0xFFFFF800))),
        _mm256_set1_epi32(0xD800));
    const __m256i ok = _mm256_andnot_si256(surrogate, _mm256_and_si256(lead_ok, range_ok));
    if (_mm256_movemask_epi8(ok) != -1) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), c);
    o += 8;
    p = static_cast<size_t>(q[8]);
    starts = rest | (uint64_t{1} << p);
  }
  p = windowScalar(in, starts, p, out, o);
  written = o;
  return p;
}

// Where a three-byte lead follows 1 to 8 ASCII bytes from `from` (a line end in CJK text), before
// `end`; `from` if none does.
inline size_t asciiBeforeThreeByteLead(const uint8_t* in, size_t from, size_t end) {
  size_t j = from;
  while (j < end && j - from < 8 && in[j] < 0x80) j++;
  return j > from && j < end && (in[j] & 0xF0) == 0xE0 ? j : from;
}

// Decodes eight three-byte sequences (24 bytes) per step, for as long as the text in front of
// it is only well-formed three-byte sequences (CJK, most of the BMP): lead and continuation
// bytes checked against their pattern, each value at least U+0800 and no surrogate; the step
// that meets anything else decodes the sequences before it. A few ASCII bytes there (a line
// end) followed by a three-byte lead are taken as they are and the run goes on. Reads 32 bytes
// per step. Returns the bytes consumed, and the code points stored in `written`.
__attribute__((target("avx2"))) inline size_t threeByteAvx2(const uint8_t* in, size_t left,
                                                            uint32_t* out, size_t& written) {
  // Per 128-bit lane: four sequences in bytes 0-11; bytes 12-15 match anything.
  const __m256i form_mask = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      static_cast<char>(0xF0), static_cast<char>(0xC0), static_cast<char>(0xC0),
      static_cast<char>(0xF0), static_cast<char>(0xC0), static_cast<char>(0xC0),
      static_cast<char>(0xF0), static_cast<char>(0xC0), static_cast<char>(0xC0),
      static_cast<char>(0xF0), static_cast<char>(0xC0), static_cast<char>(0xC0), 0, 0, 0, 0));
  const __m256i form_bits = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      static_cast<char>(0xE0), static_cast<char>(0x80), static_cast<char>(0x80),
      static_cast<char>(0xE0), static_cast<char>(0x80), static_cast<char>(0x80),
      static_cast<char>(0xE0), static_cast<char>(0x80), static_cast<char>(0x80),
      static_cast<char>(0xE0), static_cast<char>(0x80), static_cast<char>(0x80), 0, 0, 0, 0));
  // Each sequence's bytes into one 32-bit lane, lead byte in bits 16-23.
  const __m256i gather = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1));
  const __m256i min = _mm256_set1_epi32(0x800);
  const __m256i surrogate_bits = _mm256_set1_epi32(static_cast<int>(0xFFFFF800));
  const __m256i surrogate = _mm256_set1_epi32(0xD800);
  size_t done = 0, o = 0;
  while (left - done >= 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    const __m256i form = _mm256_cmpeq_epi8(_mm256_and_si256(v, form_mask), form_bits);
    const auto form_ok = static_cast<uint32_t>(_mm256_movemask_epi8(form));
    const __m256i x = _mm256_shuffle_epi8(v, gather);
    const __m256i c = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(x, 4), _mm256_set1_epi32(0xF000)),
                        _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0xFC0))),
        _mm256_and_si256(x, _mm256_set1_epi32(0x3F)));
    // Overlong forms (below U+0800) and surrogates.
    const __m256i bad =
        _mm256_or_si256(_mm256_cmpgt_epi32(min, c),
                        _mm256_cmpeq_epi32(_mm256_and_si256(c, surrogate_bits), surrogate));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), c);
    if (form_ok == 0xFFFFFFFF && _mm256_movemask_epi8(bad) == 0) {
      done += 24;
      o += 8;
      continue;
    }
    // The sequences before the first that fails are decoded (the store above wrote them; what
    // it wrote past them lies inside the output's room and is overwritten later). The byte
    // checks are moved into each sequence's lane as its bytes were: a lane is well formed when
    // its three bytes passed and its value is in range.
    const __m256i lane_form =
        _mm256_cmpeq_epi32(_mm256_shuffle_epi8(form, gather), _mm256_set1_epi32(0x00FFFFFF));
    const auto good = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(bad, lane_form))));
    const auto k = static_cast<size_t>(__builtin_ctz(~good));
    done += 3 * k;
    o += k;
    const size_t j = asciiBeforeThreeByteLead(in, done, left);
    if (j == done) break;
    while (done < j) out[o++] = in[done++];
  }
  written = o;
  return done;
}

size_t noThreeByte(const uint8_t*, size_t, uint32_t*, size_t&) { return 0; }

// The shared decoding loop; Block widens an all-ASCII run in front of `i` and returns how many
// bytes it handled (0 when the next block is not all ASCII). kWindows decodes mixed text through
// `three` (a run of three-byte sequences, where the form has one) and then `window`
// (multiByteWindow or its AVX2 form) first; the scalar form goes without them, so the tests
// compare the two. Always inlined so that the vector form's Block inlines too.
template <bool kWindows, class Block, class Window, class Three = decltype(&noThreeByte)>
__attribute__((always_inline)) inline DecodeResult decode(std::span<const uint8_t> input,
                                                          uint32_t* out, size_t region, Block block,
                                                          Window window,
                                                          Three three = noThreeByte) {
  const uint8_t* in = input.data();
  const bool esc_ended = region < input.size();
  size_t i = 0, o = 0;
  while (i < region) {
    const uint8_t b = in[i];
    if (b < 0x80) {
      if (const size_t n = block(in + i, region - i, out + o)) {
        i += n;
        o += n;
        continue;
      }
    }
    if constexpr (kWindows) {
      // A few ASCII bytes (a line end) in front of a three-byte sequence are taken one by one,
      // so that the run after them goes the three-byte way.
      if (b < 0x80) {
        if (const size_t j = asciiBeforeThreeByteLead(in, i, region); j != i) {
          while (i < j) out[o++] = in[i++];
          continue;
        }
      }
      if ((b & 0xF0) == 0xE0) {
        size_t written;
        if (const size_t n = three(in + i, region - i, out + o, written)) {
          i += n;
          o += written;
          continue;
        }
      }
      if (region - i >= kWindowNeeds) {
        size_t n;
        if (const size_t used = window(in + i, out + o, n)) {
          i += used;
          o += n;
          continue;
        }
      }
    }
    if (b < 0x80) {
      out[o++] = b;
      i++;
      continue;
    }
    uint32_t cp;
    const size_t start = i;
    if (!decodeOne(in, region, i, cp)) {
      if (!esc_ended) return {start, o};  // the caller finishes it with the next bytes
      out[o++] = kReplacement;
      return {region, o};
    }
    out[o++] = cp;
  }
  return {i, o};
}

size_t noBlock(const uint8_t*, size_t, uint32_t*) { return 0; }

inline size_t sse2Block(const uint8_t* in, size_t left, uint32_t* out) {
  size_t done = 0;
  const __m128i zero = _mm_setzero_si128();
  while (left - done >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    if (_mm_movemask_epi8(v) != 0) break;
    const __m128i lo16 = _mm_unpacklo_epi8(v, zero);
    const __m128i hi16 = _mm_unpackhi_epi8(v, zero);
    auto* o = reinterpret_cast<__m128i*>(out + done);
    _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(lo16, zero));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo16, zero));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi16, zero));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi16, zero));
    done += 16;
  }
  return done;
}

__attribute__((target("avx2"))) inline size_t avx2Block(const uint8_t* in, size_t left, uint32_t* out) {
  size_t done = 0;
  while (left - done >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    if (_mm_movemask_epi8(v) != 0) break;
    auto* o = reinterpret_cast<__m256i*>(out + done);
    _mm256_storeu_si256(o, _mm256_cvtepu8_epi32(v));
    _mm256_storeu_si256(o + 1, _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
    done += 16;
  }
  return done;
}

template <uint8_t kByte, bool kAtMost>
size_t scanScalar(std::span<const uint8_t> input, size_t from) {
  for (size_t i = from; i < input.size(); i++) {
    if (kAtMost ? input[i] <= kByte : input[i] == kByte) return i;
  }
  return input.size();
}

template <uint8_t kByte, bool kAtMost>
size_t scanSse2(std::span<const uint8_t> input) {
  size_t i = 0;
  const __m128i needle = _mm_set1_epi8(static_cast<char>(kByte));
  for (; i + 16 <= input.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input.data() + i));
    // For "at most": min(v, k) == v exactly when v <= k (unsigned).
    const __m128i hit =
        kAtMost ? _mm_cmpeq_epi8(_mm_min_epu8(v, needle), v) : _mm_cmpeq_epi8(v, needle);
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  return scanScalar<kByte, kAtMost>(input, i);
}

template <uint8_t kByte, bool kAtMost>
__attribute__((target("avx2"))) size_t scanAvx2(std::span<const uint8_t> input) {
  size_t i = 0;
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(kByte));
  for (; i + 32 <= input.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input.data() + i));
    const __m256i hit = kAtMost ? _mm256_cmpeq_epi8(_mm256_min_epu8(v, needle), v)
                                : _mm256_cmpeq_epi8(v, needle);
    if (const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit))) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  const size_t rest = scanSse2<kByte, kAtMost>(input.subspan(i));
  return i + rest;
}

// A code point is C0 or C1 exactly when it has no bit outside 0x9F: then it lies in 0x00-0x1F
// or 0x80-0x9F. DEL, the one other code point that is no character, is compared on its own.
constexpr uint32_t kNotControlBits = ~uint32_t{0x9F};
constexpr uint32_t kDel = 0x7F;

size_t printableScalar(std::span<const uint32_t> cps, size_t from) {
  for (size_t i = from; i < cps.size(); i++) {
    if ((cps[i] & kNotControlBits) == 0 || cps[i] == kDel) return i;
  }
  return cps.size();
}

// Two 4-lane blocks per step, so 8 code points are examined at once.
size_t printableSse2(std::span<const uint32_t> cps) {
  const __m128i bits = _mm_set1_epi32(static_cast<int>(kNotControlBits));
  const __m128i zero = _mm_setzero_si128();
  const __m128i del = _mm_set1_epi32(static_cast<int>(kDel));
  const auto stops = [&](__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(v, bits), zero), _mm_cmpeq_epi32(v, del));
  };
  size_t i = 0;
  for (; i + 8 <= cps.size(); i += 8) {
    const auto* p = reinterpret_cast<const __m128i*>(cps.data() + i);
    const __m128i a = stops(_mm_loadu_si128(p));
    const __m128i b = stops(_mm_loadu_si128(p + 1));
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(a)) |
                     (_mm_movemask_ps(_mm_castsi128_ps(b)) << 4);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return printableScalar(cps, i);
}

// The marks of cps[0, 32), bit i for cps[i] (C0, DEL or C1): each code point capped at 0x100
// (no mark) and narrowed to a byte, where the test is the same, and the bytes put back in order.
__attribute__((target("avx2"))) inline uint32_t controls32(const uint32_t* cps) {
  const __m256i cap = _mm256_set1_epi32(0x100);
  const auto* p = reinterpret_cast<const __m256i*>(cps);
  const __m256i a = _mm256_min_epu32(_mm256_loadu_si256(p), cap);
  const __m256i b = _mm256_min_epu32(_mm256_loadu_si256(p + 1), cap);
  const __m256i c = _mm256_min_epu32(_mm256_loadu_si256(p + 2), cap);
  const __m256i d = _mm256_min_epu32(_mm256_loadu_si256(p + 3), cap);
  const __m256i x = _mm256_permutevar8x32_epi32(
      _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d)),
      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  const __m256i not_control = _mm256_set1_epi8(static_cast<char>(kNotControlBits & 0xFF));
  const __m256i hit =
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(x, not_control), _mm256_setzero_si256()),
                      _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(kDel))));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

__attribute__((target("avx2"))) size_t printableAvx2(std::span<const uint32_t> cps) {
  size_t i = 0;
  for (; i + 32 <= cps.size(); i += 32) {
    if (const uint32_t m = controls32(cps.data() + i)) {
      return i + static_cast<size_t>(__builtin_ctz(m));
    }
  }
  const __m256i bits = _mm256_set1_epi32(static_cast<int>(kNotControlBits));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i del = _mm256_set1_epi32(static_cast<int>(kDel));
  for (; i + 8 <= cps.size(); i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cps.data() + i));
    const __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_and_si256(v, bits), zero),
                                        _mm256_cmpeq_epi32(v, del));
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return printableScalar(cps, i);
}

constexpr bool isControl(uint32_t c) { return (c & kNotControlBits) == 0 || c == kDel; }

// The marks of cps[from, size) into the 32-bit halves of `bits` from from / 32 on (`from` a
// multiple of 32), and a clear half to complete the last word.
void controlBitsScalar(std::span<const uint32_t> cps, size_t from, uint64_t* bits) {
  auto* halves = reinterpret_cast<uint8_t*>(bits);
  size_t h = from / 32;
  for (size_t i = from; i < cps.size(); i += 32, h++) {
    uint32_t m = 0;
    const size_t end = std::min(cps.size(), i + 32);
    for (size_t j = i; j < end; j++) m |= uint32_t{isControl(cps[j])} << (j - i);
    __builtin_memcpy(halves + 4 * h, &m, 4);
  }
  if (h % 2 != 0) __builtin_memset(halves + 4 * h, 0, 4);
}

void controlBitsSse2Impl(std::span<const uint32_t> cps, uint64_t* bits) {
  const __m128i not_control = _mm_set1_epi32(static_cast<int>(kNotControlBits));
  const __m128i zero = _mm_setzero_si128();
  const __m128i del = _mm_set1_epi32(static_cast<int>(kDel));
  auto* halves = reinterpret_cast<uint8_t*>(bits);
  size_t i = 0;
  for (; i + 32 <= cps.size(); i += 32) {
    uint32_t m = 0;
    for (size_t k = 0; k < 8; k++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cps.data() + i + 4 * k));
      const __m128i hit = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(v, not_control), zero),
                                       _mm_cmpeq_epi32(v, del));
      m |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(hit))) << (4 * k);
    }
    __builtin_memcpy(halves + i / 8, &m, 4);
  }
  controlBitsScalar(cps, i, bits);
}

__attribute__((target("avx2"))) void controlBitsAvx2Impl(std::span<const uint32_t> cps,
                                                         uint64_t* bits) {
  auto* halves = reinterpret_cast<uint8_t*>(bits);
  size_t i = 0;
  for (; i + 32 <= cps.size(); i += 32) {
    const uint32_t m = controls32(cps.data() + i);
    __builtin_memcpy(halves + i / 8, &m, 4);
  }
  controlBitsScalar(cps, i, bits);
}

constexpr bool endsApcRun(uint8_t b) { return b >= 0x80 || b == 0x18 || b == 0x1A || b == 0x1B; }

size_t apcScalar(std::span<const uint8_t> input, size_t from) {
  for (size_t i = from; i < input.size(); i++) {
    if (endsApcRun(input[i])) return i;
  }
  return input.size();
}

size_t apcSse2(std::span<const uint8_t> input) {
  const __m128i can = _mm_set1_epi8(0x18);
  const __m128i sub = _mm_set1_epi8(0x1A);
  const __m128i esc = _mm_set1_epi8(0x1B);
  size_t i = 0;
  for (; i + 16 <= input.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input.data() + i));
    // The sign bit marks 0x80 and above.
    const __m128i hit = _mm_or_si128(
        v, _mm_or_si128(_mm_cmpeq_epi8(v, can),
                        _mm_or_si128(_mm_cmpeq_epi8(v, sub), _mm_cmpeq_epi8(v, esc))));
    if (const int mask = _mm_movemask_epi8(hit)) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return apcScalar(input, i);
}

__attribute__((target("avx2"))) size_t apcAvx2(std::span<const uint8_t> input) {
  const __m256i can = _mm256_set1_epi8(0x18);
  const __m256i sub = _mm256_set1_epi8(0x1A);
  const __m256i esc = _mm256_set1_epi8(0x1B);
  size_t i = 0;
  for (; i + 32 <= input.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input.data() + i));
    const __m256i hit = _mm256_or_si256(
        v, _mm256_or_si256(_mm256_cmpeq_epi8(v, can),
                           _mm256_or_si256(_mm256_cmpeq_epi8(v, sub), _mm256_cmpeq_epi8(v, esc))));
    if (const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit))) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  return i + apcSse2(input.subspan(i));
}

}  // namespace

namespace detail {
DecodeResult decodeSse2(std::span<const uint8_t> input, uint32_t* out) {
  return decode<true>(input, out, scanSse2<0x1B, false>(input), sse2Block, multiByteWindow);
}

__attribute__((target("avx2"))) DecodeResult decodeAvx2(std::span<const uint8_t> input,
                                                          uint32_t* out) {
  return decode<true>(input, out, scanAvx2<0x1B, false>(input), avx2Block, multiByteWindowAvx2,
                      threeByteAvx2);
}

size_t indexOfControlSse2(std::span<const uint8_t> input) { return scanSse2<0x1F, true>(input); }
size_t indexOfControlAvx2(std::span<const uint8_t> input) { return scanAvx2<0x1F, true>(input); }
size_t printableRunLengthSse2(std::span<const uint32_t> cps) { return printableSse2(cps); }
size_t printableRunLengthAvx2(std::span<const uint32_t> cps) { return printableAvx2(cps); }
void controlBitsSse2(std::span<const uint32_t> cps, uint64_t* bits) {
  controlBitsSse2Impl(cps, bits);
}
void controlBitsAvx2(std::span<const uint32_t> cps, uint64_t* bits) {
  controlBitsAvx2Impl(cps, bits);
}
size_t apcRunLengthSse2(std::span<const uint8_t> input) { return apcSse2(input); }
size_t apcRunLengthAvx2(std::span<const uint8_t> input) { return apcAvx2(input); }

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool hasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
}  // namespace detail

namespace {

struct Impl {
  DecodeResult (*decode)(std::span<const uint8_t>, uint32_t*);
  size_t (*indexOfEsc)(std::span<const uint8_t>);
  size_t (*indexOfControl)(std::span<const uint8_t>);
  size_t (*printableRunLength)(std::span<const uint32_t>);
  void (*controlBits)(std::span<const uint32_t>, uint64_t*);
  size_t (*apcRunLength)(std::span<const uint8_t>);
  const char* name;
};

Impl pick() {
  if (detail::hasAvx2()) {
    return {detail::decodeAvx2,
            scanAvx2<0x1B, false>,
            scanAvx2<0x1F, true>,
            printableAvx2,
            controlBitsAvx2Impl,
            apcAvx2,
            "avx2"};
  }
  return {detail::decodeSse2,
          scanSse2<0x1B, false>,
          scanSse2<0x1F, true>,
          printableSse2,
          controlBitsSse2Impl,
          apcSse2,
          "sse2"};
}

const Impl& impl() {
  static const Impl chosen = pick();
  return chosen;
}

}  // namespace

DecodeResult utf8DecodeUntilControlSeq(std::span<const uint8_t> input, uint32_t* out) {
  return impl().decode(input, out);
}
size_t indexOfEsc(std::span<const uint8_t> input) { return impl().indexOfEsc(input); }
size_t indexOfControl(std::span<const uint8_t> input) { return impl().indexOfControl(input); }
size_t printableRunLength(std::span<const uint32_t> cps) {
  return impl().printableRunLength(cps);
}
void controlBits(std::span<const uint32_t> cps, uint64_t* bits) { impl().controlBits(cps, bits); }
size_t apcRunLength(std::span<const uint8_t> input) { return impl().apcRunLength(input); }
const char* selectedImplementation() { return impl().name; }

namespace scalar {
DecodeResult utf8DecodeUntilControlSeq(std::span<const uint8_t> input, uint32_t* out) {
  return decode<false>(input, out, scanScalar<0x1B, false>(input, 0), noBlock,
                       multiByteWindow);
}
size_t indexOfEsc(std::span<const uint8_t> input) { return scanScalar<0x1B, false>(input, 0); }
size_t indexOfControl(std::span<const uint8_t> input) {
  return scanScalar<0x1F, true>(input, 0);
}
size_t printableRunLength(std::span<const uint32_t> cps) { return printableScalar(cps, 0); }
void controlBits(std::span<const uint32_t> cps, uint64_t* bits) { controlBitsScalar(cps, 0, bits); }
size_t apcRunLength(std::span<const uint8_t> input) { return apcScalar(input, 0); }
}  // namespace scalar

}  // namespace brivant::simd::vt
