// Renders terminal contents as plain text, VT sequences or HTML. PageFormatter renders rows of
// one page and is the bottom layer; ScreenFormatter runs it over the pages of a screen or a
// selection, carrying owed blank lines and cells from page to page, and can append the cursor
// state; TerminalFormatter adds the terminal-wide state (palette, modes, tab stops, margins,
// key modifiers, working directory) so that replaying VT output rebuilds the terminal. On
// request every output byte is mapped back to the cell it stands for (PinMap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "format/Writer.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/PageList.h"
#include "page/color.h"
#include "page/page.h"
#include "page/point.h"
#include "screen/Selection.h"

namespace brivant::terminal {
class Screen;
class Terminal;
}  // namespace brivant::terminal

namespace brivant::terminal::formatter {

enum class FormatKind : uint32_t { plain = 0, vt = 1, html = 2 };

// One entry of a codepoint replacement list: codepoints first..last (inclusive) are written as
// `codepoint`, or, when `string` is set, as the UTF-8 string's codepoints.
struct CodepointReplacement {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t codepoint = 0;
  std::optional<std::string_view> string;
};

struct FormatOptions {
  FormatKind kind = FormatKind::plain;
  // Searched from the last entry to the first; empty replaces nothing.
  std::span<const CodepointReplacement> codepointMap;
  // Palette colours of styles are written as these RGB values when set.
  const color::Palette* palette = nullptr;
  std::optional<color::RGB> background;
  std::optional<color::RGB> foreground;
  bool joinWrapped = false;
  bool trimTrailing = false;
};

// What a page run leaves owed at its end: line breaks and blank cells not yet written.
struct PendingBlanks {
  size_t lineBreaks = 0;
  size_t cells = 0;
  friend bool operator==(const PendingBlanks&, const PendingBlanks&) = default;
};

// The byte-to-cell map of a multi-page output: one coordinate per output byte, and the byte
// index at which each page node's entries begin.
namespace PinMap {
struct NodeStart {
  size_t index = 0;
  PageList::Node* node = nullptr;
};

struct Map {
  explicit Map(Allocator alloc) : coords(alloc), nodes(alloc) {}

  // Records that the entries from now on belong to node (nothing when the last start names it).
  [[nodiscard]] Result<void> setNode(Allocator alloc, PageList::Node* node);
  // The pin of output byte `index`; none when out of range or before the first node start.
  std::optional<PageList::Pin> get(size_t index) const;

  datastruct::ArrayList<point::Coordinate> coords;
  datastruct::ArrayList<NodeStart> nodes;
};
}  // namespace PinMap

// A page formatter's view of a pin map: the coordinate list and where this page's entries begin.
struct PagePinMap {
  datastruct::ArrayList<point::Coordinate>* list = nullptr;
  size_t first = 0;
};

struct PageFormatter {
  PageFormatter(const page::Page& page, const FormatOptions& options)
      : page(page), options(options) {}

  const page::Page& page;
  FormatOptions options;
  std::optional<PagePinMap> pin_map;
  std::optional<PendingBlanks> incoming;
  uint16_t startX = 0;
  uint16_t startY = 0;
  std::optional<uint16_t> endX;
  std::optional<uint16_t> endY;
  bool rectangle = false;
  // false forces the cell-by-cell rules everywhere (the run fast path must match them).
  bool runs = true;

  // WriteFailed or OutOfMemory (pin map); output so far stays written.
  [[nodiscard]] Result<PendingBlanks> formatWithState(Writer& w) const;
};

// Content of a screen formatter: nothing, or a selection (none = the whole screen).
struct Content {
  bool present = false;
  std::optional<Selection> selection;

  static Content none() { return {}; }
  static Content whole() { return {true, std::nullopt}; }
  static Content of(const Selection& s) { return {true, s}; }
};

struct ScreenExtras {
  bool cursorPosition = false;
  bool penStyle = false;
  bool cursorHyperlink = false;
  bool protection = false;
  bool kittyKeyboard = false;
  bool charsets = false;

  bool any() const {
    return cursorPosition || penStyle || cursorHyperlink || protection || kittyKeyboard || charsets;
  }
};

struct MapRef {
  Allocator alloc;
  PinMap::Map* map;
};

struct ScreenFormatter {
  Screen& screen;
  FormatOptions options;
  Content content;
  std::optional<MapRef> pin_map;
  uint16_t originX = 0;
  uint16_t originY = 0;
  ScreenExtras extras;
  // The column where printing wraps when the output also sets left and right margins that end
  // before the last column; a pending wrap there is written like one in the last column.
  std::optional<uint16_t> wrapColumn = std::nullopt;

  [[nodiscard]] Result<void> format(Writer& w) const;
};

// Bits of TerminalExtras.
struct TerminalExtras {
  uint16_t bits = 0;

  static constexpr uint16_t palette = 1u << 0;
  static constexpr uint16_t modes = 1u << 1;
  static constexpr uint16_t margins = 1u << 2;
  static constexpr uint16_t tabStops = 1u << 3;
  static constexpr uint16_t workingDirectory = 1u << 4;
  static constexpr uint16_t keyModifiers = 1u << 5;
  static constexpr uint16_t cursorPosition = 1u << 6;
  static constexpr uint16_t penStyle = 1u << 7;
  static constexpr uint16_t cursorHyperlink = 1u << 8;
  static constexpr uint16_t protection = 1u << 9;
  static constexpr uint16_t kittyKeyboard = 1u << 10;
  static constexpr uint16_t charsets = 1u << 11;
  static constexpr uint16_t all = 0x0FFF;

  bool has(uint16_t b) const { return (bits & b) != 0; }
  ScreenExtras screen() const {
    return {has(cursorPosition), has(penStyle),      has(cursorHyperlink),
            has(protection),     has(kittyKeyboard), has(charsets)};
  }
};

struct TerminalFormatter {
  Terminal& terminal;
  FormatOptions options;
  Content content;
  std::optional<MapRef> pin_map;
  TerminalExtras extras;

  [[nodiscard]] Result<void> format(Writer& w) const;
};

}  // namespace brivant::terminal::formatter
