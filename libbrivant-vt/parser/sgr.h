// The SGR parameter parser: turns the parameters and colon mask of one CSI ... m sequence into
// decoded attributes, one per call of next(), lazily and in place over the parameter array.
// Whatever it does not understand becomes an `unknown` attribute; it never fails and never reads
// past the parameter count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "page/color.h"
#include "page/style.h"

namespace brivant::terminal::sgr {

// Tag values are fixed by their order.
enum class AttributeTag : uint8_t {
  unset = 0,
  unknown = 1,
  bold = 2,
  reset_bold = 3,
  italic = 4,
  reset_italic = 5,
  faint = 6,
  underline = 7,
  underline_color = 8,
  underline_color_256 = 9,
  reset_underline_color = 10,
  overline = 11,
  reset_overline = 12,
  blink = 13,
  reset_blink = 14,
  inverse = 15,
  reset_inverse = 16,
  invisible = 17,
  reset_invisible = 18,
  strikethrough = 19,
  reset_strikethrough = 20,
  direct_color_fg = 21,
  direct_color_bg = 22,
  bg_8 = 23,
  fg_8 = 24,
  reset_fg = 25,
  reset_bg = 26,
  bright_bg_8 = 27,
  bright_fg_8 = 28,
  bg_256 = 29,
  fg_256 = 30,
};

using style::Underline;

// The parameters of an `unknown` attribute: all of them, and the ones not recognised. Both are
// views into the sequence's parameter array.
struct Unknown {
  std::span<const uint16_t> full;
  std::span<const uint16_t> partial;
};

// One decoded attribute. Only the field its tag names is meaningful: `rgb` for the direct
// colours, `index` for the palette kinds, `underline` for `underline`, `unknown` for `unknown`.
struct Attribute {
  AttributeTag tag = AttributeTag::unset;
  color::RGB rgb{};
  uint8_t index = 0;
  Underline underline = Underline::none;
  Unknown unknown{};
};

class Parser {
 public:
  Parser(std::span<const uint16_t> params, uint32_t params_sep)
      : params_(params), params_sep_(params_sep) {}

  // The next attribute, or none once the parameters are used up. A sequence without any
  // parameter yields `unset` once.
  std::optional<Attribute> next();

  size_t idx = 0;  // index of the next parameter to read

 private:
  bool colonAfter(size_t i) const { return i < 32 && ((params_sep_ >> i) & 1) != 0; }
  // Number of parameters joined by colons from idx on, at most the parameters after idx.
  size_t countColon() const;
  // Moves idx past the colon group that starts at idx.
  void consumeUnknownColon();
  // The colour of p;2;r;g;b, p:2:r:g:b or p:2:cs:r:g:b, with p at `start`.
  std::optional<color::RGB> parseDirectColor(size_t start, bool colon);

  Attribute unknownFrom(size_t start, size_t end) const {
    Attribute a;
    a.tag = AttributeTag::unknown;
    a.unknown = {params_, params_.subspan(start, end - start)};
    return a;
  }

  std::span<const uint16_t> params_;
  uint32_t params_sep_;
};

// The one attribute of `38;2;r;g;b`, `48;2;r;g;b`, `38;5;n` or `48;5;n` with semicolons, the
// forms colour-heavy output sends before nearly every cell, decoded without the parser; none for
// anything else. Where it answers, the parser yields the same attribute and nothing after it.
inline std::optional<Attribute> singleColor(std::span<const uint16_t> params, uint32_t params_sep) {
  if (params_sep != 0 || params.size() < 3 || (params[0] != 38 && params[0] != 48)) {
    return std::nullopt;
  }
  const bool fg = params[0] == 38;
  Attribute a;
  if (params.size() == 5 && params[1] == 2) {
    a.tag = fg ? AttributeTag::direct_color_fg : AttributeTag::direct_color_bg;
    a.rgb = {static_cast<uint8_t>(params[2]), static_cast<uint8_t>(params[3]),
             static_cast<uint8_t>(params[4])};
    return a;
  }
  if (params.size() == 3 && params[1] == 5) {
    a.tag = fg ? AttributeTag::fg_256 : AttributeTag::bg_256;
    a.index = static_cast<uint8_t>(params[2]);
    return a;
  }
  return std::nullopt;
}

}  // namespace brivant::terminal::sgr

namespace brivant::terminal {
using SgrAttribute = sgr::Attribute;
}
