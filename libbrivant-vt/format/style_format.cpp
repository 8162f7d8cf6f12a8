/*
 * Turns one cell style into an SGR sequence or into the opening tag of an inline HTML block. Both
 * forms are put together in a SeqBuf on the stack and then passed to the writer, the SGR form in
 * one write and the HTML tag in several. The append functions touch only the buffer and cannot
 * report an error, so failures come from the writer alone. A palette colour is resolved through
 * the table when one is given; otherwise it stays an index or a CSS variable.
 */
#include "format/style_format.h"

#include <cstring>

#include "lib/FixedWriter.h"
#include "lib/panic.h"

namespace brivant::terminal::style {

void SeqBuf::put(std::string_view s) {
  // Every caller's sequences are bounded well below the buffer; overflow would be a bug here.
  BRIVANT_ASSERT(s.size() <= sizeof data - len);
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!s.empty()) std::memcpy(data + len, s.data(), s.size());
  len += s.size();
}

void SeqBuf::putDecimal(uint64_t v) {
  // The largest 64-bit value has exactly 20 digits, and no terminator is needed.
  char tmp[20];
  put(lib::decimalDigits(v, tmp));
}

// Keeps the leading zero, so 10 gives "0a" and 27 gives "1b" (high half 1, low half 11).
void SeqBuf::putHex2(uint8_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char two[2] = {kHex[v >> 4], kHex[v & 15]};
  put(std::string_view(two, 2));
}

// base picks what is coloured: 38 foreground, 48 background, 58 underline. With base 38 and 204 in
// each channel it appends 38;2;204;204;204 in its frame, 19 bytes.
size_t VTFormatter::appendColorRgb(SeqBuf& buf, unsigned base, color::RGB rgb) {
  const size_t start = buf.len;
  buf.put("\033[");
  buf.putDecimal(base);
  buf.put(";2;");
  buf.putDecimal(rgb.r);
  buf.put(";");
  buf.putDecimal(rgb.g);
  buf.put(";");
  buf.putDecimal(rgb.b);
  buf.put("m");
  return buf.len - start;
}

size_t VTFormatter::appendColor(const color::Palette* palette, SeqBuf& buf, unsigned base,
                                const Color& c) {
  switch (c.tag) {
    case Color::Tag::none:
      return 0;
    case Color::Tag::palette: {
      // The RGB form shows this table's colour whatever palette the receiving terminal has set.
      if (palette != nullptr) return appendColorRgb(buf, base, (*palette)[c.paletteIndex()]);
      const size_t start = buf.len;
      buf.put("\033[");
      buf.putDecimal(base);
      buf.put(";5;");
      buf.putDecimal(c.paletteIndex());
      buf.put("m");
      return buf.len - start;
    }
    case Color::Tag::rgb:
      return appendColorRgb(buf, base, c.rgbValue());
  }
  // Reached only if the tag holds none of the three values; nothing is appended then.
  return 0;
}

// The leading reset makes the result independent of the style that was active before, so a default
// style is the reset alone. The colours have to follow it, or it would clear them again.
void VTFormatter::appendStyle(const Style& style, const color::Palette* palette, SeqBuf& buf) {
  const Flags f = style.flags;
  buf.put("\033[0m");
  if (f.bold()) buf.put("\033[1m");
  if (f.faint()) buf.put("\033[2m");
  if (f.italic()) buf.put("\033[3m");
  if (f.blink()) buf.put("\033[5m");
  if (f.inverse()) buf.put("\033[7m");
  if (f.invisible()) buf.put("\033[8m");
  if (f.strikethrough()) buf.put("\033[9m");
  if (f.overline()) buf.put("\033[53m");
  switch (f.underline()) {
    case Underline::none:
      break;
    case Underline::single:
      buf.put("\033[4m");
      break;
    case Underline::double_:
      buf.put("\033[4:2m");
      break;
    case Underline::curly:
      buf.put("\033[4:3m");
      break;
    case Underline::dotted:
      buf.put("\033[4:4m");
      break;
    case Underline::dashed:
      buf.put("\033[4:5m");
      break;
  }
  appendColor(palette, buf, 38, style.fg_color);
  appendColor(palette, buf, 48, style.bg_color);
  appendColor(palette, buf, 58, style.underline_color);
}

