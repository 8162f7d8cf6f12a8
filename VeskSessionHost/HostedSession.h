// A hosted session: one shell on a PTY with the engine that mirrors its output, owned by the
// host so that it outlives the window showing it. Holds what the host's connection and stop
// handling use; the session protocol fills in the engine, process and output state.
#pragma once

#include <functional>
#include <optional>

#include "platform/uuid.h"

namespace vesk {

struct HostedSession {
  UUID id;
  // Client id of the connection the session is attached to.
  std::optional<UUID> owner;
  // Closes the shell (hang-up, terminate, kill) and calls the completion once it has ended.
  std::function<void(std::function<void()>)> closeProcess;
};

}  // namespace vesk
