// The C form of a cell style (BrivantStyle, 72 bytes), as the cursor-style query and the render
// cells hand it to the embedder.
#pragma once

#include <brivant/vt.h>

#include <cstddef>
#include <cstring>

#include "page/style.h"

namespace brivant::terminal::c::style {

static_assert(sizeof(BrivantStyle) == 72 && offsetof(BrivantStyle, fg) == 8 &&
              offsetof(BrivantStyle, bg) == 24 && offsetof(BrivantStyle, underline_color) == 40 &&
              offsetof(BrivantStyle, bold) == 56 && offsetof(BrivantStyle, overline) == 63 &&
              offsetof(BrivantStyle, underline) == 64);
static_assert(sizeof(BrivantStyleColor) == 16 && offsetof(BrivantStyleColor, value) == 8);

// Field by field, so the record's padding keeps its zero bytes.
inline void writeColor(const ::brivant::terminal::style::Color& c, BrivantStyleColor& out) {
  out.tag = static_cast<uint32_t>(c.tag);
  out.value = c.usedValue();
}

// Writes the record of a style into `out` (all 72 bytes); the default style gives size 72
// and every other byte 0.
inline void write(const ::brivant::terminal::style::Style& s, void* out) {
  BrivantStyle* r = static_cast<BrivantStyle*>(out);
  std::memset(r, 0, sizeof(BrivantStyle));
  r->size = sizeof(BrivantStyle);
  writeColor(s.fg_color, r->fg);
  writeColor(s.bg_color, r->bg);
  writeColor(s.underline_color, r->underline_color);
  const auto f = s.flags;
  r->bold = f.bold();
  r->italic = f.italic();
  r->faint = f.faint();
  r->blink = f.blink();
  r->inverse = f.inverse();
  r->invisible = f.invisible();
  r->strikethrough = f.strikethrough();
  r->overline = f.overline();
  r->underline = static_cast<uint32_t>(f.underline());
}

}  // namespace brivant::terminal::c::style
