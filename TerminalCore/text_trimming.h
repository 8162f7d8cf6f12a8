// Trimming of Unicode white space at both ends of UTF-8 text, in the two flavours the
// preferences rules use. Bytes that are not valid UTF-8 are never trimmed.
#pragma once

#include <string_view>

namespace vesk {

// Removes tab and the space separators (general category Zs), keeping line breaks.
std::string_view trimWhitespace(std::string_view text);
// Removes those and the line breaks as well: LF, VT, FF, CR, NEL and the line and paragraph
// separators.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace vesk
