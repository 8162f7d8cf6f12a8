// The visual style of a cell: three colours and the flag word. Cells hold a 16-bit id into
// their page's style set; id 0 is the default (all-zero) style and is never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "page/color.h"
#include "page/ref_counted_set.h"

namespace brivant::terminal::style {

using Id = ref_counted_set::Id;
inline constexpr Id default_id = 0;

// For each tag byte, the bits of a colour's 8-byte form that comparing it takes: the tag byte
// and the value bits the tag uses (none for none and for a byte no tag has; see Color::usedMask).
// A whole table of 256 rather than 4 clamped ones: styles are compared for every probe step that
// meets an item of the same distance, and the clamp is most of the lookup.
inline constexpr struct UsedWordMasks {
  uint64_t m[256];
  constexpr UsedWordMasks() : m() {
    for (uint64_t& v : m) v = uint64_t{0xFF} << 32;
    m[1] |= 0xFFu;
    m[2] |= 0xFFFFFFu;
  }
} kUsedWordMasks;

// value (u32) then tag (u8) and three zero bytes.
struct Color {
  enum class Tag : uint8_t { none = 0, palette = 1, rgb = 2 };

  uint32_t value = 0;
  Tag tag = Tag::none;
  uint8_t padding_[3] = {};

  static constexpr Color none() { return {}; }
  static constexpr Color palette(uint8_t index) { return Color{index, Tag::palette}; }
  static constexpr Color rgb(color::RGB c) {
    return Color{uint32_t{c.r} | uint32_t{c.g} << 8 | uint32_t{c.b} << 16, Tag::rgb};
  }

  uint8_t paletteIndex() const { return static_cast<uint8_t>(value); }
  color::RGB rgbValue() const {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16)};
  }
  // The bits of value a tag uses: none for none, the low byte for palette, 24 bits for rgb
  // (none for a byte no tag has). Looked up, not chosen: hashing and comparing styles do this
  // for every colour, and a branch per tag mispredicts on mixed colours.
  static constexpr uint32_t usedMask(Tag t) {
    return static_cast<uint32_t>(kUsedWordMasks.m[static_cast<uint8_t>(t)]);
  }
  // The part of value the tag uses: 0, the palette index or the 24-bit colour.
  constexpr uint32_t usedValue() const { return value & usedMask(tag); }
  // The colour as hashing sees it: the used value in the low 32 bits and the tag in the byte
  // above (the form of the colour words SGR output stores, which need no such step).
  constexpr uint64_t usedWord() const {
    return uint64_t{usedValue()} | uint64_t{static_cast<uint8_t>(tag)} << 32;
  }
  // Same tag and same used value: the two 8-byte forms compared under the tag's mask (a tag that
  // differs shows in the tag byte).
  bool eql(const Color& o) const {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, this, sizeof a);
    std::memcpy(&b, &o, sizeof b);
    return ((a ^ b) & kUsedWordMasks.m[static_cast<uint8_t>(tag)]) == 0;
  }
};
static_assert(sizeof(Color) == 8);
static_assert(Color::usedMask(Color::Tag::none) == 0 &&
              Color::usedMask(Color::Tag::palette) == 0xFF &&
              Color::usedMask(Color::Tag::rgb) == 0xFFFFFF &&
              Color::usedMask(static_cast<Color::Tag>(3)) == 0 &&
              Color::usedMask(static_cast<Color::Tag>(7)) == 0);

enum class Underline : uint8_t {
  none = 0,
  single = 1,
  double_ = 2,
  curly = 3,
  dotted = 4,
  dashed = 5
};

// Bit 0 bold, 1 italic, 2 faint, 3 blink, 4 inverse, 5 invisible, 6 strikethrough, 7 overline,
// bits 8-10 the underline kind, bits 11-15 zero.
struct Flags {
  uint16_t bits = 0;

