/*
 * Finds a colour by narrowing the search to the table entries that share the name's length, then
 * comparing with ASCII letters folded to lower case.
 */
#include "page/x11_color.h"

#include <cstdint>

namespace brivant::terminal::x11_color {
namespace {

struct Entry {
  std::string_view name;
  uint8_t r, g, b;
};

#include "page/x11_color/table.inc"

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Reads b up to the length of a, so b must be at least as long.
bool equalFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<color::RGB> lookup(std::string_view name) {
  if (name.size() < 3 || name.size() > 22) return std::nullopt;
  // Length 3 reads slots 0 and 1, length 22 slots 19 and 20, so kFirstOfLength needs 21 entries.
  const size_t first = kFirstOfLength[name.size() - 3];
  const size_t end = kFirstOfLength[name.size() - 2];
  for (size_t i = first; i < end; i++) {
    if (equalFold(kEntries[i].name, name)) {
      return color::RGB{kEntries[i].r, kEntries[i].g, kEntries[i].b};
    }
  }
  return std::nullopt;
}

size_t count() { return std::size(kEntries); }

}  // namespace brivant::terminal::x11_color
