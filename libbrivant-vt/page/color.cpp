/*
 * Builds the built-in palette at compile time, reads X11 colour specifications and swaps the
 * default colours under a palette the program may have changed. RGB::parse trims the text and
 * tries the forms in a fixed order; the hex and fraction forms end in fromHex or fromIntensity,
 * one call per channel. changeDefault and deinit share one ownership rule: default_palette is
 * null, points at kBuiltin, or points at a copy owned by the DynamicPalette.
 */
#include "page/color.h"

#include <cstring>

#include "page/fraction.h"
#include "page/x11_color.h"

namespace brivant::terminal::color {
namespace {

constexpr Palette makeBuiltin() {
  Palette p{};
  constexpr uint32_t kNamed[16] = {
      0x1d1f21, 0xcc6666, 0xb5bd68, 0xf0c674, 0x81a2be, 0xb294bb, 0x8abeb7, 0xc5c8c6,
      0x666666, 0xd54e53, 0xb9ca4a, 0xe7c547, 0x7aa6da, 0xc397d8, 0x70c0b1, 0xeaeaea,
  };
  for (size_t i = 0; i < 16; i++) {
    p[i] = RGB{static_cast<uint8_t>(kNamed[i] >> 16), static_cast<uint8_t>(kNamed[i] >> 8),
               static_cast<uint8_t>(kNamed[i])};
  }
  constexpr uint8_t kLevels[6] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
  // Blue runs fastest: r 1, g 2, b 3 lands at 16 + 36 + 12 + 3 = 67.
  for (size_t r = 0; r < 6; r++) {
    for (size_t g = 0; g < 6; g++) {
      for (size_t b = 0; b < 6; b++)
        p[16 + 36 * r + 6 * g + b] = RGB{kLevels[r], kLevels[g], kLevels[b]};
    }
  }
  for (size_t k = 0; k < 24; k++) {
    const auto v = static_cast<uint8_t>(8 + 10 * k);
    p[232 + k] = RGB{v, v, v};
  }
  return p;
}

constexpr Palette kBuiltin = makeBuiltin();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "#" form: 3, 6, 9 or 12 hex digits after the "#".
Result<RGB> parseSharp(std::string_view digits) {
  size_t per;
  switch (digits.size()) {
    case 3:
      per = 1;
      break;
    case 6:
      per = 2;
      break;
    case 9:
      per = 3;
      break;
    case 12:
      per = 4;
      break;
    default:
      return fail(Error::InvalidFormat);
  }
  uint8_t ch[3];
  for (size_t i = 0; i < 3; i++) {
    ch[i] = BRIVANT_TRY(RGB::fromHex(digits.substr(i * per, per)));
  }
  return RGB{ch[0], ch[1], ch[2]};
}

}  // namespace

const Palette& builtinPalette() { return kBuiltin; }

Result<uint8_t> RGB::fromHex(std::string_view digits) {
  // At most four digits keep v * 255 within 32 bits.
  if (digits.empty() || digits.size() > 4) return fail(Error::InvalidFormat);
  uint32_t v = 0;
  for (char c : digits) {
    const int d = hexValue(c);
    if (d < 0) return fail(Error::InvalidFormat);
    v = v * 16 + static_cast<uint32_t>(d);
  }
  const uint32_t max = (uint32_t{1} << (4 * digits.size())) - 1;
  // Dividing by the largest value of that length maps all-f digits to 255: "8" gives 8 * 255 / 15
  // = 136, and "8000" gives 127 after truncation.
  return static_cast<uint8_t>(v * 255 / max);
}

Result<uint8_t> RGB::fromIntensity(std::string_view text) {
  auto f = fraction::parse(text);
  if (!f) return fail(Error::InvalidFormat);
  return static_cast<uint8_t>(*f * 255);
}

Result<RGB> RGB::parse(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return fail(Error::InvalidFormat);

  if (text.front() == '#') return parseSharp(text.substr(1));

  // Names come before bare hex, so a name spelled with hex digits alone would win; "bad" is not a
  // name and falls through to hex.
  if (text.size() >= 3 && text.size() <= 22) {
    if (auto named = x11_color::lookup(text)) return *named;
  }
  if (text.size() == 3 || text.size() == 6) return parseSharp(text);

  // Nine characters is the shortest complete form, as in "rgb:f/8/0".
  if (text.size() >= 9) {
    bool intensity;
    if (text.starts_with("rgb:")) {
      intensity = false;
      text.remove_prefix(4);
    } else if (text.starts_with("rgbi:")) {
      intensity = true;
      text.remove_prefix(5);
    } else {
      return fail(Error::InvalidFormat);
    }
    const size_t s1 = text.find('/');
    if (s1 == std::string_view::npos) return fail(Error::InvalidFormat);
    const size_t s2 = text.find('/', s1 + 1);
    if (s2 == std::string_view::npos) return fail(Error::InvalidFormat);
    // The third part takes the rest of the text, so a third slash ends up in it and fails there as
    // a bad digit.
    const std::string_view parts[3] = {text.substr(0, s1), text.substr(s1 + 1, s2 - s1 - 1),
                                       text.substr(s2 + 1)};
    uint8_t ch[3];
    for (size_t i = 0; i < 3; i++) {
      ch[i] = intensity ? BRIVANT_TRY(fromIntensity(parts[i])) : BRIVANT_TRY(fromHex(parts[i]));
    }
    return RGB{ch[0], ch[1], ch[2]};
  }
  return fail(Error::InvalidFormat);
}

Result<void> DynamicPalette::changeDefault(Allocator alloc, const Palette& defaults) {
  bool differs = false;
  for (size_t i = 0; i < 256; i++) {
    if (defaults[i].packed() != kBuiltin[i].packed()) {
      differs = true;
      break;
    }
  }
  if (differs) {
    // A private copy from an earlier call is reused. A new one is allocated before anything
    // changes, so OutOfMemory leaves the defaults and the current colours as they were.
    if (default_palette == nullptr || default_palette == &kBuiltin) {
      Palette* copy = BRIVANT_TRY(alloc.create<Palette>());
      default_palette = copy;
    }
    *const_cast<Palette*>(default_palette) = defaults;
  } else {
    // Frees the copy and points back at kBuiltin, which the loop below then reads.
    deinit(alloc);
  }
  for (size_t i = 0; i < 256; i++) {
    if (!isMasked(static_cast<uint8_t>(i))) current[i] = (*default_palette)[i];
  }
  return {};
}

void DynamicPalette::deinit(Allocator alloc) {
  if (default_palette != nullptr && default_palette != &kBuiltin) {
    alloc.destroy(const_cast<Palette*>(default_palette));
  }
  // A second call then finds kBuiltin and frees nothing.
  default_palette = &kBuiltin;
}

}  // namespace brivant::terminal::color
