// The test OSC texts pass before they reach the embedder.
#pragma once

#include <string_view>

namespace brivant::terminal::osc::encoding {

// True when the bytes are valid UTF-8 without C0 controls, DEL or C1 controls (U+0000-U+001F,
// U+007F, U+0080-U+009F). The empty string is safe.
bool isSafeUtf8(std::string_view bytes);

}  // namespace brivant::terminal::osc::encoding
