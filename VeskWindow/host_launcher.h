// Finding the user's session host, or starting one, the way scripts/run-host.sh does: a private
// directory ($XDG_RUNTIME_DIR/vesk, else ~/.vesk/vesk) holding endpoint.json and host.sock.
// The same directory remembers the last session id a window used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "TerminalCore/SessionHostWire.h"
#include "platform/uuid.h"

namespace vesk::window {

struct Paths {
  std::filesystem::path directory;
  std::filesystem::path endpoint;
  std::filesystem::path socket;
  std::filesystem::path lastSession;

  static Paths fromEnvironment();
};

// The endpoint of a host that answers a ping. When none does (no endpoint file, no socket, a
// host that is gone), writes a fresh endpoint file with a new token, starts `hostExecutable`
// on it detached from this process, and waits up to 10 s for it to answer. Throws
// SessionHostError when no host can be reached.
SessionHostEndpoint connectOrStartHost(const Paths& paths, const std::string& hostExecutable);

std::optional<UUID> lastSession(const Paths& paths);
void rememberSession(const Paths& paths, const UUID& id);

}  // namespace vesk::window
