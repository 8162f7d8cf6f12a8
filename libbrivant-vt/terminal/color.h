// Colour values of the terminal.
#pragma once

#include <cstdint>

namespace brivant::terminal::color {

// A 24-bit colour.
struct RGB {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  friend bool operator==(RGB, RGB) = default;
};
static_assert(sizeof(RGB) == 3);

}  // namespace brivant::terminal::color
