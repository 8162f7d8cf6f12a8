// A decimal fraction between 0 and 1 inclusive, as the rgbi: colour form and the kitty
// protocols write it: an optional sign, digits, optionally "." and more digits.
#pragma once

#include <optional>
#include <string_view>

namespace brivant::terminal::fraction {

std::optional<double> parse(std::string_view text);

}  // namespace brivant::terminal::fraction
