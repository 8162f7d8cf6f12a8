/*
 * Trims by comparing whole UTF-8 sequences at the ends of a view, one sequence per pass, until
 * none of the set matches. The result is a view into the caller's text, so it is valid only as
 * long as that text.
 */
#include "TerminalCore/text_trimming.h"

#include <array>

namespace vesk {

namespace {

// UTF-8 forms of U+0009 and of every code point of general category Zs.
constexpr std::array<std::string_view, 18> kSpaces = {
    "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};
// UTF-8 forms of U+000A to U+000D, U+0085, U+2028 and U+2029.
constexpr std::array<std::string_view, 7> kNewlines = {
    "\n", "\v", "\f", "\r", "\u0085", "\u2028", "\u2029",
};

template <size_t N>
bool dropPrefix(std::string_view& text, const std::array<std::string_view, N>& set) {
  // Each entry is at least one byte long, so every true result shortens the text and the callers'
  // loops end.
  for (auto s : set)
    if (text.starts_with(s)) {
      text.remove_prefix(s.size());
      return true;
    }
  return false;
}

template <size_t N>
bool dropSuffix(std::string_view& text, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (text.ends_with(s)) {
      text.remove_suffix(s.size());
      return true;
    }
  return false;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (dropPrefix(text, kSpaces)) {
  }
  while (dropSuffix(text, kSpaces)) {
  }
  return text;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  // Both sets are tried in each pass, since blanks and line breaks can alternate, as in " \n a".
  while (dropPrefix(text, kSpaces) || dropPrefix(text, kNewlines)) {
  }
  while (dropSuffix(text, kSpaces) || dropSuffix(text, kNewlines)) {
  }
  return text;
}

}  // namespace vesk
