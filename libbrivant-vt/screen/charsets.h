// Character sets: the four designations G0-G3, the GL/GR invocations and single shifts, and
// the British and DEC special graphics translation tables that printing applies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace brivant::terminal::charsets {

// 0 and 1 leave codepoints unchanged; 2 and 3 translate codepoints 0-255.
enum class Charset : uint8_t { utf8 = 0, ascii = 1, british = 2, dec_special = 3 };

enum class Slots : uint8_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3 };

enum class ActiveSlot : uint8_t { GL = 0, GR = 1 };

using Table = std::array<uint16_t, 256>;

namespace detail {
constexpr Table identity() {
  Table t{};
  for (size_t i = 0; i < 256; i++) t[i] = static_cast<uint16_t>(i);
  return t;
}
constexpr Table makeBritish() {
  Table t = identity();
  t[0x23] = 0x00A3;
  return t;
}
constexpr Table makeDecSpecial() {
  Table t = identity();
  constexpr uint16_t kFrom0x60[31] = {
      0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
      0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
      0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
  };
  for (size_t i = 0; i < 31; i++) t[0x60 + i] = kFrom0x60[i];
  return t;
}
}  // namespace detail

inline constexpr Table british = detail::makeBritish();
inline constexpr Table dec_special = detail::makeDecSpecial();

// The table of a translating set; nullptr for the sets that leave codepoints unchanged.
constexpr const Table* table(Charset c) {
  switch (c) {
    case Charset::british:
      return &british;
    case Charset::dec_special:
      return &dec_special;
    default:
      return nullptr;
  }
}

// A screen's character-set state (copied whole by save cursor and screen switches).
struct CharsetState {
  std::array<Charset, 4> charsets = {};
  Slots gl = Slots::G0;
  Slots gr = Slots::G2;
  std::optional<Slots> single_shift;

  friend bool operator==(const CharsetState&, const CharsetState&) = default;

  Charset get(Slots s) const { return charsets[static_cast<size_t>(s)]; }
  // ESC ( ) * + : designates a set to a slot.
  void configure(Slots s, Charset c) { charsets[static_cast<size_t>(s)] = c; }
  // SO, SI, LS2, LS3, LS1R-LS3R and the single shifts SS2, SS3.
  void invoke(ActiveSlot bank, Slots s, bool single) {
    if (single) {
      single_shift = s;
    } else if (bank == ActiveSlot::GL) {
      gl = s;
    } else {
      gr = s;
    }
  }
};

}  // namespace brivant::terminal::charsets
