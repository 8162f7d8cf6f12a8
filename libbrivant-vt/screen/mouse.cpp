/*
 * Looks up pointer shapes by name in a table grouped by name length at compile time. The length
 * picks a range of the table, and the names in that range are compared one by one, so a lookup
 * tests few of the 56 names. Nothing is built or changed at run time.
 */
#include "screen/mouse.h"

#include <algorithm>
#include <array>

namespace brivant::terminal::mouse {
namespace {

struct Name {
  std::string_view name;
  Shape shape;
};

// Several names may give the same shape, as pointer and hand do. The order here matters only among
// names of equal length, where it is the order of comparison.
constexpr Name kUnsorted[] = {
    {"default", Shape::default_},
    {"left_ptr", Shape::default_},
    {"context-menu", Shape::context_menu},
    {"help", Shape::help},
    {"question_arrow", Shape::help},
    {"pointer", Shape::pointer},
    {"hand", Shape::pointer},
    {"progress", Shape::progress},
    {"left_ptr_watch", Shape::progress},
    {"wait", Shape::wait},
    {"watch", Shape::wait},
    {"cell", Shape::cell},
    {"crosshair", Shape::crosshair},
    {"cross", Shape::crosshair},
    {"text", Shape::text},
    {"xterm", Shape::text},
    {"vertical-text", Shape::vertical_text},
    {"alias", Shape::alias},
    {"dnd-link", Shape::alias},
    {"copy", Shape::copy},
    {"dnd-copy", Shape::copy},
    {"move", Shape::move},
    {"dnd-move", Shape::move},
    {"no-drop", Shape::no_drop},
    {"dnd-no-drop", Shape::no_drop},
    {"not-allowed", Shape::not_allowed},
    {"crossed_circle", Shape::not_allowed},
    {"grab", Shape::grab},
    {"hand1", Shape::grab},
    {"grabbing", Shape::grabbing},
    {"all-scroll", Shape::all_scroll},
    {"fleur", Shape::all_scroll},
    {"col-resize", Shape::col_resize},
    {"row-resize", Shape::row_resize},
    {"n-resize", Shape::n_resize},
    {"top_side", Shape::n_resize},
    {"e-resize", Shape::e_resize},
    {"right_side", Shape::e_resize},
    {"s-resize", Shape::s_resize},
    {"bottom_side", Shape::s_resize},
    {"w-resize", Shape::w_resize},
    {"left_side", Shape::w_resize},
    {"ne-resize", Shape::ne_resize},
    {"top_right_corner", Shape::ne_resize},
    {"nw-resize", Shape::nw_resize},
    {"top_left_corner", Shape::nw_resize},
    {"se-resize", Shape::se_resize},
    {"bottom_right_corner", Shape::se_resize},
    {"sw-resize", Shape::sw_resize},
    {"bottom_left_corner", Shape::sw_resize},
    {"ew-resize", Shape::ew_resize},
    {"ns-resize", Shape::ns_resize},
    {"nesw-resize", Shape::nesw_resize},
    {"nwse-resize", Shape::nwse_resize},
    {"zoom-in", Shape::zoom_in},
    {"zoom-out", Shape::zoom_out},
};
constexpr size_t kCount = std::size(kUnsorted);
static_assert(kCount == 56);

// Both bounds must follow the list: help has 4 bytes and bottom_right_corner has 19.
constexpr size_t kMinLen = 4;
constexpr size_t kMaxLen = 19;

// The names sorted by length (stable), with the first position of each length.
struct Table {
  std::array<Name, kCount> names{};
  // One start per length from 4 to 19 plus a final end, 17 entries, so that the range of a length
  // always ends at the next entry.
  std::array<uint16_t, kMaxLen - kMinLen + 2> first{};
};

constexpr Table makeTable() {
  Table t;
  size_t n = 0;
  for (size_t len = kMinLen; len <= kMaxLen; len++) {
    // A length without names gets the same start as the next one, an empty range. Eight names have
    // 4 bytes, six have 5 and none has 6, so the starts begin 0, 8, 14, 14.
    t.first[len - kMinLen] = static_cast<uint16_t>(n);
    for (const Name& e : kUnsorted) {
      if (e.name.size() == len) t.names[n++] = e;
    }
  }
  t.first[kMaxLen - kMinLen + 1] = static_cast<uint16_t>(n);
  return t;
}

constexpr Table kTable = makeTable();
// makeTable skips a name outside the length bounds, which leaves the final count below kCount and
// stops the build here.
static_assert(kTable.first.back() == kCount, "every name is 4 to 19 bytes long");

}  // namespace

std::optional<Shape> shapeFromString(std::string_view name) {
  // Must come before the subtraction below, which would wrap for a shorter name and index past the
  // starts for a longer one.
  if (name.size() < kMinLen || name.size() > kMaxLen) return std::nullopt;
  // For hand, length 4 gives entries 0 to 7.
  for (size_t i = kTable.first[name.size() - kMinLen]; i < kTable.first[name.size() - kMinLen + 1];
       i++) {
    if (kTable.names[i].name == name) return kTable.names[i].shape;
  }
  return std::nullopt;
}

size_t shapeNameCount() { return kCount; }

}  // namespace brivant::terminal::mouse
