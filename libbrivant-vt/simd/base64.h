// Standard-alphabet base64 (A-Z a-z 0-9 + /, "=" padding): decoding of the payloads that
// programs send (kitty graphics, OSC 52, the kitty clipboard and glyph protocols) and encoding
// of the replies that carry bytes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace brivant::simd::base64 {

// The decoded length of `text` with its trailing "=" ignored: 3 bytes per 4 characters, plus 1
// for 2 and 2 for 3 leftover characters. A leftover of 1 cannot be decoded: InvalidPadding.
[[nodiscard]] Result<size_t> decodedLength(std::string_view text);

// Decodes `text` into `out`, which must hold at least decodedLength(text) bytes; `out` may
// start at `text` itself (decoding in place). Trailing "=" are ignored. A length that cannot be
// decoded logs "failed to calculate base64 size for payload: InvalidPadding" and gives 0 bytes;
// a character outside the alphabet gives Base64Invalid. Returns the number of bytes written.
[[nodiscard]] Result<size_t> decode(std::span<uint8_t> out, std::string_view text);

// Strict form: at most two "=" at the end, the length a multiple of 4 unless `allow_unpadded`
// and there is no "=" (then any length but 4k + 1), and the decoded length exactly what the
// padding promises. Every failure is Base64Invalid. Returns the decoded bytes within `out`.
[[nodiscard]] Result<std::span<uint8_t>> decodeStrict(std::span<uint8_t> out, std::string_view text,
                                                      bool allow_unpadded);

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr size_t encodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Writes the padded base64 of `bytes` to `w` (anything with writeAll(string_view)), a few
// groups at a time, without a copy of the whole text.
template <class W>
[[nodiscard]] Result<void> encode(W& w, std::span<const uint8_t> bytes) {
  char buf[256];
  size_t len = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (n > 1) v |= uint32_t(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    buf[len++] = kAlphabet[(v >> 18) & 63];
    buf[len++] = kAlphabet[(v >> 12) & 63];
    buf[len++] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    buf[len++] = n > 2 ? kAlphabet[v & 63] : '=';
    if (len == sizeof buf) {
      BRIVANT_TRY(w.writeAll(std::string_view(buf, len)));
      len = 0;
    }
  }
  if (len > 0) BRIVANT_TRY(w.writeAll(std::string_view(buf, len)));
  return {};
}

}  // namespace brivant::simd::base64
