// The C form of a cell style (BrivantStyle, 72 bytes), as the cursor-style query and the render
// cells hand it to the embedder.
#pragma once

#include <brivant/vt.h>

#include <cstddef>
#include <cstring>

#include "terminal/style.h"

namespace brivant::terminal::c::style {

static_assert(sizeof(BrivantStyle) == 72 && offsetof(BrivantStyle, fg) == 8 &&
              offsetof(BrivantStyle, bg) == 24 && offsetof(BrivantStyle, underline_color) == 40 &&
              offsetof(BrivantStyle, bold) == 56 && offsetof(BrivantStyle, overline) == 63 &&
              offsetof(BrivantStyle, underline) == 64);
static_assert(sizeof(BrivantStyleColor) == 16 && offsetof(BrivantStyleColor, value) == 8);

inline BrivantStyleColor colorOf(const ::brivant::terminal::style::Color& c) {
  return BrivantStyleColor{static_cast<uint32_t>(c.tag), c.usedValue()};
}

// The record of a style; the default style gives size 72 and every other byte 0.
inline BrivantStyle write(const ::brivant::terminal::style::Style& s) {
  BrivantStyle r;
  std::memset(&r, 0, sizeof r);
  r.size = sizeof(BrivantStyle);
  r.fg = colorOf(s.fg_color);
  r.bg = colorOf(s.bg_color);
  r.underline_color = colorOf(s.underline_color);
  const auto f = s.flags;
  r.bold = f.bold();
  r.italic = f.italic();
  r.faint = f.faint();
  r.blink = f.blink();
  r.inverse = f.inverse();
  r.invisible = f.invisible();
  r.strikethrough = f.strikethrough();
  r.overline = f.overline();
  r.underline = static_cast<uint32_t>(f.underline());
  return r;
}

}  // namespace brivant::terminal::c::style
