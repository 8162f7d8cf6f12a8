/*
 * Decodes one SGR sequence step by step, with idx as the cursor that next() and its helpers share.
 * next() takes one parameter, moves idx past it and then lets the colour and underline cases
 * consume more. Colons bind sub-parameters to 4, 38, 48 and 58; on other parameters the whole
 * group becomes one unknown attribute. After an unknown, decoding goes on from wherever idx was
 * left.
 */
#include "parser/sgr.h"

namespace brivant::terminal::sgr {

namespace {
Attribute simple(AttributeTag tag) {
  Attribute a;
  a.tag = tag;
  return a;
}
Attribute withIndex(AttributeTag tag, uint16_t index) {
  Attribute a;
  a.tag = tag;
  // Keeps the low 8 bits, so a palette index of 256 becomes 0.
  a.index = static_cast<uint8_t>(index);
  return a;
}
Attribute withUnderline(Underline u) {
  Attribute a;
  a.tag = AttributeTag::underline;
  a.underline = u;
  return a;
}
}  // namespace

size_t Parser::countColon() const {
  const size_t count = params_.size();
  if (idx + 1 >= count) return 0;
  // Cannot wrap, given the check above. The limit ignores a colon after the last parameter, so the
  // count never points past the array.
  const size_t limit = count - idx - 1;
  size_t n = 0;
  while (n < limit && colonAfter(idx + n)) n++;
  return n;
}

void Parser::consumeUnknownColon() {
  const size_t count = params_.size();
  if (idx + 1 >= count) {
    idx++;
    return;
  }
  while (idx < count) {
    const bool joined = colonAfter(idx);
    idx++;
    if (!joined) return;
  }
}

// Expects idx at start + 1, and moves it past the colour on success. With too few parameters it
// leaves idx there.
std::optional<color::RGB> Parser::parseDirectColor(size_t start, bool colon) {
  const size_t count = params_.size();
  if (count - start < 5) return std::nullopt;
  auto rgbAt = [this](size_t i) {
    return color::RGB{static_cast<uint8_t>(params_[i]), static_cast<uint8_t>(params_[i + 1]),
                      static_cast<uint8_t>(params_[i + 2])};
  };
  // With semicolons the length is fixed, so no colour space slot is possible.
  if (!colon) {
    idx = start + 5;
    return rgbAt(start + 2);
  }
  // idx is at k, the parameter after p.
  switch (countColon()) {
    // In 38:2:r:g:b idx is 1 and three colons follow, so r is at idx + 1 and the next attribute
    // starts at 5.
    case 3: {
      const color::RGB rgb = rgbAt(idx + 1);
      idx += 4;
      return rgb;
    }
    // One more colon means a colour space comes before r; it is skipped, not interpreted.
    case 4: {
      const color::RGB rgb = rgbAt(idx + 2);
      idx += 5;
      return rgb;
    }
    default:
      // Any other shape drops only the rest of the colon group: in 38:2;1;3;4 idx moves to 2, and
      // 1, 3 and 4 are then decoded on their own.
      consumeUnknownColon();
      return std::nullopt;
  }
}

std::optional<Attribute> Parser::next() {
  const size_t count = params_.size();
  if (idx >= count) {
    // idx is still 0 here only if there are no parameters at all. Moving it on makes the next call
    // return none, so `unset` comes once.
    const bool empty = idx == 0;
    if (idx <= count) idx++;  // stays at count + 1 from here on
    if (empty) return simple(AttributeTag::unset);
    return std::nullopt;
  }

  const size_t start = idx;
  const uint16_t p = params_[start];
  const bool colon = colonAfter(start);
  idx++;

  // 1:2;3 gives one unknown holding 1 and 2, then italic.
  if (colon && p != 4 && p != 38 && p != 48 && p != 58) {
    size_t end = start;
    while (end + 1 < count && colonAfter(end)) end++;
    idx = end + 1;
    return unknownFrom(start, end + 1);
  }

  switch (p) {
    case 0:
      return simple(AttributeTag::unset);
    case 1:
      return simple(AttributeTag::bold);
    case 2:
      return simple(AttributeTag::faint);
    case 3:
      return simple(AttributeTag::italic);
    case 4: {
      if (!colon) return withUnderline(Underline::single);
      if (idx >= count) return unknownFrom(start, count);
      // 4 takes a single sub-parameter; with more, as in 4:3:1, the whole group is consumed as
      // unknown.
      if (colonAfter(idx)) {
        consumeUnknownColon();
        return unknownFrom(start, count);
      }
      const uint16_t n = params_[idx];
      idx++;
      // Values 0 to 5 are cast directly, so Underline must keep that numbering; 4:9 falls back to
      // single.
      return withUnderline(n <= 5 ? static_cast<Underline>(n) : Underline::single);
    }
    case 5:
    case 6:
      return simple(AttributeTag::blink);
    case 7:
      return simple(AttributeTag::inverse);
    case 8:
      return simple(AttributeTag::invisible);
    case 9:
      return simple(AttributeTag::strikethrough);
    case 21:
      return withUnderline(Underline::double_);
    case 22:
      return simple(AttributeTag::reset_bold);
    case 23:
      return simple(AttributeTag::reset_italic);
    case 24:
      return withUnderline(Underline::none);
    case 25:
      return simple(AttributeTag::reset_blink);
    case 27:
      return simple(AttributeTag::reset_inverse);
    case 28:
      return simple(AttributeTag::reset_invisible);
    case 29:
      return simple(AttributeTag::reset_strikethrough);
    case 39:
      return simple(AttributeTag::reset_fg);
    case 49:
      return simple(AttributeTag::reset_bg);
    case 53:
      return simple(AttributeTag::overline);
    case 55:
      return simple(AttributeTag::reset_overline);
    case 59:
      return simple(AttributeTag::reset_underline_color);
    case 38:
    case 48:
    case 58: {
      if (idx >= count) return unknownFrom(start, count);
      const uint16_t k = params_[idx];
      if (k == 5) {
        if (count - start < 3) return unknownFrom(start, count);
        // Same steps for 38;5;n and 38:5:n, as the positions do not depend on the separator.
        idx = start + 3;
        const AttributeTag tag = p == 38   ? AttributeTag::fg_256
                                 : p == 48 ? AttributeTag::bg_256
                                           : AttributeTag::underline_color_256;
        return withIndex(tag, params_[start + 2]);
      }
      if (k == 2) {
        if (auto rgb = parseDirectColor(start, colon)) {
          Attribute a;
          a.tag = p == 38   ? AttributeTag::direct_color_fg
                  : p == 48 ? AttributeTag::direct_color_bg
                            : AttributeTag::underline_color;
          a.rgb = *rgb;
          return a;
        }
      }
      // The partial view runs to the end of the array, but idx does not: 38;9;1 gives unknown,
      // then strikethrough, then bold.
      return unknownFrom(start, count);
    }
    default:
      break;
  }
  if (p >= 30 && p <= 37) return withIndex(AttributeTag::fg_8, p - 30);
  if (p >= 40 && p <= 47) return withIndex(AttributeTag::bg_8, p - 40);
  // Bright colours take palette indexes 8 to 15: 90 - 82 = 8 and 97 - 82 = 15, and likewise 100 -
  // 92 = 8 below.
  if (p >= 90 && p <= 97) return withIndex(AttributeTag::bright_fg_8, p - 82);
  if (p >= 100 && p <= 107) return withIndex(AttributeTag::bright_bg_8, p - 92);
  return unknownFrom(start, count);
}

}  // namespace brivant::terminal::sgr
