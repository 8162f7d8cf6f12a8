/*
 * Keeps and normalizes bytes that stop inside an escape sequence or a UTF-8 character. After a
 * write, `Tail::track` is told how the stream ended and starts a new tail, extends the kept one or
 * drops it; a tail that hits the limit or a failed allocation is emptied and marked overflowed.
 * `validate` and `writeCanonical` run such bytes through a `BoundaryScanner`, whose result for
 * each byte decides what is rejected or left out.
 */
#include "parser/stream_continuation.h"

#include <algorithm>

namespace brivant::terminal::stream_continuation {

namespace {

constexpr uint8_t kEsc = 0x1B;

// The 7-bit final of an 8-bit introducer, or 0.
uint8_t introducerKind(uint8_t b) {
  // Each result is the byte minus 0x40: 0x9B gives 0x5B, '['. Other C1 bytes, such as 0x9C,
  // introduce nothing and give 0.
  switch (b) {
    case 0x90:
      return 'P';
    case 0x98:
      return 'X';
    case 0x9B:
      return '[';
    case 0x9D:
      return ']';
    case 0x9E:
      return '^';
    case 0x9F:
      return '_';
    default:
      return 0;
  }
}

// Where the lead byte of a pending UTF-8 character stands among the last three bytes.
std::optional<size_t> findLeadByte(std::span<const uint8_t> b) {
  const size_t n = b.size();
  // A pending character has at most three bytes, as in F0 9F 98, so a lead byte further back
  // belongs to an earlier one.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    if (b[n - back] >= 0xC0) return n - back;
  }
  return std::nullopt;
}

}  // namespace

uint8_t BoundaryScanner::next(uint8_t byte) {
  boundary = false;
  kind = 0;
  if (state_ == ParserState::ground) {
    if (utf8_.pending()) {
      if (byte == kEsc) {
        // The cut character is replaced, then the sequence starts.
        utf8_.reset();
        state_ = ParserState::escape;
        return 1;
      }
      const uint8_t before = utf8_.state();
      const auto step = utf8_.feed(byte);
      if (step.count == 0) return 0;
      // Pending in the same state after an action: the byte cut one character and began another,
      // like the second C3 in C3 C3.
      return utf8_.pending() && utf8_.state() == before ? 2 : 1;
    }
    if (byte == kEsc) {
      state_ = ParserState::escape;
      return 0;
    }
    if (byte < 0x80) return 1;
    const auto step = utf8_.feed(byte);
    return step.count == 0 ? 0 : 1;
  }

  const ParserState from = state_;
  const ParserTransition tr = Parser::table[byte][static_cast<size_t>(from)];
  state_ = tr.next;
  const uint8_t k = introducerKind(byte);
  // Only a move into the introducer's state starts a sequence: inside an SOS, PM or APC string
  // (or in the entry state of a CSI or DCS) its own introducer leaves the parser where it is.
  if (k != 0 && parser_table::takesC1(from) && tr.next != from) {
    boundary = true;
    kind = k;
  }
  bool counted = tr.action == ParserAction::execute || tr.action == ParserAction::esc_dispatch ||
                 tr.action == ParserAction::csi_dispatch || tr.action == ParserAction::print;
  if (tr.next != from) {
    // Leaving a string state ends the string, which acts whatever the table says for the byte: the
    // last ESC in ESC P q ESC counts.
    counted |= from == ParserState::dcs_passthrough || from == ParserState::osc_string ||
               from == ParserState::sos_pm_apc_string;
  }
  if (!counted) return 0;
  return tr.next != from ? 1 : 2;
}

std::optional<size_t> findVTReplayStart(std::span<const uint8_t> bytes) {
  for (size_t i = bytes.size(); i-- > 0;) {
    if (bytes[i] == kEsc) return i;
  }
  return std::nullopt;
}

