// Colours of the terminal: the RGB value, the 256-colour palette with its built-in defaults,
// the palette the program can change (OSC 4) over defaults the host can change, the three
// dynamic colours (OSC 10-12), and X11 colour specifications (parse and encode).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/FixedWriter.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::color {

struct RGB {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  friend constexpr bool operator==(RGB, RGB) = default;

  // r in bits 0-7, g in 8-15, b in 16-23.
  constexpr uint32_t packed() const {
    return uint32_t{r} | (uint32_t{g} << 8) | (uint32_t{b} << 16);
  }
  static constexpr RGB fromPacked(uint32_t v) {
    return RGB{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v >> 16)};
  }

  // An X11 colour specification: "#" with 3/6/9/12 hex digits, a colour name, 3 or 6 bare hex
  // digits, "rgb:r/g/b" (1-4 hex digits each) or "rgbi:r/g/b" (fractions 0..1).
  // InvalidFormat for anything else.
  static Result<RGB> parse(std::string_view text);
  // 1 to 4 hex digits scaled to a byte: v * 255 / (16^n - 1).
  static Result<uint8_t> fromHex(std::string_view digits);
  // A fraction 0..1 scaled to a byte (integer part of value * 255).
  static Result<uint8_t> fromIntensity(std::string_view text);

  // "rgb:rrrr/gggg/bbbb", each channel widened to 16 bits, lowercase.
  template <class W>
  [[nodiscard]] Result<void> encodeRgb16(W& w) const {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[32] = {'r', 'g', 'b', ':'};
    size_t n = 4;
    for (uint8_t c : {r, g, b}) {
      if (n > 4) buf[n++] = '/';
      const char hi = kHex[c >> 4], lo = kHex[c & 15];
      buf[n++] = hi;
      buf[n++] = lo;
      buf[n++] = hi;
      buf[n++] = lo;
    }
    return w.writeAll(std::string_view(buf, n));
  }
};
static_assert(sizeof(RGB) == 3);

using Palette = std::array<RGB, 256>;

// The built-in palette: 16 named colours, the 6x6x6 cube, 24 greys. Shared, never freed.
const Palette& builtinPalette();

// The palette in use: defaults (built-in or a private copy), the entries the program changed
// (mask) and the current entries.
struct DynamicPalette {
  const Palette* default_palette = &builtinPalette();
  std::array<uint64_t, 4> mask = {};
  Palette current = builtinPalette();

  bool isMasked(uint8_t i) const { return (mask[i >> 6] >> (i & 63)) & 1; }

  // A program change (OSC 4): the entry keeps its colour across changeDefault.
  void set(uint8_t i, RGB c) {
    current[i] = c;
    mask[i >> 6] |= uint64_t{1} << (i & 63);
  }
  // Back to the default for one entry (OSC 104 with an index).
  void reset(uint8_t i) {
    current[i] = (*default_palette)[i];
    mask[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }
  // Every entry back to its default, mask cleared (full reset, OSC 104 alone).
  void resetAll() {
    current = *default_palette;
    mask = {};
  }

  // New defaults from the host; entries the program changed keep their colours. A private
  // copy is kept only while the defaults differ from the built-in palette.
  [[nodiscard]] Result<void> changeDefault(Allocator alloc, const Palette& defaults);

  // Frees a private default table.
  void deinit(Allocator alloc);
};

// A colour the program can override (OSC 10/11/12) over a default the host sets.
struct DynamicRGB {
  std::optional<RGB> override;
  std::optional<RGB> default_;

  std::optional<RGB> get() const { return override ? override : default_; }
};

}  // namespace brivant::terminal::color
