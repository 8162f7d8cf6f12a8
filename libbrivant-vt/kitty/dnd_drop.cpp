/*
 * Parses drop requests into commands and gathers their text payloads, chunk by chunk, in byte
 * lists. A gathering call gives no notification while more chunks are due, so the caller makes one
 * call per chunk and acts on the last. acceptStatus remembers in the state that a text is under
 * way, while registerTypes is told so by its append argument.
 */
#include "kitty/dnd_drop.h"

namespace brivant::terminal::kitty::dnd_drop {

Result<State*> State::create(Allocator alloc) { return alloc.create<State>(alloc); }

void State::freeDragData(Allocator alloc) {
  drag.reset();  // its lists free themselves
  // Each entry owns its two buffers, so they are freed here before the list that points to them
  // goes.
  for (DropEntry& e : drop_data) {
    alloc.free(e.mime);
    alloc.free(e.data);
  }
  drop_data.deinit();
}

void State::destroy(State* state, Allocator alloc) {
  if (state == nullptr) return;
  state->freeDragData(alloc);
  alloc.destroy(state);  // the byte lists free themselves
}

}  // namespace brivant::terminal::kitty::dnd_drop

namespace brivant::terminal::kitty::dnd_drop {

namespace {

constexpr std::string_view kTypes = "AEMPRaekmopqr";

// A number of 1 to 10 digits (after an optional '-' when `sign`) that fits 32 bits; `at` moves
// past it.
std::optional<uint32_t> number(std::string_view s, size_t& at, bool sign, bool& negative) {
  negative = false;
  if (sign && at < s.size() && s[at] == '-') {
    negative = true;
    at++;
  }
  uint64_t v = 0;
  size_t digits = 0;
  // Ten digits reach at most 9999999999, so v can't overflow 64 bits. An eleventh digit is left
  // unread, and the parser then rejects it because it is not ':'.
  while (at < s.size() && digits < 10 && s[at] >= '0' && s[at] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[at] - '0');
    at++;
    digits++;
  }
  if (digits == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<DndCommand> DndCommand::parse(std::string_view s) {
  DndCommand c;
  size_t at = 0;
  while (at < s.size()) {
    const char key = s[at];
    if (key != 'X' && key != 'Y' && key != 'i' && key != 'm' && key != 'o' && key != 't' &&
        key != 'x' && key != 'y') {
      return std::nullopt;
    }
    if (at + 1 >= s.size() || s[at + 1] != '=') return std::nullopt;
    at += 2;
    if (at >= s.size()) return std::nullopt;
    if (key == 't') {
      if (kTypes.find(s[at]) == std::string_view::npos) return std::nullopt;
      c.type = static_cast<uint8_t>(s[at]);
      c.type_present = true;
      at++;
    } else {
      const bool is_signed = key == 'x' || key == 'y' || key == 'X' || key == 'Y';
      bool negative = false;
      auto v = number(s, at, is_signed, negative);
      if (!v) return std::nullopt;
      // Negating as unsigned avoids signed overflow and keeps the low 32 bits: "-5" gives
      // 4294967291, which becomes -5. An unsigned-looking "4294967295" likewise becomes -1.
      const int32_t sv = static_cast<int32_t>(negative ? 0u - *v : *v);
      switch (key) {
        case 'i':
          c.id = *v;
          break;
        case 'o':
          c.operation = *v;
          break;
        case 'm':
          c.more = *v != 0;
          break;
        case 'x':
          c.x = sv;
          break;
        case 'y':
          c.y = sv;
          break;
        case 'X':
          c.X = sv;
          break;
        default:
          c.Y = sv;
          break;
      }
    }
    // A trailing ':' is accepted, since stepping over it ends the loop without asking for another
    // item.
    if (at == s.size()) break;
    if (s[at] != ':') return std::nullopt;
    at++;
  }
  return c;
}

Result<void> reserveText(datastruct::ArrayList<uint8_t>& list, size_t extra) {
  const size_t n = list.size() + extra;
  if (n <= list.capacity()) return {};
  // A list that needs 100 bytes gets room for 100 + 50 + 128 = 278, so a run of small chunks
  // doesn't reallocate on each call.
  return list.ensureTotalCapacityPrecise(n + n / 2 + 128);
}

Result<State::Notification> State::registerTypes(datastruct::ArrayList<uint8_t>& list,
                                                 std::span<const uint8_t> payload, bool append,
                                                 bool more) {
  if (!append) list.clear();
  // An oversized chunk counts as success without a notification. Without append, the old text is
  // already gone at this point.
  if (list.size() + payload.size() > kMaxTextBytes) return Notification{};
  BRIVANT_TRY(reserveText(list, payload.size()));
  BRIVANT_TRY(list.appendSlice(payload));
  if (more) return Notification{};
  return Notification{0};
}

Result<State::Notification> State::acceptStatus(const DndCommand& cmd,
                                                std::span<const uint8_t> payload) {
  if (!receiving_accept) {
    accepted.clear();
    // Only the first chunk's operation is taken, and anything but 1 or 2 becomes 0.
    accept_operation = cmd.operation == 1 ? 1 : cmd.operation == 2 ? 2 : 0;
    accepted_flag = true;
    receiving_accept = true;
  }
  if (accepted.size() + payload.size() > kMaxTextBytes) return Notification{};
  // The extra byte is for the closing NUL, which is appended below without a capacity check.
  BRIVANT_TRY(reserveText(accepted, payload.size() + 1));
  BRIVANT_TRY(accepted.appendSlice(payload));
  if (cmd.more) return Notification{};
  receiving_accept = false;
  // Done once the text is complete, so this pass covers the earlier chunks too.
  for (uint8_t& b : accepted) {
    if (b == ' ') b = 0;
  }
  accepted.appendAssumeCapacity(0);
  return Notification{1};
}

}  // namespace brivant::terminal::kitty::dnd_drop
