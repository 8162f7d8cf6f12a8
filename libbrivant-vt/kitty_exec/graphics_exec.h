// Running kitty graphics commands against the active screen's image storage: every action
// (query, transmit with chunked transfers, display with the cursor moved past the image,
// delete, and the animation actions: frames, playback control, composition, frame deletion),
// each yielding the response the reply is made of.
#pragma once

#include <optional>

#include "kitty/graphics_command.h"
#include "kitty/graphics_storage.h"
#include "lib/error.h"
#include "lib/log.h"
#include "screen/Terminal.h"

namespace brivant::terminal::kitty::graphics_exec {

// What a command answers with: the response and the quiet level that governs its reply.
struct Outcome {
  graphics_command::GraphicsResponse response;
  uint8_t quiet = 0;
};

// Runs a finished command on the active screen: the gate (graphics off: nothing; an image id
// together with a number: refused), then its action. None when no reply may follow whatever
// the quiet level: graphics off, a chunk of a transfer still open, a delete, an image whose id
// the terminal assigned.
std::optional<Outcome> execute(Terminal& t, graphics_command::Command& cmd);

// The actions, as execute runs them after the gate.
graphics_command::GraphicsResponse query(Terminal& t, const graphics_command::Command& cmd);
std::optional<Outcome> transmit(Terminal& t, const graphics_command::Command& cmd);
void deleteCommand(Terminal& t, const graphics_command::DeleteControl& d);

// The animation actions (graphics_exec_animation.cpp).
std::optional<Outcome> transmitAnimationFrame(Terminal& t, const graphics_command::Command& cmd);
// Completes a frame load taken out of the storage.
graphics_command::GraphicsResponse completeAnimationFrame(Terminal& t,
                                                          graphics_image::LoadingImage& loading);
graphics_command::GraphicsResponse controlAnimation(Terminal& t,
                                                    const graphics_command::AnimationControl& a);
graphics_command::GraphicsResponse composeAnimation(Terminal& t,
                                                    const graphics_command::ComposeControl& c);
// Delete kind f/F: one frame of an image (F also frees an image without frames).
void deleteAnimationFrames(Terminal& t, const graphics_command::DeleteControl& d);
// The image's animation, created on first use.
[[nodiscard]] Result<graphics_animation::Animation*> ensureAnimation(Allocator alloc,
                                                                     graphics_image::Image& image);

// Frees the open chunked transfer of a storage, if any.
template <class Storage>
void abandonTransfer(Allocator alloc, Storage& storage) {
  if (storage.loading == nullptr) return;
  storage.loading->deinit(alloc);
  alloc.destroy(storage.loading);
  storage.loading = nullptr;
}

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
