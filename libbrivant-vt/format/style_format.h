// Output forms of one cell style: the SGR sequences that select it on a terminal
// (terminal.style.Style.VTFormatter) and the CSS of an inline HTML block
// (terminal.style.Style.HtmlFormatter). Kept apart from style.h so that the storage header
// carries no output code; the formatters are their only users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "format/Writer.h"
#include "lib/error.h"
#include "page/color.h"
#include "page/style.h"

namespace brivant::terminal::style {

// A small fixed buffer the style writers assemble sequences in.
struct SeqBuf {
  char data[256];
  size_t len = 0;

  void put(std::string_view s);
  void putDecimal(uint64_t v);
  void putHex2(uint8_t v);
  std::string_view view() const { return {data, len}; }
};

struct VTFormatter {
  // The SGR form: "\033[0m", the flags, the underline kind, then foreground (38),
  // background (48) and underline colour (58). Palette colours become the table's RGB value
  // when a table is given. One write of at most 128 bytes.
  [[nodiscard]] static Result<void> format(const Style& style, const color::Palette* palette,
                                           formatter::Writer& w);
  // The colour's SGR sequence appended to buf; returns the bytes appended (0 for none).
  static size_t appendColor(const color::Palette* palette, SeqBuf& buf, unsigned base,
                            const Color& c);
  static size_t appendColorRgb(SeqBuf& buf, unsigned base, color::RGB rgb);
  // The whole SGR form into buf (what format writes).
  static void appendStyle(const Style& style, const color::Palette* palette, SeqBuf& buf);
};

struct HtmlFormatter {
  // "<property>: rgb(R, G, B);" or "<property>: var(--vt-palette-N);"; nothing for none.
  [[nodiscard]] static Result<void> formatColor(const color::Palette* palette, formatter::Writer& w,
                                                std::string_view property, const Color& c);
  // ": rgb(R, G, B);" appended to buf; returns its length.
  static size_t formatColorRgb(SeqBuf& buf, color::RGB rgb);
  // The opening block of a style: "<div style=\"display: inline;" ... "\">".
  [[nodiscard]] static Result<void> formatOpen(const color::Palette* palette, formatter::Writer& w,
                                               const Style& style);
};

}  // namespace brivant::terminal::style
