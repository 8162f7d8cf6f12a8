// Replies of the kitty drag-and-drop protocol (OSC 72) and the answer to a data request.
// Encoders are templates over any writer with writeAll(string_view).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kitty/dnd_drop.h"
#include "lib/FixedWriter.h"
#include "lib/error.h"
#include "simd/base64.h"

namespace brivant::terminal::kitty::dnd_response {

// The errno names the replies carry (not_found ENOENT, io EIO, invalid EINVAL, denied EPERM).
enum class ErrorStatus : uint8_t { not_found = 2, io = 3, invalid = 4, denied = 5 };

template <class W>
[[nodiscard]] Result<void> writeSigned(W& w, int64_t v) {
  if (v < 0) BRIVANT_TRY(w.writeAll("-"));
  return lib::writeDecimal(w, v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v));
}

inline std::string_view terminatorOf(bool bel) { return bel ? "\x07" : "\x1b\\"; }

// One reply, or (with data) one reply per piece of 3072 bytes (base64) or 4096 bytes (raw),
// each with m=1 but the last.
template <class W>
[[nodiscard]] Result<void> encode(W& w, std::string_view metadata, uint32_t id,
                                  std::span<const uint8_t> data, bool base64, bool bel) {
  auto head = [&]() -> Result<void> {
    BRIVANT_TRY(w.writeAll("\x1b]72;"));
    BRIVANT_TRY(w.writeAll(metadata));
    if (id != 0) {
      BRIVANT_TRY(w.writeAll(":i="));
      BRIVANT_TRY(lib::writeDecimal(w, id));
    }
    return {};
  };
  if (data.empty()) {
    BRIVANT_TRY(head());
    return w.writeAll(terminatorOf(bel));
  }
  const size_t piece = base64 ? 3072 : 4096;
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    const bool last = at + n == data.size();
    BRIVANT_TRY(head());
    BRIVANT_TRY(w.writeAll(last ? ":m=0;" : ":m=1;"));
    if (base64) {
      BRIVANT_TRY(simd::base64::encode(w, data.subspan(at, n)));
    } else {
      BRIVANT_TRY(w.writeAll(std::string_view(reinterpret_cast<const char*>(data.data() + at), n)));
    }
    BRIVANT_TRY(w.writeAll(terminatorOf(bel)));
  }
  return {};
}

struct Coordinates {
  int32_t x = 0;
  int32_t y = 0;
  int32_t Y = 0;
};

// An error reply of the drag side (E) or the drop side (R): the non-zero coordinates in the
// order x, y, Y, and the payload "<status>:<message>", raw.
template <class W>
[[nodiscard]] Result<void> encodeError(W& w, bool drag_side, Coordinates c, uint32_t id,
                                       ErrorStatus status, std::string_view message, bool bel) {
  char meta_buf[64];
  lib::FixedWriter meta{std::span<char>(meta_buf)};
  BRIVANT_TRY(meta.writeAll(drag_side ? "t=E" : "t=R"));
  const std::pair<std::string_view, int32_t> items[] = {{":x=", c.x}, {":y=", c.y}, {":Y=", c.Y}};
  for (const auto& [key, v] : items) {
    if (v == 0) continue;
    BRIVANT_TRY(meta.writeAll(key));
    BRIVANT_TRY(writeSigned(meta, v));
  }
  char payload_buf[256];
  lib::FixedWriter payload{std::span<char>(payload_buf)};
  const std::string_view name = status == ErrorStatus::not_found ? "ENOENT"
                                : status == ErrorStatus::io      ? "EIO"
                                : status == ErrorStatus::invalid ? "EINVAL"
                                                                 : "EPERM";
  BRIVANT_TRY(payload.writeAll(name));
  BRIVANT_TRY(payload.writeAll(":"));
  BRIVANT_TRY(payload.writeAll(message));
  const std::string_view p = payload.written();
  return encode(w, meta.written(), id,
                std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), false, bel);
}

// Answers a data request (t=r). A request for remote data gets EINVAL with exactly one of its
// coordinates y and Y (Y when it is not 0, else y), so that it is never read two ways. x 0 ends
// the drop: the drop data and accept status are cleared, without a reply. Returns the end-of-
// drop action (2 to 4) when a dropped state ended.
template <class W>
[[nodiscard]] Result<dnd_drop::State::Notification> dataRequest(dnd_drop::State* state,
                                                                Allocator alloc, W& w,
                                                                const dnd_drop::DndCommand& cmd,
                                                                bool bel) {
  const uint32_t id = state != nullptr ? state->request_id : 0;
  if (cmd.Y != 0 || cmd.y != 0) {
    const Coordinates c = cmd.Y != 0 ? Coordinates{cmd.x, 0, cmd.Y} : Coordinates{cmd.x, cmd.y, 0};
    BRIVANT_TRY(encodeError(w, false, c, id, ErrorStatus::invalid,
                            "remote drop data is not supported", bel));
    return dnd_drop::State::Notification{};
  }
  if (cmd.x == 0) {
    if (state == nullptr) return dnd_drop::State::Notification{};
    const bool was_dropped = state->dropped;
    state->freeDragData(alloc);
    state->accepted.clear();
    state->accepted_flag = false;
    state->receiving_accept = false;
    state->dropped = false;
    state->accept_operation = 0;
    if (!was_dropped) return dnd_drop::State::Notification{};
    return dnd_drop::State::Notification{static_cast<uint8_t>(cmd.operation == 1   ? 3
                                                              : cmd.operation == 2 ? 4
                                                                                   : 2)};
  }
  if (state == nullptr || state->drop_data.empty()) {
    BRIVANT_TRY(encodeError(w, false, Coordinates{cmd.x, 0, 0}, id, ErrorStatus::not_found,
                            "no drop data available", bel));
    return dnd_drop::State::Notification{};
  }
  if (cmd.x < 1 || static_cast<size_t>(cmd.x) > state->drop_data.size()) {
    BRIVANT_TRY(encodeError(w, false, Coordinates{cmd.x, 0, 0}, id, ErrorStatus::not_found,
                            "drop data request index out of bounds", bel));
    return dnd_drop::State::Notification{};
  }
  char meta_buf[32];
  lib::FixedWriter meta{std::span<char>(meta_buf)};
  BRIVANT_TRY(meta.writeAll("t=r:x="));
  BRIVANT_TRY(lib::writeDecimal(meta, static_cast<uint64_t>(cmd.x)));
  const auto& entry = state->drop_data[static_cast<size_t>(cmd.x) - 1];
  if (!entry.data.empty()) BRIVANT_TRY(encode(w, meta.written(), id, entry.data, true, bel));
  BRIVANT_TRY(encode(w, meta.written(), id, {}, true, bel));
  return dnd_drop::State::Notification{};
}

}  // namespace brivant::terminal::kitty::dnd_response
