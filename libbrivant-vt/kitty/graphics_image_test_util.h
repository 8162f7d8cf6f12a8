// Test helpers for kitty images: base64 and zlib encoders for payloads, and the bytes of a
// kitty graphics APC string. Header only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivant::terminal::kitty::testing {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const size_t rest = bytes.size() - i; rest != 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string base64(const std::vector<uint8_t>& bytes) {
  return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One zlib stream of `bytes`.
inline std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& bytes) {
  uLongf len = compressBound(uLong(bytes.size()));
  std::vector<uint8_t> out(len);
  compress2(out.data(), &len, bytes.data(), uLong(bytes.size()), 9);
  out.resize(len);
  return out;
}

// ESC _ G keys [; payload] ESC \, the payload given as raw bytes and sent base64-encoded.
inline std::string apcG(std::string_view keys, const std::vector<uint8_t>& payload = {}) {
  std::string s = "\x1b_G";
  s += keys;
  if (!payload.empty()) s += ";" + base64(payload);
  s += "\x1b\\";
  return s;
}

// The reply bytes for a response.
inline std::string reply(std::string_view ids, std::string_view message) {
  return "\x1b_G" + std::string(ids) + ";" + std::string(message) + "\x1b\\";
}

// width x height RGBA pixels with distinct bytes.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

}  // namespace brivant::terminal::kitty::testing
