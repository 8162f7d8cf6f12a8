// The kitty colour protocol command (OSC 21): the palette entries and special colours a program
// sets, resets or queries, in payload order. Parsed by parser/osc/parsers/kitty_color.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "page/color.h"
#include "parser/osc/Terminator.h"

namespace brivant::terminal::kitty::color {

// The special colours, by the key words the protocol spells.
enum class Special : uint8_t {
  foreground = 0,
  background = 1,
  selection_foreground = 2,
  selection_background = 3,
  cursor = 4,
  cursor_text = 5,
  visual_bell = 6,
  second_transparent_background = 7,
};

// The key word of a special colour ("foreground", ...).
std::string_view specialName(Special s);

struct KittyColorKey {
  enum class Tag : uint8_t { palette = 0, special = 1 };
  Tag tag = Tag::palette;
  uint8_t value = 0;  // palette index, or a Special
  bool operator==(const KittyColorKey&) const = default;
};

struct OSC {
  struct Request {
    enum class Tag : uint8_t { query = 0, set = 1, reset = 2 };
    Tag tag = Tag::query;
    KittyColorKey key;
    terminal::color::RGB color;  // set only
  };

  // A growable array with explicit ownership: the parser frees it with deinit.
  struct Requests {
    Request* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    size_t size() const { return count; }
    const Request& operator[](size_t i) const { return items[i]; }
    const Request* begin() const { return items; }
    const Request* end() const { return items + count; }
  };

  Requests requests;
  osc::Terminator terminator = osc::Terminator::st;

  // Appends one request (OutOfMemory leaves the array unchanged).
  [[nodiscard]] Result<void> append(Allocator alloc, const Request& r);
  void deinit(Allocator alloc);
};

}  // namespace brivant::terminal::kitty::color