Result<void> validate(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  BoundaryScanner s;
  bool acted = false;
  bool boundary = false;
  for (uint8_t b : bytes) {
    acted |= s.next(b) != 0;
    boundary |= s.boundary;
  }
  if (!s.inGround()) {
    if (boundary) return fail(Error::NonCanonicalContinuation);
    const auto esc = findVTReplayStart(bytes);
    if (!esc || *esc != 0) return fail(Error::NonCanonicalContinuation);
  } else {
    if (!s.utf8Pending()) return fail(Error::NoPendingState);
    if (boundary) return fail(Error::NonCanonicalContinuation);
    const auto lead = findLeadByte(bytes);
    if (!lead || *lead != 0) return fail(Error::NonCanonicalContinuation);
  }
  // Checked last, so text before an ESC is reported as NonCanonicalContinuation although printing
  // it acted too.
  if (acted) return fail(Error::ReplayWouldCommit);
  return {};
}

// The first pass finds the last C1 restart, the second replays from there to choose the bytes. If
// an append fails, what was already written stays in `out`.
Result<void> writeCanonical(std::span<const uint8_t> pending, datastruct::ArrayList<uint8_t>& out) {
  BoundaryScanner first;
  std::optional<size_t> at;
  uint8_t kind = 0;
  for (size_t i = 0; i < pending.size(); i++) {
    first.next(pending[i]);
    if (first.boundary) {
      at = i;
      kind = first.kind;
    }
  }
  BoundaryScanner second;
  std::span<const uint8_t> rest = pending;
  if (at) {
    second.next(kEsc);
    second.next(kind);
    BRIVANT_TRY(out.append(kEsc));
    BRIVANT_TRY(out.append(kind));
    rest = pending.subspan(*at + 1);
  }
  for (uint8_t b : rest) {
    // A byte that acts without moving the parser is left out: ESC [ 1 BEL ; 2 becomes ESC [ 1 ; 2.
    if (second.next(b) != 2) BRIVANT_TRY(out.append(b));
  }
  return {};
}

void Tail::setLimit(uint64_t max_bytes, bool mid_sequence) {
  if (max_bytes == 0) {
    deinit();
    return;
  }
  if (limit != 0) {
    limit = max_bytes;
    if (pending.size() > limit) {
      pending.clear();
      overflowed = true;
    }
    return;
  }
  limit = max_bytes;
  pending.clear();
  // Reserves at most 4096 + 2048 + 128 = 6272 bytes. A failure is ignored here because `growTo`
  // asks again when bytes arrive.
  const size_t m = static_cast<size_t>(std::min<uint64_t>(limit, 4096));
  (void)pending.ensureTotalCapacityPrecise(m + m / 2 + 128);
  overflowed = mid_sequence;
}

Result<void> Tail::growTo(size_t s) {
  if (pending.capacity() >= s) return {};
  return pending.ensureTotalCapacityPrecise(s + s / 2 + 128);
}

void Tail::replace(std::span<const uint8_t> t) {
  pending.clear();
  if (t.size() > limit) {
    overflowed = true;
    return;
  }
  // With the capacity reserved here, the result of the append below can be ignored.
  if (!growTo(t.size())) {
    overflowed = true;
    return;
  }
  (void)pending.appendSlice(t);
  overflowed = false;
}

void Tail::append(std::span<const uint8_t> b) {
  if (overflowed) return;
  // Avoids unsigned wraparound. With 60 of 64 bytes used the room is 4, and a write of 5 drops the
  // whole tail, since a partial one could not be replayed.
  const uint64_t room = pending.size() >= limit ? 0 : limit - pending.size();
  if (room < b.size()) {
    overflowed = true;
    pending.clear();
    return;
  }
  if (!growTo(pending.size() + b.size())) {
    overflowed = true;
    pending.clear();
    return;
  }
  (void)pending.appendSlice(b);
}

void Tail::track(std::span<const uint8_t> b, bool in_ground, bool utf8_pending) {
  if (!in_ground) {
    // From ground only ESC starts a sequence, so the last one in this write begins the tail.
    // Without one, the write continues what earlier writes left.
    if (const auto p = findVTReplayStart(b)) {
      replace(b.subspan(*p));
    } else {
      append(b);
    }
    return;
  }
  if (utf8_pending) {
    if (const auto p = findLeadByte(b)) {
      replace(b.subspan(*p));
    } else {
      append(b);
    }
    return;
  }
  pending.clear();
  overflowed = false;
}

}  // namespace brivant::terminal::stream_continuation
