#include "platform/base64.h"

#include <array>

namespace vesk {

void base64EncodeInto(std::span<const uint8_t> bytes, char* out) {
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

}  // namespace

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, size_t limit) {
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
  for (size_t i = 0; i < whole; ++i, in += 4, at += 3) {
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

}  // namespace vesk
