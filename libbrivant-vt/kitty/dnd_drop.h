// The drop side of the kitty drag-and-drop protocol (OSC 72): the request's metadata, the
// per-terminal state that a program's registrations, accept reports and the dropped data live
// in, and the operations of the requests that change it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::dnd_drop {

// The metadata of one OSC 72 request; every field 0 when its item is absent.
struct DndCommand {
  uint32_t id = 0;         // i
  uint32_t operation = 0;  // o
  int32_t x = 0;
  int32_t y = 0;
  int32_t X = 0;
  int32_t Y = 0;
  uint8_t type = 0;  // t: one of A E M P R a e k m o p q r
  bool type_present = false;
  bool more = false;  // m

  // Reads ':'-separated key=value items with the keys X Y i m o t x y. Anything malformed (an
  // unknown key, a missing '=' or number, a number above 32 bits, an unknown type, a byte other
  // than ':' after a value) gives none: the whole request is ignored.
  static std::optional<DndCommand> parse(std::string_view metadata);
};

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

  // The request arriving in several chunks, while `pending` is set.
  DndCommand pending_command;
  bool pending = false;

  explicit State(Allocator alloc) : registered(alloc), accepted(alloc), drop_data(alloc) {}

  [[nodiscard]] static Result<State*> create(Allocator alloc);
  // Frees the drag metadata, the drop data, both byte lists and the state itself.
  static void destroy(State* state, Allocator alloc);
  // Frees and clears the drag metadata and the drop data.
  void freeDragData(Allocator alloc);

  // The notification an operation raises: 0 the registration changed, 1 the accept status is
  // known. None while more chunks are due or when oversized text was dropped. A flag and a kind
  // rather than std::optional, whose empty state GCC 12 reports as uninitialised once it
  // travels inside a Result.
  class Notification {
   public:
    constexpr Notification() = default;
    constexpr Notification(uint8_t kind) : present_(true), kind_(kind) {}
    constexpr explicit operator bool() const { return present_; }
    constexpr bool has_value() const { return present_; }
    constexpr uint8_t operator*() const { return kind_; }
    friend constexpr bool operator==(const Notification&, const Notification&) = default;

   private:
    bool present_ = false;
    uint8_t kind_ = 0;
  };

  // Appends a registration chunk (the list is emptied first unless `append`); a chunk that
  // would take the list past 1 MiB is dropped.
  [[nodiscard]] static Result<Notification> registerTypes(datastruct::ArrayList<uint8_t>& list,
                                                          std::span<const uint8_t> payload,
                                                          bool append, bool more);
  // Appends an accept chunk; the last one turns spaces into NULs and ends the text with one.
  [[nodiscard]] Result<Notification> acceptStatus(const DndCommand& cmd,
                                                  std::span<const uint8_t> payload);
};

// Grows a drop-state list to hold `extra` more bytes, with room to spare (n + n/2 + 128).
[[nodiscard]] Result<void> reserveText(datastruct::ArrayList<uint8_t>& list, size_t extra);

}  // namespace brivant::terminal::kitty::dnd_drop
