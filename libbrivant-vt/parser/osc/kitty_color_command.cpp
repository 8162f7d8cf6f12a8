/*
 * Names the special colours and manages the growable request list of a kitty colour command, whose
 * memory comes from the allocator passed to each call.
 */
#include "parser/osc/kitty_color_command.h"

#include <algorithm>

namespace brivant::terminal::kitty::color {

std::string_view specialName(Special s) {
  switch (s) {
    case Special::foreground:
      return "foreground";
    case Special::background:
      return "background";
    case Special::selection_foreground:
      return "selection_foreground";
    case Special::selection_background:
      return "selection_background";
    case Special::cursor:
      return "cursor";
    case Special::cursor_text:
      return "cursor_text";
    case Special::visual_bell:
      return "visual_bell";
    case Special::second_transparent_background:
      return "second_transparent_background";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "";
}

Result<void> OSC::append(Allocator alloc, const Request& r) {
  if (requests.count == requests.capacity) {
    // The first append makes room for 8 requests; after that the capacity doubles to 16, 32 and so
    // on.
    const size_t cap = std::max<size_t>(8, requests.capacity * 2);
    std::span<Request> grown =
        BRIVANT_TRY(alloc.realloc(std::span<Request>(requests.items, requests.capacity), cap));
    requests.items = grown.data();
    requests.capacity = cap;
  }
  requests.items[requests.count++] = r;
  return {};
}

void OSC::deinit(Allocator alloc) {
  alloc.free(std::span<Request>(requests.items, requests.capacity));
  // Clears the pointer and both counts so that a later append or deinit does not use the freed
  // block.
  requests = {};
}

}  // namespace brivant::terminal::kitty::color
