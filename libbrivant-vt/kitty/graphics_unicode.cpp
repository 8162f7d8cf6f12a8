/*
 * Turns the colors and combining marks of a terminal cell into image placement data, then merges
 * neighboring cells into runs. Colors become numeric ids, and each combining mark becomes its
 * position in a sorted table. A cell may leave out its row, column or high id byte, so these stay
 * optional until append checks them against the run so far.
 */
#include "kitty/graphics_unicode.h"

#include <algorithm>
#include <array>

#include "lib/log.h"

namespace brivant::terminal::kitty::graphics_unicode {
namespace {

constexpr auto kLog = log::scoped("kitty_gfx");

constexpr uint32_t kDiacritics[] = {
#include "kitty/graphics_diacritics.inc"
};
static_assert(std::size(kDiacritics) == 297);
// diacriticIndex does a binary search, which needs ascending order.
static_assert(std::ranges::is_sorted(kDiacritics));

}  // namespace

std::span<const uint32_t> diacritics() { return kDiacritics; }

uint32_t colorId(const style::Color& c) {
  switch (c.tag) {
    case style::Color::Tag::rgb: {
      const color::RGB rgb = c.rgbValue();
      // Packs as 0xRRGGBB, so r=1, g=2, b=3 gives 0x010203. Palette index 5 and RGB (0,0,5) both
      // yield 5.
      return uint32_t(rgb.r) << 16 | uint32_t(rgb.g) << 8 | rgb.b;
    }
    case style::Color::Tag::palette:
      return c.paletteIndex();
    case style::Color::Tag::none:
      break;
  }
  return 0;
}

std::optional<uint32_t> diacriticIndex(uint32_t cp) {
  const auto* it = std::lower_bound(std::begin(kDiacritics), std::end(kDiacritics), cp);
  if (it == std::end(kDiacritics) || *it != cp) return std::nullopt;
  return uint32_t(it - std::begin(kDiacritics));
}

IncompletePlacement IncompletePlacement::init(uint32_t fg, uint32_t underline,
                                              std::span<const uint32_t> combining) {
  IncompletePlacement p;
  p.image_id_low = fg;
  p.placement_id = underline;
  if (combining.size() > 0) {
    p.row = diacriticIndex(combining[0]);
    if (!p.row)
      kLog.warn("virtual placement with invalid row diacritic cp=", log::Hex{combining[0]});
  }
  if (combining.size() > 1) {
    p.col = diacriticIndex(combining[1]);
    if (!p.col)
      kLog.warn("virtual placement with invalid column diacritic cp=", log::Hex{combining[1]});
  }
  if (combining.size() > 2) {
    const auto high = diacriticIndex(combining[2]);
    // The table has 297 entries, so a valid mark can have an index of 256 to 296, which would be
    // truncated in a byte. A rejected mark leaves the high byte unset.
    if (!high) {
      kLog.warn("virtual placement with invalid high diacritic cp=", log::Hex{combining[2]});
    } else if (*high > 255) {
      kLog.warn("virtual placement with invalid high diacritic cp=", log::Hex{combining[2]},
                " value=", *high);
    } else {
      p.image_id_high = uint8_t(*high);
    }
  }
  return p;
}

bool IncompletePlacement::append(const IncompletePlacement& next) {
  // All checks come before the width changes, so a refused cell leaves the run untouched.
  if (next.image_id_low != image_id_low || next.placement_id != placement_id) return false;
  if (next.row && next.row != row) return false;
  // Compared in 64 bits: a run of 2^32 cells cannot wrap onto a small column.
  if (next.col && (!col || uint64_t(*next.col) != uint64_t(*col) + width)) return false;
  if (next.image_id_high && next.image_id_high != image_id_high) return false;
  width++;
  return true;
}

}  // namespace brivant::terminal::kitty::graphics_unicode
