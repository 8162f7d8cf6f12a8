// What the window writes to its local terminal to show a session's checkpoint: a full reset,
// then the restored terminal in the formatter's VT form.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "TerminalCore/TerminalSize.h"

namespace vesk::window {

// Restores the record's terminal, resizes it to `size` (as the host will, once told) and writes
// it out: modes, tab stops, the screen's content, margins, key modifiers, working directory,
// cursor, pen, charsets. The palette is left out: it would replace the local terminal's colour
// theme with the library's defaults. Throws TerminalError when the record cannot be restored.
std::string paint(std::span<const uint8_t> checkpoint, TerminalSize size, uint32_t cellWidth,
                  uint32_t cellHeight);

}  // namespace vesk::window
