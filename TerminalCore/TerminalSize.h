// The size of a terminal in cells, shared by the engine, the PTY process and the wire.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vesk {

struct TerminalSize {
  static constexpr int64_t maximumColumns = 1000;
  static constexpr int64_t maximumRows = 500;

  // Clamps columns to 1...1000 and rows to 1...500.
  constexpr TerminalSize(int64_t columns, int64_t rows)
      : columns(static_cast<uint16_t>(std::clamp<int64_t>(columns, 1, maximumColumns))),
        rows(static_cast<uint16_t>(std::clamp<int64_t>(rows, 1, maximumRows))) {}

  uint16_t columns;
  uint16_t rows;

  friend constexpr bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

}  // namespace vesk
