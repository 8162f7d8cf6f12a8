// Coordinates of a cell relative to one region of a page list: the active area, the viewport,
// the whole screen or the history above the active area.
#pragma once

#include <cstdint>

namespace brivant::terminal::point {

enum class Tag : uint32_t {
  active = 0,
  viewport = 1,
  screen = 2,
  history = 3,
};

struct Coordinate {
  uint16_t x = 0;
  uint32_t y = 0;

  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

struct Point {
  Tag tag = Tag::active;
  Coordinate coord;

  friend bool operator==(const Point&, const Point&) = default;
};

static_assert(sizeof(Point) == 12);

}  // namespace brivant::terminal::point

namespace brivant::terminal {
using PointTag = point::Tag;
using point::Point;
}  // namespace brivant::terminal
