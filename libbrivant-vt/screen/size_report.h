// Replies of the size reports: the in-band report of mode 2048 and CSI 14/16/18/19 t.
#pragma once

#include <cstdint>

#include "lib/FixedWriter.h"
#include "lib/error.h"
#include "lib/panic.h"

namespace brivant::terminal::size_report {

enum class Style : uint8_t {
  mode_2048 = 0,  // ESC [ 48 ; rows ; cols ; height px ; width px t
  csi_14_t = 1,   // text area in pixels
  csi_16_t = 2,   // cell in pixels
  csi_18_t = 3,   // text area in cells
  csi_19_t = 4,   // screen in cells
};

struct Size {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint32_t cell_width = 0;
  uint32_t cell_height = 0;
};

template <class W>
[[nodiscard]] Result<void> encode(W& w, Style style, Size s) {
  const uint64_t height_px = uint64_t{s.rows} * s.cell_height;
  const uint64_t width_px = uint64_t{s.cols} * s.cell_width;
  auto numbers = [&w](const char* lead, std::initializer_list<uint64_t> vs) -> Result<void> {
    BRIVANT_TRY(w.writeAll(lead));
    for (uint64_t v : vs) {
      BRIVANT_TRY(w.writeAll(";"));
      BRIVANT_TRY(lib::writeDecimal(w, v));
    }
    return w.writeAll("t");
  };
  switch (style) {
    case Style::mode_2048:
      return numbers("\x1b[48", {s.rows, s.cols, height_px, width_px});
    case Style::csi_14_t:
      return numbers("\x1b[4", {height_px, width_px});
    case Style::csi_16_t:
      return numbers("\x1b[6", {s.cell_height, s.cell_width});
    case Style::csi_18_t:
      return numbers("\x1b[8", {s.rows, s.cols});
    case Style::csi_19_t:
      return numbers("\x1b[9", {s.rows, s.cols});
  }
  panic("invalid size report style");
}

}  // namespace brivant::terminal::size_report
