// Running kitty graphics commands against the active screen's image storage: the display
// step (placing an image and moving the cursor past it) and the reply texts of image-loading
// failures, shared by every transmitting action.
#pragma once

#include "kitty/graphics_command.h"
#include "kitty/graphics_storage.h"
#include "lib/error.h"
#include "lib/log.h"

namespace brivant::terminal::kitty::graphics_exec {

// Sets the response message for a failed load. Errors outside the loading set (which loading
// never raises) read as invalid data.
void encodeError(graphics_command::GraphicsResponse& response, Error error);

// Creates or replaces a placement on the terminal's active screen and, for a pin placement
// without keep-cursor, moves the cursor past it: down by index operations (scrolling at the
// bottom margin), then to the column after it (or column 0 when it reaches the edge).
template <class Terminal>
graphics_command::GraphicsResponse display(Allocator alloc, Terminal& t,
                                           const graphics_command::DisplayControl& d) {
  auto& screen = t.screen();
  std::optional<graphics_storage::GridSize> grid;
  const auto response = screen.image_storage.display(
      alloc, screen.page_list, graphics_storage::metricsOf(t), d, *screen.cursor.page_pin, &grid);
  if (!grid) return response;
  const auto& region = t.scrolling_region;
  const uint32_t y = screen.cursor.y;
  const auto advance =
      graphics_storage::cursorAdvance(screen.cursor.x, y, t.cols, t.rows, region.bottom,
                                      y >= region.top && y <= region.bottom, *grid);
  for (uint64_t i = 0; i < advance.lines; i++) {
    if (auto r = t.index(); !r) {
      log::scoped("kitty_gfx").warn("failed to move cursor: ", r.error());
      break;
    }
  }
  auto& s = t.screen();
  s.cursor.pending_wrap = false;
  s.cursorHorizontalAbsolute(uint16_t(advance.column));
  return response;
}

}  // namespace brivant::terminal::kitty::graphics_exec
