// Unicode placeholders of the kitty graphics protocol: cells holding U+10EEEE name a virtual
// placement through their colours and combining marks. `IncompletePlacement` decodes one such
// cell into a run and grows the run over the following cells that continue it; the render
// state turns finished runs into drawn image pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "page/style.h"

namespace brivant::terminal::kitty::graphics_unicode {

// The placeholder character.
inline constexpr uint32_t kPlaceholder = 0x10EEEE;

// The row/column diacritics in protocol order: index n encodes the value n.
std::span<const uint32_t> diacritics();

// A colour as a placeholder number: red * 65536 + green * 256 + blue for an RGB colour, the
// index for a palette colour, 0 for none.
uint32_t colorId(const style::Color& c);

// The value a combining mark encodes, or none when it is not one of the diacritics.
std::optional<uint32_t> diacriticIndex(uint32_t cp);

struct IncompletePlacement {
  // Low 24 bits of the image id, from the foreground colour (0 when the cell has none).
  uint32_t image_id_low = 0;
  // The image id's highest byte, from the third combining mark.
  std::optional<uint8_t> image_id_high;
  // From the underline colour; 0 means none.
  uint32_t placement_id = 0;
  std::optional<uint32_t> row;  // first combining mark
  std::optional<uint32_t> col;  // second combining mark
  uint32_t width = 1;           // cells in the run

  // One placeholder cell: its foreground and underline colours as numbers (a palette index,
  // or red * 65536 + green * 256 + blue; 0 for no colour) and its combining codepoints.
  static IncompletePlacement init(uint32_t fg, uint32_t underline,
                                  std::span<const uint32_t> combining);

  // The same from the cell's style colours.
  static IncompletePlacement init(const style::Color& fg, const style::Color& underline,
                                  std::span<const uint32_t> combining) {
    return init(colorId(fg), colorId(underline), combining);
  }

  // Extends the run by the next cell when it continues it; false means a new run starts there.
  bool append(const IncompletePlacement& next);

  // The full image id: the low 24 bits with the highest byte when one was given.
  uint32_t imageId() const {
    return image_id_high ? (image_id_low & 0xFFFFFF) | (uint32_t(*image_id_high) << 24)
                         : image_id_low;
  }
};

}  // namespace brivant::terminal::kitty::graphics_unicode
