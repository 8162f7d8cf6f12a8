/*
 * Reads an optionally signed decimal number in one pass and accepts it only when the whole text is
 * used and the value lies in 0 to 1.
 */
#include "page/fraction.h"

namespace brivant::terminal::fraction {

std::optional<double> parse(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  double value = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    i++;
    digits++;
  }
  if (i < text.size() && text[i] == '.') {
    i++;
    // Only the first 15 fractional digits count; later ones must still be digits.
    double scale = 0.1;
    size_t fraction_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (fraction_digits++ < 15) {
        value += (text[i] - '0') * scale;
        scale /= 10;
      }
      i++;
      digits++;
    }
  }
  // digits counts both sides of the point, so "1." and ".5" pass and "." does not.
  if (digits == 0 || i != text.size()) return std::nullopt;
  if (negative) value = -value;
  // A minus sign passes only with zero; a digit run long enough to overflow becomes infinity and
  // fails.
  if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value == 0.0 ? 0.0 : value;  // -0 reads as 0
}

}  // namespace brivant::terminal::fraction
