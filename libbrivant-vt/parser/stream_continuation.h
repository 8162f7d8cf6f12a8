// Stream continuation: the unfinished tail of a terminal's byte stream (an escape sequence or
// a UTF-8 character cut by the end of the output), kept after every write while tracking is on,
// so that a terminal rebuilt from a snapshot can replay it and resume inside the sequence.
//
// The canonical form of a tail is what a snapshot stores: empty, or an unfinished escape
// sequence that starts with its only ESC and whose replay performs no action, or one to three
// bytes of an unfinished UTF-8 character. BoundaryScanner is a private model of the stream's
// byte processing (parser table and UTF-8 decoder) that tells which bytes act.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/Utf8Decoder.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "parser/Parser.h"

namespace brivant::terminal::stream_continuation {

class BoundaryScanner {
 public:
  // 0: no counted action; 1: an action that changes the parser state (or a printed
  // character); 2: an action that leaves the state as it was.
  uint8_t next(uint8_t byte);

  // Set by the last step when an 8-bit C1 introducer started a new sequence inside one; kind
  // is the introducer's 7-bit final ('P', 'X', '[', ']', '^', '_').
  bool boundary = false;
  uint8_t kind = 0;

  bool inGround() const { return state_ == ParserState::ground; }
  bool utf8Pending() const { return utf8_.pending(); }

 private:
  ParserState state_ = ParserState::ground;
  stream::Utf8Decoder utf8_;
};

// The index of the last ESC byte.
std::optional<size_t> findVTReplayStart(std::span<const uint8_t> bytes);

// Whether bytes are a canonical continuation: NoPendingState, NonCanonicalContinuation,
// ReplayWouldCommit.
[[nodiscard]] Result<void> validate(std::span<const uint8_t> bytes);

// Appends the canonical form of a pending tail to out (OutOfMemory).
[[nodiscard]] Result<void> writeCanonical(std::span<const uint8_t> pending,
                                          datastruct::ArrayList<uint8_t>& out);

// The tail a stream keeps. limit 0: tracking is off.
class Tail {
 public:
  explicit Tail(Allocator alloc) : pending(alloc) {}

  bool enabled() const { return limit != 0; }
  // Switches tracking on with a limit or off with 0. `mid_sequence` says whether the parser
  // is inside a sequence or a character is pending (whose start was never seen).
  void setLimit(uint64_t max_bytes, bool mid_sequence);
  // After a write of `bytes` that left the stream in that state.
  void track(std::span<const uint8_t> bytes, bool in_ground, bool utf8_pending);
  void deinit() {
    pending.deinit();
    limit = 0;
    overflowed = false;
  }

  uint64_t limit = 0;
  datastruct::ArrayList<uint8_t> pending;
  bool overflowed = false;

 private:
  void replace(std::span<const uint8_t> t);
  void append(std::span<const uint8_t> b);
  [[nodiscard]] Result<void> growTo(size_t s);
};

}  // namespace brivant::terminal::stream_continuation
