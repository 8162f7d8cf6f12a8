// The cursor's visual shape (a screen cursor's `visual_style`). DECSCUSR selects the first
// three; the fourth is reachable only through the C interface.
#pragma once

#include <cstdint>

namespace brivant::terminal {

enum class CursorStyle : uint8_t { bar = 0, block = 1, underline = 2, block_hollow = 3 };

}  // namespace brivant::terminal