Result<void> VTFormatter::format(const Style& style, const color::Palette* palette,
                                 formatter::Writer& w) {
  SeqBuf buf;
  appendStyle(style, palette, buf);
  return w.writeAll(buf.view());
}

// Starts with the colon, so the caller has to put the property name in front.
size_t HtmlFormatter::formatColorRgb(SeqBuf& buf, color::RGB rgb) {
  const size_t start = buf.len;
  buf.put(": rgb(");
  buf.putDecimal(rgb.r);
  buf.put(", ");
  buf.putDecimal(rgb.g);
  buf.put(", ");
  buf.putDecimal(rgb.b);
  buf.put(");");
  return buf.len - start;
}

namespace {
// The name is written inside the colour cases, so a style without this colour leaves no
// half-finished declaration.
void appendHtmlColor(const color::Palette* palette, SeqBuf& buf, std::string_view property,
                     const Color& c) {
  switch (c.tag) {
    case Color::Tag::none:
      return;
    case Color::Tag::palette:
      buf.put(property);
      if (palette != nullptr) {
        HtmlFormatter::formatColorRgb(buf, (*palette)[c.paletteIndex()]);
      } else {
        // The page showing the HTML has to define this variable for each index used.
        buf.put(": var(--vt-palette-");
        buf.putDecimal(c.paletteIndex());
        buf.put(");");
      }
      return;
    case Color::Tag::rgb:
      buf.put(property);
      HtmlFormatter::formatColorRgb(buf, c.rgbValue());
      return;
  }
}
}  // namespace

Result<void> HtmlFormatter::formatColor(const color::Palette* palette, formatter::Writer& w,
                                        std::string_view property, const Color& c) {
  SeqBuf buf;
  appendHtmlColor(palette, buf, property, c);
  // For a colour of none the writer is not called at all.
  if (buf.len == 0) return {};
  return w.writeAll(buf.view());
}

// Writes the tag piece by piece, so a failing write can leave the beginning of it in the output.
// The closing tag is up to the caller.
Result<void> HtmlFormatter::formatOpen(const color::Palette* palette, formatter::Writer& w,
                                       const Style& style) {
  const Flags f = style.flags;
  BRIVANT_TRY(w.writeAll("<div style=\"display: inline;"));
  BRIVANT_TRY(formatColor(palette, w, "color", style.fg_color));
  BRIVANT_TRY(formatColor(palette, w, "background-color", style.bg_color));
  BRIVANT_TRY(formatColor(palette, w, "text-decoration-color", style.underline_color));
  SeqBuf buf;
  const bool underline = f.underline() != Underline::none;
  // The lines are collected in one property, since repeating it would keep only the last. The
  // style chosen below then applies to all of them, so a curly underline makes a strikethrough
  // wavy too.
  if (underline || f.strikethrough() || f.overline() || f.blink()) {
    buf.put("text-decoration-line:");
    if (underline) buf.put(" underline");
    if (f.strikethrough()) buf.put(" line-through");
    if (f.overline()) buf.put(" overline");
    if (f.blink()) buf.put(" blink");
    buf.put(";");
  }
  switch (f.underline()) {
    case Underline::none:
      break;
    case Underline::single:
      buf.put("text-decoration-style: solid;");
      break;
    case Underline::double_:
      buf.put("text-decoration-style: double;");
      break;
    case Underline::curly:
      buf.put("text-decoration-style: wavy;");
      break;
    case Underline::dotted:
      buf.put("text-decoration-style: dotted;");
      break;
    case Underline::dashed:
      buf.put("text-decoration-style: dashed;");
      break;
  }
  if (f.bold()) buf.put("font-weight: bold;");
  if (f.italic()) buf.put("font-style: italic;");
  if (f.faint()) buf.put("opacity: 0.5;");
  if (f.invisible()) buf.put("visibility: hidden;");
  if (f.inverse()) buf.put("filter: invert(100%);");
  // Closes the attribute and the tag, so this buffer is never empty. With everything set it holds
  // 182 of its 256 bytes.
  buf.put("\">");
  return w.writeAll(buf.view());
}

}  // namespace brivant::terminal::style
