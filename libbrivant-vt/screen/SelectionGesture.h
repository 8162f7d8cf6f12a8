// The state of one mouse selection gesture: where the button went down, how many quick clicks
// preceded it, the unit it selects and whether the pointer has left the first cell. The C
// interface starts a gesture on a press; drag turns the anchor and the pointer into a selection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "page/PageList.h"
#include "screen/Selection.h"

namespace brivant::terminal {

class Terminal;
enum class ScreenKey : uint32_t;

enum class SelectionGestureMode : uint32_t { cell = 0, word = 1, line = 2, output = 3 };

struct SelectionGesture {
  struct DragEvent {
    PageList::Pin pin{};
    double x = 0;
    double y = 0;
    std::span<const uint32_t> word_boundaries;
    uint32_t columns = 0;
    uint32_t cell_width = 0;
    uint32_t offset_x = 0;
    uint32_t screen_height = 0;
    bool rectangle = false;
  };

  // In whatever monotonic unit the caller's press times and repeat interval share.
  struct PressTime {
    uint64_t time = 0;
    bool present = false;
  };

  PressTime previous_press;
  PageList::Pin* anchor = nullptr;
  uint64_t anchor_generation = 0;
  double anchor_x = 0;
  double anchor_y = 0;
  uint32_t anchor_screen = 0;
  SelectionGestureMode mode = SelectionGestureMode::cell;
  uint32_t autoscroll = 0;
  uint8_t click_count = 0;
  bool dragged = false;

  std::optional<Selection> drag(Terminal& terminal, const DragEvent& event);

  // The offset of a pointer position inside its cell, as cell selection measures it.
  static uint32_t cellOffset(double x, uint32_t offset_x, uint32_t columns, uint32_t cell_width);
  // The pixel threshold inside a cell: cell_width * 0.6, rounded half away from zero.
  static uint32_t threshold(uint32_t cell_width);
};

}  // namespace brivant::terminal
