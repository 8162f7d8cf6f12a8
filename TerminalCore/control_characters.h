// The control characters that agent input and pane labels may not hold: the Unicode general
// categories Cc (C0 and C1 controls, DEL) and Cf (format characters such as the zero-width
// joiner and the bidirectional marks).
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

bool isControlCharacter(uint32_t scalar);

// Whether UTF-8 `text` holds a control character other than the ones `allowed` lists (ASCII
// controls only). Text that is not valid UTF-8 counts as holding one: it cannot be checked.
bool containsControlCharacter(std::string_view text, std::string_view allowed = {});

}  // namespace vesk
