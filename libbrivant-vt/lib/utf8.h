// UTF-8 under the strict rules (no overlong forms, no surrogates, nothing above U+10FFFF): one
// sequence decoded, shared by the stream's vectorised decoder, the formatter, the validators of
// text that reaches titles and the embedder, and the host's token check; and one code point
// encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Whether every byte of `bytes` belongs to a complete, valid sequence.
constexpr bool valid(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const Step st = decode(bytes.data() + i, bytes.size() - i);
    if (st.kind != Step::Kind::ok) return false;
    i += st.len;
  }
  return true;
}

// Decodes the code point at s[at] (at < s.size()) and moves `at` past it; a byte that does not
// start a valid sequence becomes U+FFFD and is skipped alone.
inline uint32_t next(std::string_view s, size_t& at) {
  const Step step = decode(reinterpret_cast<const uint8_t*>(s.data()) + at, s.size() - at);
  if (step.kind != Step::Kind::ok) {
    at += 1;
    return 0xFFFD;
  }
  at += step.len;
  return step.cp;
}

// Bytes of a code point's UTF-8 form; 0 for a surrogate or a value above U+10FFFF.
constexpr size_t encodedLength(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return cp < 0x10000 ? 3 : 4;
}

// Writes the UTF-8 of `cp` to out and returns its length (1 to 4); a surrogate or a value above
// U+10FFFF is written as U+FFFD.
constexpr size_t encode(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 of `cp` (as encode() writes it) to `out`.
inline void append(std::string& out, uint32_t cp) {
  char buf[4];
  out.append(buf, encode(cp, buf));
}

}  // namespace brivant::lib::utf8
