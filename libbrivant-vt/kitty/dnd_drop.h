// The drop side of the kitty drag-and-drop protocol (OSC 72): the per-terminal state that a
// program's registrations, accept reports and the dropped data live in. This header holds
// the state and its lifetime; the request operations and replies build on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::dnd_drop {

struct State {
  static constexpr size_t kMaxTextBytes = 1048576;

  // The program's registration text, as received.
  datastruct::ArrayList<uint8_t> registered;
  // The program's accept text; once complete its spaces are NULs and a NUL ends it.
  datastruct::ArrayList<uint8_t> accepted;

  // Metadata of the drag in progress: its MIME types (slices of `bytes`) and their bytes.
  struct DragMetadata {
    datastruct::ArrayList<std::span<const uint8_t>> mimes;
    datastruct::ArrayList<uint8_t> bytes;
  };
  std::optional<DragMetadata> drag;

  // One offered item of the drop: MIME type and data, each owned.
  struct DropEntry {
    std::span<uint8_t> mime;
    std::span<uint8_t> data;
  };
  datastruct::ArrayList<DropEntry> drop_data;

  uint32_t request_id = 0;
  bool dropped = false;
  uint8_t accept_operation = 0;
  bool accepted_flag = false;
  bool receiving_accept = false;

  // The stream handler's record of a request arriving in several chunks.
  std::optional<std::array<uint64_t, 3>> pending;

  explicit State(Allocator alloc) : registered(alloc), accepted(alloc), drop_data(alloc) {}

  [[nodiscard]] static Result<State*> create(Allocator alloc);
  // Frees the drag metadata, the drop data, both byte lists and the state itself.
  static void destroy(State* state, Allocator alloc);
  // Frees and clears the drag metadata and the drop data.
  void freeDragData(Allocator alloc);
};

}  // namespace brivant::terminal::kitty::dnd_drop
