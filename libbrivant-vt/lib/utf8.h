// Decoding of one UTF-8 sequence under the strict rules (no overlong forms, no surrogates,
// nothing above U+10FFFF), shared by the stream's vectorised decoder and the validators of text
// that reaches titles and the embedder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brivant::lib::utf8 {

struct Step {
  enum class Kind : uint8_t {
    ok,         // `cp` decoded from `len` bytes
    invalid,    // the lead byte and the `len - 1` valid bytes after it make one broken sequence
    truncated,  // every byte available was valid, but the sequence needs more
  };
  Kind kind;
  uint8_t len;
  uint32_t cp;
};

// The sequence at the front of p[0..n) (n >= 1).
constexpr Step decode(const uint8_t* p, size_t n) {
  const uint8_t lead = p[0];
  if (lead < 0x80) return {Step::Kind::ok, 1, lead};
  uint8_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {Step::Kind::invalid, 1, 0};  // 0x80-0xC1, 0xF5-0xFF
  }
  uint32_t value = lead & (0x7Fu >> len);
  for (uint8_t k = 1; k < len; k++) {
    if (k >= n) return {Step::Kind::truncated, k, 0};
    const uint8_t b = p[k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {Step::Kind::invalid, k, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return {Step::Kind::ok, len, value};
}

// Bytes of a codepoint's UTF-8 form; 0 for a surrogate half or a value above U+10FFFF.
constexpr size_t encodedLength(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return cp < 0x10000 ? 3 : 4;
}

// Writes a codepoint's UTF-8 form into out and returns its length (encodedLength: 0 writes
// nothing).
constexpr size_t encode(uint32_t cp, uint8_t out[4]) {
  const size_t n = encodedLength(cp);
  switch (n) {
    case 1:
      out[0] = static_cast<uint8_t>(cp);
      break;
    case 2:
      out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    case 4:
      out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    default:
      break;
  }
  return n;
}

}  // namespace brivant::lib::utf8
