// The session host: the listening socket, its connections and sessions, the stop signals and
// the idle exit. Everything here runs on the main dispatch queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCore/SessionHostConnection.h"
#include "TerminalCore/SessionHostWire.h"
#include "VeskSessionHost/HostedSession.h"
#include "platform/dispatch.h"
#include "platform/uuid.h"

namespace vesk {

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Idle times run on the monotonic clock: a change of the wall clock neither ends the host
  // early nor keeps it alive.
  using Clock = dispatch::Clock;

  static constexpr size_t pendingOutputLimit = 262144;
  static constexpr size_t maximumSessions = 512;
  // Decoded bytes of one "setState" and of one "input".
  static constexpr size_t maximumContinuityBytes = 50331648;
  static constexpr size_t maximumInputBytes = 4194304;
  // How long the process lives on after answering an accepted "shutdown".
  static constexpr auto shutdownDelay = std::chrono::milliseconds(100);
  static constexpr int acceptsPerEvent = 32;
  static constexpr size_t maximumClients = 1024;
  static constexpr int backlog = 128;
  static constexpr auto idleCheckInterval = std::chrono::seconds(15);
  static constexpr auto idleLimit = std::chrono::seconds(30);
  static constexpr auto continuityLifetime = std::chrono::seconds(1800);
  // How long accepting pauses when the process has no descriptor left for a new connection.
  static constexpr auto acceptPause = std::chrono::milliseconds(100);

  // Makes the socket's directory private and listens on the endpoint's socket. Throws
  // SessionHostError or std::system_error; nothing is listening then.
  explicit Host(SessionHostEndpoint endpoint);
  // Stops listening (the listener's cancellation closes the socket) and drops the clients.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Installs the listener, the SIGTERM and SIGINT sources and the first idle check. Called once,
  // on the main queue, right after construction.
  void run();
  // Accepts up to 32 pending connections.
  void acceptClients();
  // Stops accepting for `acceptPause` when accept finds no descriptor free for the connection.
  void pauseAccepting();
  // Schedules one idle check 15 s ahead; each check schedules the next.
  void checkIdle();
  // Orderly exit on SIGTERM or SIGINT.
  void stop();
  // One decoded request from the client `client`: authenticated, dispatched on its method and
  // answered on the client's connection (a "close" once the shell has ended). Events a request
  // causes are sent before its reply.
  void handle(SessionHostMessage message, UUID client);
  // Forwards one chunk of a session's output to its owner, holds it back while an event is
  // unacknowledged, or drops it.
  void queueOutput(std::vector<uint8_t> data, HostedSession& session);

  // True when the host has been unused long enough to exit at `now`.
  bool idleExpired(Clock::time_point now) const;

  const SessionHostEndpoint endpoint;
  std::map<UUID, std::shared_ptr<HostedSession>> sessions;
  std::map<UUID, std::shared_ptr<SessionHostConnection>> clients;
  dispatch::SourcePtr listener;
  std::vector<dispatch::SourcePtr> signals;
  Clock::time_point lastUsed;
  // Times accepting paused for want of a descriptor.
  size_t acceptPauses = 0;
  std::optional<std::vector<uint8_t>> continuity;
  Clock::time_point continuityTime;
  const int fd;
  // An accepted "shutdown" ends the process shortly, closing nothing: no session is created or
  // attached meanwhile.
  bool shuttingDown = false;
  // A stop signal's closes are running: the sessions there are closed and announce their exit,
  // but one created now would be outside the countdown, so none is.
  bool stopping = false;

 private:
  class Reply;

  void clientClosed(UUID id);
  void handleSession(const std::string& method, const SessionHostMessage& message, UUID client,
                     const Reply& reply);
  // Validates a "create" and spawns its session into `sessions`; false when it was answered.
  bool create(UUID id, const SessionHostMessage& message, const Reply& reply);
  // Attaches `session` to `client` and returns the attach reply. Throws when no snapshot can be
  // taken, and then changes nothing.
  SessionHostMessage attach(HostedSession& session, UUID client);
  void acknowledgeOutput(HostedSession& session, UUID client);
  void close(const std::shared_ptr<HostedSession>& session, const Reply& reply);
  // The PTY callbacks of a session, each holding the host and the session weakly.
  void sessionOutput(HostedSession& session, std::vector<uint8_t> data);
  // `bytes` moved into a shared buffer for an event, or null (and `bytes` untouched) when there is
  // no memory for it.
  static std::shared_ptr<const std::vector<uint8_t>> shareBytes(
      std::vector<uint8_t>& bytes) noexcept;
  // Sends an event to the connection of `client` when it is still connected.
  void sendEvent(UUID client, const SessionHostMessage& event);
  // Sends {"event": event, key: base64 of bytes} (output and reset events), encoded and framed
  // by the connection's writer.
  void sendBytesEvent(UUID client, std::string_view event, std::string_view key,
                      std::shared_ptr<const std::vector<uint8_t>> bytes);
  void sendToOwner(const HostedSession& session, const SessionHostMessage& event);
};

// Compares a presented token with the endpoint's in time that depends only on the endpoint
// token's length, so that timing tells a peer nothing about how much of a guess was right.
bool tokenMatches(std::string_view expected, std::string_view presented);

// Ends the process at once with `status`, without running static destructors under the queue
// threads that are still running.
[[noreturn]] void exitProcess(int status);

}  // namespace vesk
