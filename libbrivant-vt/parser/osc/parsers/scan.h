// Small scanning helpers the OSC sub-parsers share; they work in place on the capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivant::terminal::osc::parsers::scan {

// Space, tab, LF, CR, VT, FF.
constexpr bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr std::string_view trimWhitespace(std::string_view s) {
  while (!s.empty() && isWhitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhitespace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of decimal digits and nothing else, with its value saturated at `cap`.
constexpr std::optional<uint64_t> parseDecimal(std::string_view s, uint64_t cap) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > cap) v = cap;
  }
  return v;
}

// Splits at the first `sep`: the text before it, and (when found) the text after it.
struct Split {
  std::string_view head;
  std::optional<std::string_view> tail;
};
constexpr Split splitOnce(std::string_view s, char sep) {
  const size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + 1)};
}

// Iterates the pieces between `sep` bytes (empty pieces included; "" is one empty piece).
class Pieces {
 public:
  constexpr Pieces(std::string_view s, char sep) : rest_(s), sep_(sep) {}
  constexpr bool next(std::string_view& piece) {
    if (done_) return false;
    const size_t at = rest_.find(sep_);
    if (at == std::string_view::npos) {
      piece = rest_;
      done_ = true;
    } else {
      piece = rest_.substr(0, at);
      rest_ = rest_.substr(at + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

}  // namespace brivant::terminal::osc::parsers::scan
