// Pointer events, given in surface pixels, to the mouse report a program asked for with its
// tracking and format modes (or to nothing when it did not ask for that event). The encoder
// converts pixels to a cell, filters by tracking mode, drops repeated motion inside one cell
// when asked to, and writes one of five report formats. Encoding allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "input/BoundedWriter.h"

namespace brivant::input::mouse_encode {

enum class Action : uint32_t { press = 0, release = 1, motion = 2 };

// Buttons 0 to 11; see buttonCode for the numbers reports carry.
inline constexpr uint32_t kButtonMax = 11;

enum class TrackingMode : uint32_t { off = 0, x10 = 1, normal = 2, button = 3, any = 4 };
enum class Format : uint32_t { x10 = 0, utf8 = 1, sgr = 2, urxvt = 3, sgr_pixels = 4 };

struct MouseEvent {
  Action action = Action::press;
  std::optional<uint8_t> button;
  float x = 0;
  float y = 0;
  uint16_t mods = 0;
};

// The surface: its whole size with padding, the cell size (non-zero) and the four paddings.
struct Size {
  uint32_t screen_width = 1;
  uint32_t screen_height = 1;
  uint32_t cell_width = 1;
  uint32_t cell_height = 1;
  uint32_t padding_top = 0;
  uint32_t padding_bottom = 0;
  uint32_t padding_right = 0;
  uint32_t padding_left = 0;
};

struct Cell {
  uint16_t column = 0;
  uint16_t row = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Encoder {
  TrackingMode tracking = TrackingMode::off;
  Format format = Format::x10;
  Size size;
  bool any_button_pressed = false;
  bool track_last_cell = false;
  std::optional<Cell> last_cell;  // the cell of the last report while track_last_cell is on
};

// The code a report carries for a button, or none (buttons 0, 10 and 11).
std::optional<uint32_t> buttonCode(uint8_t button);

// The 0-based cell under a surface position (padding included), clamped to the grid.
Cell toCell(const Size& size, double x, double y);

// Writes the report for the event (nothing when it is not reported). When the writer
// overflows, the caller restores the encoder's last cell.
void encode(BoundedWriter& w, Encoder& encoder, const MouseEvent& event);

}  // namespace brivant::input::mouse_encode