  constexpr bool get(unsigned bit) const { return (bits >> bit) & 1; }
  constexpr void set(unsigned bit, bool v) {
    bits = static_cast<uint16_t>(v ? bits | (1u << bit) : bits & ~(1u << bit));
  }
  constexpr bool bold() const { return get(0); }
  constexpr bool italic() const { return get(1); }
  constexpr bool faint() const { return get(2); }
  constexpr bool blink() const { return get(3); }
  constexpr bool inverse() const { return get(4); }
  constexpr bool invisible() const { return get(5); }
  constexpr bool strikethrough() const { return get(6); }
  constexpr bool overline() const { return get(7); }
  constexpr Underline underline() const { return static_cast<Underline>((bits >> 8) & 7); }
  constexpr void set_bold(bool v) { set(0, v); }
  constexpr void set_italic(bool v) { set(1, v); }
  constexpr void set_faint(bool v) { set(2, v); }
  constexpr void set_blink(bool v) { set(3, v); }
  constexpr void set_inverse(bool v) { set(4, v); }
  constexpr void set_invisible(bool v) { set(5, v); }
  constexpr void set_strikethrough(bool v) { set(6, v); }
  constexpr void set_overline(bool v) { set(7, v); }
  constexpr void set_underline(Underline u) {
    bits = static_cast<uint16_t>((bits & ~0x0700u) | (static_cast<unsigned>(u) & 7) << 8);
  }
  friend constexpr bool operator==(Flags, Flags) = default;
};
static_assert(sizeof(Flags) == 2);

struct Style {
  Color fg_color;
  Color bg_color;
  Color underline_color;
  Flags flags;
  uint16_t padding_ = 0;

  // The foreground first: of styles that differ, most differ there.
  bool eql(const Style& o) const {
    return fg_color.eql(o.fg_color) && bg_color.eql(o.bg_color) && flags == o.flags &&
           underline_color.eql(o.underline_color);
  }
  // eql(Style{}): a colour equals none exactly when its tag is none (none uses no value bits).
  bool isDefault() const {
    return flags.bits == 0 && fg_color.tag == Color::Tag::none &&
           bg_color.tag == Color::Tag::none && underline_color.tag == Color::Tag::none;
  }

  // The style set's hash of this style (only the colour bytes each tag uses take part). Stored
  // style tables are laid out by it, so it never changes. The 112-bit packing: tags in bits
  // 0-23, the three used values in 24-95, flags in 96-111; its two 64-bit halves are xored and
  // mixed.
  constexpr uint64_t hash() const {
    return hashOf(fg_color.usedWord(), bg_color.usedWord(), hashRest());
  }

  // The packing's share of the underline colour and the flags, for hashOf.
  struct HashRest {
    uint64_t lo;
    uint64_t hi;
  };
  constexpr HashRest hashRest() const {
    return {uint64_t{static_cast<uint8_t>(underline_color.tag)} << 16,
            uint64_t{underline_color.usedValue()} << 8 | uint64_t{flags.bits} << 32};
  }
  // hash() of the style with foreground and background of used words fg and bg (usedWord) and
  // the rest of `rest`: for hashing many pens that differ only in their two colours.
  static constexpr uint64_t hashOf(uint64_t fg, uint64_t bg, HashRest rest) {
    const uint64_t bg_value = bg & 0xFFFFFFFFu;
    const uint64_t lo =
        fg >> 32 | (bg >> 32) << 8 | rest.lo | (fg & 0xFFFFFFFFu) << 24 | bg_value << 48;
    const uint64_t hi = bg_value >> 16 | rest.hi;
    constexpr uint64_t K = 0xbea225f9eb34556d;
    uint64_t x = lo ^ hi;
    x ^= x >> 32;
    x *= K;
    x ^= x >> 29;
    x *= K;
    x ^= x >> 32;
    x *= K;
    x ^= x >> 29;
    return x;
  }
  // hash() of the default style (and of every style that isDefault()).
  static const uint64_t kDefaultHash;
};
inline constexpr uint64_t Style::kDefaultHash = Style::hashOf(0, 0, {0, 0});
static_assert(Style{}.hash() == Style::kDefaultHash);
static_assert(sizeof(Style) == 28);
static_assert(offsetof(Style, fg_color) == 0 && offsetof(Style, bg_color) == 8);
static_assert(offsetof(Style, underline_color) == 16 && offsetof(Style, flags) == 24);

struct SetContext {
  uint64_t hash(const Style& s) const { return s.hash(); }
  bool eql(const Style& stored, const Style& s) const { return stored.eql(s); }
  void deleted(const Style&) const {}
  void freeValue(const Style&) const {}
};

using Set = ref_counted_set::RefCountedSet<Style, SetContext>;
static_assert(Set::kWide && sizeof(Set::Bucket) == 4 && sizeof(Set::Item) == 32);
static_assert(offsetof(Set::Item, bucket) == 28 && offsetof(Set::Item, ref) == 30);

}  // namespace brivant::terminal::style
