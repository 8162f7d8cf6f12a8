// OSC 72: the drop side of the kitty drag-and-drop protocol. Requests drive the terminal's
// drop state; replies are collected and sent in one writePty call; dragging out is refused.
#include "handler/Reply.h"
#include "handler/stream_terminal.h"
#include "kitty/dnd_drop.h"
#include "kitty/dnd_response.h"

namespace brivant::terminal::stream_terminal {

using kitty::dnd_drop::DndCommand;
using kitty::dnd_drop::State;

// Parses one sequence, merges it with a chunked command still pending in the terminal's drop
// state, and runs the result by its type letter. That state is created by the first 'a' command
// that needs it and destroyed by 'A'. Reply bytes and an optional notification are gathered while
// the command runs; the reply is written first and the embedder notified second. If the command
// fails, neither is sent and the error is logged.
void Handler::kittyDnd(const osc::KittyMetadataPayload& req) {
  auto parsed = DndCommand::parse(req.metadata);
  if (!parsed) return;
  Terminal& t = *terminal;
  const Allocator alloc = t.alloc;
  const bool bel = req.terminator == osc::Terminator::bel;
  const std::string_view payload_text = req.payload.value_or("");
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(payload_text.data()),
                                         payload_text.size());

  DndCommand cmd = *parsed;
  bool continuation = false;
  // A command sent in chunks: every sequence after the first continues it, whatever it says,
  // until one arrives with m=0.
  auto takeChunking = [&]() {
    // Without drop state there is nowhere to keep a pending command, so the sequence runs by
    // itself.
    if (t.dnd == nullptr) return;
    if (t.dnd->pending) {
      t.dnd->pending = parsed->more;
      // The stored first command replaces this one except for its m flag. After an 'a' with m=1, a
      // sequence with m=0 runs as 'a' again, with continuation true and more false, and ends the
      // chunking.
      cmd = t.dnd->pending_command;
      cmd.more = parsed->more;
      continuation = true;
    } else if (parsed->more) {
      t.dnd->pending_command = *parsed;
      t.dnd->pending = true;
    }
  };
  takeChunking();
  if (!cmd.type_present) return;

  GrowReply<512> out(alloc);
  State::Notification note;
  auto run = [&]() -> Result<void> {
    switch (cmd.type) {
      case 'A':
        if (t.dnd != nullptr) {
          State::destroy(t.dnd, alloc);
          t.dnd = nullptr;
          // Zero is still a notification. With no state to destroy, note stays unset and the
          // embedder hears nothing.
          note = 0;
        }
        return {};
      case 'a': {
        if (cmd.x == 1) return {};
        if (t.dnd == nullptr) {
          t.dnd = BRIVANT_TRY(State::create(alloc));
          // The first call found no state to store the command in. Repeating it now marks a first
          // chunk as pending, so the next sequence continues it.
          takeChunking();
        }
        t.dnd->request_id = cmd.id;
        note = BRIVANT_TRY(State::registerTypes(t.dnd->registered, payload, continuation, cmd.more));
        return {};
      }
      case 'm':
        if (t.dnd != nullptr) note = BRIVANT_TRY(t.dnd->acceptStatus(cmd, payload));
        return {};
      case 'r':
        note = BRIVANT_TRY(kitty::dnd_response::dataRequest(t.dnd, alloc, out, cmd, bel));
        return {};
      case 'q':
        return kitty::dnd_response::encode(out, "t=q", cmd.id, {}, false, bel);
      case 'o':
        if (cmd.x != 0) return {};
        [[fallthrough]];
      case 'P':
      case 'p':
        return kitty::dnd_response::encodeError(out, true, {}, cmd.id,
                                                kitty::dnd_response::ErrorStatus::denied,
                                                "drag out is not supported by this terminal", bel);
      default:  // E M R e k
        return {};
    }
  };
  if (auto r = run(); !r) {
    return kLog.warn("error handling kitty dnd err=", r.error() == Error::WriteFailed
                                                          ? Error::OutOfMemory
                                                          : r.error());
  }
  if (out.size() > 0) writePty(out.terminated());
  if (note && effects.dndNotification != nullptr) effects.dndNotification(*this, *note);
}

}  // namespace brivant::terminal::stream_terminal
