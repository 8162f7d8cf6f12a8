// A hosted session: one shell on a PTY with the engine that mirrors its output, owned by the
// host so that it outlives the window showing it, and the state of its output towards the
// attached window (one unacknowledged event at a time, at most 256 KiB held back).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/PTYProcess.h"
#include "TerminalCore/TerminalSize.h"
#include "platform/uuid.h"

namespace vesk {

struct HostedSession {
  // Each attach adds this to `revision`, each accepted input 1.
  static constexpr uint64_t attachRevisionStep = uint64_t{1} << 32;

  // Builds the engine of the initial size; throws its TerminalError.
  HostedSession(UUID id, TerminalSize size) : id(id), engine(size), size(size) {}
  HostedSession(const HostedSession&) = delete;
  HostedSession& operator=(const HostedSession&) = delete;

  const UUID id;
  // Every byte the shell wrote is fed here before it is sent, held or dropped, so a snapshot
  // covers all output so far.
  BrivantEngine engine;
  // The shell; set once during creation and never cleared.
  std::shared_ptr<PTYProcess> process;
  // Client id of the connection the session is attached to.
  std::optional<UUID> owner;
  // The shell's wait status once it has exited.
  std::optional<int32_t> status;
  // Wraps modulo 2^64.
  uint64_t revision = 0;
  // An output event, reset event or attach reply is out and not yet acknowledged.
  bool awaitingOutputAck = false;
  // Output held back until the next acknowledgement; empty unless awaitingOutputAck.
  std::vector<uint8_t> pendingOutput;
  // Held-back output was dropped; the next acknowledgement sends a snapshot instead.
  bool needsOutputReset = false;
  // An acknowledgement asked for that snapshot and could not have it (the engine could not make
  // one, as while a sequence too long to keep is open): output arriving later tries again, so
  // that the window gets its reset without acknowledging again.
  bool resetOwed = false;
  std::optional<std::string> executable;
  std::optional<std::string> directory;
  TerminalSize size;
};

}  // namespace vesk
