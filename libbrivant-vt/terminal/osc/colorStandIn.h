// Temporary: the least of terminal/color.h that the OSC colour readers need, until the real
// module lands. Knows "rgb:" with 1-4 hex digits per channel, "#rrggbb" and the name "red".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivant::terminal::color {

struct RGB {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;

  // Strips blanks at both ends, then tries the name, the seven-character hash form and the rgb:
  // form in that order; anything else gives nullopt.
  static std::optional<RGB> parse(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s == "red") return RGB{255, 0, 0};
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s.size() == 7 && s[0] == '#') {
      uint8_t v[3];
      for (int i = 0; i < 3; i++) {
        int h = hex(s[1 + 2 * i]), l = hex(s[2 + 2 * i]);
        if (h < 0 || l < 0) return std::nullopt;
        v[i] = static_cast<uint8_t>(h * 16 + l);
      }
      return RGB{v[0], v[1], v[2]};
    }
    if (!s.starts_with("rgb:")) return std::nullopt;
    s.remove_prefix(4);
    uint8_t v[3];
    for (int i = 0; i < 3; i++) {
      // The last channel takes the rest of the text, so a fourth field in rgb:1/2/3/4 puts a slash
      // among its digits and hex rejects it. Empty channels and those over four digits fail here.
      size_t end = i < 2 ? s.find('/') : s.size();
      if (end == std::string_view::npos || end == 0 || end > 4) return std::nullopt;
      uint32_t x = 0;
      for (size_t k = 0; k < end; k++) {
        int d = hex(s[k]);
        if (d < 0) return std::nullopt;
        x = x * 16 + static_cast<uint32_t>(d);
      }
      // Scales by the largest value of that digit count: f gives 15 * 255 / 15 = 255 and 800 gives
      // 2048 * 255 / 4095 = 127, rounded down.
      const uint32_t max = (1u << (4 * end)) - 1;
      v[i] = static_cast<uint8_t>(x * 255 / max);
      s.remove_prefix(i < 2 ? end + 1 : end);
    }
    return RGB{v[0], v[1], v[2]};
  }
};

}  // namespace brivant::terminal::color
