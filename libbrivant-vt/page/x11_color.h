// The X11 colour database (rgb.txt): colour names looked up ASCII-case-insensitively, in both
// of the list's spellings ("medium spring green", "MediumSpringGreen").
#pragma once

#include <optional>
#include <string_view>

#include "page/color.h"

namespace brivant::terminal::x11_color {

// The colour of a name of 3 to 22 bytes; none for any other text.
std::optional<color::RGB> lookup(std::string_view name);

// Number of names in the table (for tests).
size_t count();

}  // namespace brivant::terminal::x11_color
