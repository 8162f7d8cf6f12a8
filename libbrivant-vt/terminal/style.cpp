/*
 * Hashes a style by packing its colours and flags into one 128-bit integer, folding that to 64
 * bits and mixing the result.
 */
#include "terminal/style.h"

namespace brivant::terminal::style {

uint64_t Style::hash() const {
  // The 112-bit packing: tags in bits 0-23, the three used values in 24-95, flags in 96-111.
  const unsigned __int128 p =
      static_cast<unsigned __int128>(static_cast<uint8_t>(fg_color.tag)) |
      static_cast<unsigned __int128>(static_cast<uint8_t>(bg_color.tag)) << 8 |
      static_cast<unsigned __int128>(static_cast<uint8_t>(underline_color.tag)) << 16 |
      static_cast<unsigned __int128>(fg_color.usedValue()) << 24 |
      static_cast<unsigned __int128>(bg_color.usedValue()) << 48 |
      static_cast<unsigned __int128>(underline_color.usedValue()) << 72 |
      static_cast<unsigned __int128>(flags.bits) << 96;
  constexpr uint64_t K = 0xbea225f9eb34556d;
  // Only this fold can merge two different packings: the xor-shifts and the multiplications by the
  // odd K that follow are each reversible modulo 2^64.
  uint64_t x = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  x ^= x >> 32;
  x *= K;
  x ^= x >> 29;
  x *= K;
  x ^= x >> 32;
  x *= K;
  x ^= x >> 29;
  return x;
}

}  // namespace brivant::terminal::style
