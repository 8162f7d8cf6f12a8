#include "platform/base64.h"

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace vesk {

void base64EncodeIntoScalar(std::span<const uint8_t> bytes, char* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint8_t* in = bytes.data();
  const uint8_t* const end = in + bytes.size() / 3 * 3;
  for (; in != end; in += 3, out += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() % 3;
  if (rest > 0) {
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

bool base64HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// 24 bytes to 32 characters per step: each 12-byte half is spread so that every 32-bit lane
// holds one 3-byte group, the four 6-bit indices are moved into the lane's four bytes with two
// multiplies, and each index becomes its character by adding the offset of its alphabet range.
__attribute__((target("avx2"))) void base64EncodeIntoAvx2(std::span<const uint8_t> bytes,
                                                          char* out) {
  const uint8_t* in = bytes.data();
  const uint8_t* const end = in + bytes.size();
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i highMask = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i highShift = _mm256_set1_epi32(0x04000040);
  const __m256i lowMask = _mm256_set1_epi32(0x003f03f0);
  const __m256i lowShift = _mm256_set1_epi32(0x01000010);
  // Offsets by range: index 0 holds 26..51 ('a'), 1..10 hold 52..61 ('0'), 11 is 62 ('+'),
  // 12 is 63 ('/'), 13 holds 0..25 ('A').
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  // Each step loads 16 bytes at +0 and at +12: 28 readable bytes for 24 used.
  while (end - in >= 28) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    const __m256i groups =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i indices =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(groups, highMask), highShift),
                        _mm256_mullo_epi16(_mm256_and_si256(groups, lowMask), lowShift));
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    in += 24;
    out += 32;
  }
  base64EncodeIntoScalar({in, end}, out);
}

void base64EncodeInto(std::span<const uint8_t> bytes, char* out) {
  if (bytes.size() >= 28 && base64HasAvx2()) return base64EncodeIntoAvx2(bytes, out);
  base64EncodeIntoScalar(bytes, out);
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out(base64EncodedSize(bytes.size()), '\0');
  base64EncodeInto(bytes, out.data());
  return out;
}

}  // namespace vesk

namespace vesk {

namespace {

// 0...63 for alphabet characters, 64 for anything else.
constexpr std::array<uint8_t, 256> kDecodeTable = [] {
  std::array<uint8_t, 256> table{};
  table.fill(64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}();

// 0xff in each byte of `c` from `low` to `high` (signed: bytes of 128 and above are below all).
__attribute__((target("avx2"))) inline __m256i within(__m256i c, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), c));
}

// 32 characters to 24 bytes per step, for `groups` whole groups of four: each character's
// range (A-Z, a-z, 0-9, "+", "/") is found by comparisons and gives the offset to its 6-bit
// value, anything outside them stops the step; the values are packed with two multiply-adds.
// Returns the groups decoded (a multiple of 8), or SIZE_MAX at a character outside the alphabet.
__attribute__((target("avx2"))) size_t decodeGroupsAvx2(const unsigned char* in, size_t groups,
                                                        uint8_t* at) {
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t done = 0;
  for (; groups - done >= 8; done += 8, in += 32, at += 24) {
    // Characters of 128 and above are negative here and fall outside every range.
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i upper = within(c, 'A', 'Z'), lower = within(c, 'a', 'z'),
                  digit = within(c, '0', '9'), plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+')),
                  slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower),
                                          _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    if (_mm256_movemask_epi8(valid) != -1) return SIZE_MAX;
    const __m256i offset = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-65)),
                        _mm256_and_si256(lower, _mm256_set1_epi8(-71))),
        _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(4)),
                        _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(19)),
                                        _mm256_and_si256(slash, _mm256_set1_epi8(16)))));
    const __m256i values = _mm256_add_epi8(c, offset);
    // Pairs of values to 12 bits, pairs of those to the group's 24 bits, the three bytes of
    // each group in order, the two halves' 12 bytes side by side.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i bits = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, pack), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text, size_t limit, bool vectorised) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t decoded = text.size() / 4 * 3 - padding;
  if (decoded > limit) return std::nullopt;
  std::vector<uint8_t> out(decoded);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t* at = out.data();
  // Whole groups of four, then the padded last one.
  const size_t whole = text.size() / 4 - (padding > 0 ? 1 : 0);
  size_t i = 0;
  if (vectorised) {
    i = decodeGroupsAvx2(in, whole, at);
    if (i == SIZE_MAX) return std::nullopt;
    in += i * 4;
    at += i * 3;
  }
  for (; i < whole; ++i, in += 4, at += 3) {
    const uint32_t a = kDecodeTable[in[0]], b = kDecodeTable[in[1]], c = kDecodeTable[in[2]],
                   d = kDecodeTable[in[3]];
    if (((a | b | c | d) & 64) != 0) return std::nullopt;
    const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    at[0] = static_cast<uint8_t>(bits >> 16);
    at[1] = static_cast<uint8_t>(bits >> 8);
    at[2] = static_cast<uint8_t>(bits);
  }
  if (padding > 0) {
    const uint32_t a = kDecodeTable[in[0]], b = kDecodeTable[in[1]];
    const uint32_t c = padding == 1 ? kDecodeTable[in[2]] : 0;
    if (((a | b | c) & 64) != 0) return std::nullopt;
    const uint32_t bits = a << 18 | b << 12 | c << 6;
    at[0] = static_cast<uint8_t>(bits >> 16);
    if (padding == 1) at[1] = static_cast<uint8_t>(bits >> 8);
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, size_t limit) {
  return decode(text, limit, text.size() >= 36 && base64HasAvx2());
}

std::optional<std::vector<uint8_t>> base64DecodeScalar(std::string_view text, size_t limit) {
  return decode(text, limit, false);
}

std::optional<std::vector<uint8_t>> base64DecodeAvx2(std::string_view text, size_t limit) {
  return decode(text, limit, true);
}

}  // namespace vesk
