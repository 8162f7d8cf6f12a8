// A hosted session: one shell on a PTY with the engine that mirrors its output, owned by the
// host so that it outlives the window showing it. Holds what the host's connection and stop
// handling use; the session protocol fills in the engine and output state.
#pragma once

#include <memory>
#include <optional>

#include "TerminalCore/PTYProcess.h"
#include "platform/uuid.h"

namespace vesk {

struct HostedSession {
  UUID id;
  // The shell; set once during creation and never cleared.
  std::shared_ptr<PTYProcess> process;
  // Client id of the connection the session is attached to.
  std::optional<UUID> owner;
};

}  // namespace vesk
