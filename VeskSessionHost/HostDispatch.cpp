// The session-host protocol on the host: authentication, the host-wide methods, and what each
// session method does to its hosted session, including the acknowledged output flow.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/ShellConfiguration.h"
#include "VeskSessionHost/Host.h"
#include "VeskSessionHost/session_request.h"
#include "platform/base64.h"

namespace vesk {

namespace {

constexpr const char* kUnauthorized = "Incompatible or unauthorized session host connection.";
constexpr const char* kSessionsActive = "Sessions are still active.";
constexpr const char* kStateTooLarge = "Handoff state is too large.";
constexpr const char* kInvalidIdentity = "Invalid session identity.";
constexpr const char* kInvalidCreation = "Invalid or duplicate session creation request.";
constexpr const char* kAttachedElsewhere =
    "This session is already attached to another window process.";
constexpr const char* kNotOwner = "This connection does not own the terminal attachment.";
constexpr const char* kInputLimit = "Terminal input exceeds its limit.";
constexpr const char* kUnknownOperation = "Unknown session operation.";
constexpr const char* kShuttingDown = "The session host is shutting down.";

bool authenticated(const SessionHostMessage& message, const std::string& token) {
  const auto presented = session_request::string(message, "token");
  return presented && tokenMatches(token, *presented) &&
         session_request::integer(message, "version") == SessionHostWire::version;
}

}  // namespace

// Answers one request on its connection: a failure always, a success only when the request
// carried a `request` id, which the reply copies. Copyable, so that a "close" can answer later.
class Host::Reply {
 public:
  Reply(const SessionHostMessage& request, std::shared_ptr<SessionHostConnection> connection)
      : connection_(std::move(connection)) {
    if (const auto it = request.find("request"); it != request.end()) requestId_ = *it;
  }

  void operator()(SessionHostMessage result, const char* error = nullptr) const {
    if (!result.is_object()) result = SessionHostMessage::object();
    result["ok"] = error == nullptr;
    if (error) {
      result["error"] = error;
    } else {
      result.erase("error");
    }
    if (requestId_) {
      result["reply"] = *requestId_;
    } else {
      result.erase("reply");
    }
    if ((requestId_ || error) && connection_) (void)connection_->send(result);
  }

 private:
  std::optional<SessionHostMessage> requestId_;
  std::shared_ptr<SessionHostConnection> connection_;
};

void Host::handle(SessionHostMessage message, UUID client) {
  // Requests from a connection that has closed meanwhile are dropped.
  const auto found = clients.find(client);
  if (found == clients.end()) return;
  const Reply reply(message, found->second);
  if (!authenticated(message, endpoint.token)) return reply({}, kUnauthorized);
  const std::string method = session_request::string(message, "method").value_or("");
  try {
    if (method == "ping") return reply({{"version", SessionHostWire::version}});
    if (method == "shutdown") {
      if (!sessions.empty()) return reply({}, kSessionsActive);
      reply({});
      shuttingDown = true;
      const std::string socket = endpoint.socket;
      dispatch::mainQueue()->asyncAfter(shutdownDelay, [socket] {
        ::unlink(socket.c_str());
        exitProcess(0);
      });
      return;
    }
    if (method == "setState") {
      if (const auto data = message.find("data"); data != message.end() && data->is_string()) {
        auto bytes = base64Decode(data->get_ref<const std::string&>(), maximumContinuityBytes);
        if (!bytes) return reply({}, kStateTooLarge);
        continuity = std::move(*bytes);
        continuityTime = Clock::now();
      } else {
        continuity.reset();
      }
      return reply({});
    }
    if (method == "getState") {
      if (continuity) return reply({{"data", base64Encode(*continuity)}});
      return reply({});
    }
    handleSession(method, message, client, reply);
  } catch (const std::exception& e) {
    reply({}, e.what());
  }
}

void Host::handleSession(const std::string& method, const SessionHostMessage& message, UUID client,
                         const Reply& reply) {
  const auto text = session_request::string(message, "session");
  const auto id = text ? UUID::parse(*text) : std::nullopt;
  if (!id) return reply({}, kInvalidIdentity);
  const bool attaching = method == "create" || method == "attach";
  // Refused rather than created (or attached) only to be killed unanswered by the exit.
  if ((attaching && shuttingDown) || (method == "create" && stopping))
    return reply({}, kShuttingDown);
  if (method == "create" && !create(*id, message, reply)) return;

  const auto found = sessions.find(*id);
  if (found == sessions.end()) return reply({{"missing", true}});
  const std::shared_ptr<HostedSession> session = found->second;

  if (attaching) {
    if (session->owner && *session->owner != client) return reply({}, kAttachedElsewhere);
    SessionHostMessage result;
    try {
      result = attach(*session, client);
    } catch (const std::exception& e) {
      if (method == "create") {
        sessions.erase(*id);
        session->process->close();
      }
      return reply({}, e.what());
    }
    return reply(std::move(result));
  }

  const bool owned = session->owner == client;
  if (!owned && !(method == "close" && !session->owner)) return reply({}, kNotOwner);

  if (method == "input") {
    const auto data = message.find("data");
    std::optional<std::vector<uint8_t>> bytes;
    if (data != message.end() && data->is_string()) {
      bytes = base64Decode(data->get_ref<const std::string&>(), maximumInputBytes);
    }
    if (!bytes) return reply({}, kInputLimit);
    if (!session->process->send(*bytes)) {
      return reply({}, TerminalError::inputOverflow().what());
    }
    session->revision += 1;
    return reply({});
  }
  if (method == "ackOutput") {
    acknowledgeOutput(*session, client);
    return reply({});
  }
  if (method == "resize") {
    const TerminalSize size = session_request::size(message);
    const auto cell = session_request::cellSize(message);
    const auto answer = session->engine.resize(size, cell.width, cell.height);
    if (!answer.empty()) (void)session->process->sendReply(answer);
    session->process->resize(size, session_request::pixelExtent(size.columns, cell.width),
                             session_request::pixelExtent(size.rows, cell.height));
    session->size = size;
    // The window resized its terminal before asking: the event it has not acknowledged, and
    // what is held after it, were fed here at the old size and would land there at the new one.
    // The next acknowledgement sends a snapshot instead.
    if (session->awaitingOutputAck) {
      session->pendingOutput.clear();
      session->needsOutputReset = true;
    }
    return reply({});
  }
  if (method == "checkpoint") {
    const auto record = session->engine.snapshot();
    BrivantEngine scratch(session->size);
    scratch.restoreSnapshot(record);
    return reply({{"checkpoint_bytes", record.size()}});
  }
  if (method == "detach") {
    session->owner.reset();
    return reply({});
  }
  if (method == "close") return close(session, reply);
  reply({}, kUnknownOperation);
}

bool Host::create(UUID id, const SessionHostMessage& message, const Reply& reply) {
  if (sessions.contains(id) || sessions.size() >= maximumSessions) {
    reply({}, kInvalidCreation);
    return false;
  }
  auto configuration = session_request::configuration(message);
  if (!configuration) {
    reply({}, kInvalidCreation);
    return false;
  }
  const TerminalSize size = session_request::size(message);
  auto session = std::make_shared<HostedSession>(id, size);
  session->executable = configuration->executable;
  session->directory = configuration->directory;
  const ShellConfiguration shell(
      std::move(configuration->executable), std::move(configuration->arguments),
      std::move(configuration->directory), std::move(configuration->environment));
  const std::weak_ptr<Host> weakHost = weak_from_this();
  const std::weak_ptr<HostedSession> weakSession = session;
  session->process = PTYProcess::create(
      shell, size,
      [weakHost, weakSession](std::vector<uint8_t> data) {
        const auto host = weakHost.lock();
        const auto session = weakSession.lock();
        if (host && session) host->sessionOutput(*session, std::move(data));
      },
      [weakHost, weakSession](int32_t status) {
        const auto host = weakHost.lock();
        const auto session = weakSession.lock();
        if (!host || !session) return;
        session->status = status;
        host->sendToOwner(*session, {{"event", "exit"}, {"status", status}});
      },
      [weakHost, weakSession](const TerminalError& error) {
        const auto host = weakHost.lock();
        const auto session = weakSession.lock();
        if (host && session)
          host->sendToOwner(*session, {{"event", "error"}, {"error", error.what()}});
      });
  sessions[id] = std::move(session);
  return true;
}

SessionHostMessage Host::attach(HostedSession& session, UUID client) {
  const auto snapshot = session.engine.snapshot();
  session.owner = client;
  session.revision += HostedSession::attachRevisionStep;
  // The attach reply is the unacknowledged event: output waits for the first "ackOutput".
  session.awaitingOutputAck = true;
  session.pendingOutput.clear();
  session.needsOutputReset = false;
  session.resetOwed = false;
  SessionHostMessage result = {
      {"snapshot", base64Encode(snapshot)}, {"pid", session.process->pid()},
      {"running", !session.status},         {"revision", session.revision},
      {"columns", session.size.columns},    {"rows", session.size.rows}};
  if (session.executable) result["executable"] = *session.executable;
  if (session.directory) result["directory"] = *session.directory;
  if (session.status) result["status"] = *session.status;
  return result;
}

void Host::acknowledgeOutput(HostedSession& session, UUID client) {
  if (session.needsOutputReset) {
    // A failing snapshot throws before anything changed; the next acknowledgement tries again,
    // and so does the next output. So does a failing allocation of its shared buffer.
    session.resetOwed = true;
    auto snapshot = std::make_shared<const std::vector<uint8_t>>(session.engine.snapshot());
    session.resetOwed = false;
    session.pendingOutput.clear();
    session.needsOutputReset = false;
    session.awaitingOutputAck = true;
    sendBytesEvent(client, "reset", "snapshot", std::move(snapshot));
  } else if (session.pendingOutput.empty()) {
    session.awaitingOutputAck = false;
  } else {
    // Allocated before the held bytes move, so that a failure leaves them held.
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(session.pendingOutput));
    session.pendingOutput.clear();
    sendBytesEvent(client, "output", "data", std::move(held));
  }
}

void Host::close(const std::shared_ptr<HostedSession>& session, const Reply& reply) {
  const std::weak_ptr<Host> weakHost = weak_from_this();
  const std::weak_ptr<HostedSession> weakSession = session;
  const UUID id = session->id;
  session->process->close([weakHost, weakSession, id, reply] {
    const auto host = weakHost.lock();
    if (!host) return;
    // Only this session leaves the table: one created under the same id meanwhile stays.
    const auto found = host->sessions.find(id);
    if (found != host->sessions.end() && found->second == weakSession.lock()) {
      host->sessions.erase(found);
    }
    host->lastUsed = Clock::now();
    reply({});
  });
}

void Host::sessionOutput(HostedSession& session, std::vector<uint8_t> data) {
  if (!data.empty() && !session.awaitingOutputAck && session.owner &&
      clients.contains(*session.owner)) {
    // Output that goes out at once is sent before the engine takes it: written here when the
    // connection has nothing queued, else encoded and written by its writer while the engine
    // takes it. Both only read the bytes, and nothing can look at the engine before this
    // returns. Without memory for the shared buffer the bytes take the general path, still whole.
    if (auto bytes = shareBytes(data)) {
      session.awaitingOutputAck = true;
      sendBytesEvent(*session.owner, "output", "data", bytes);
      const auto answer = session.engine.feed(*bytes);
      if (!answer.empty()) (void)session.process->sendReply(answer);
      return;
    }
  }
  const auto answer = session.engine.feed(data);
  if (!answer.empty()) (void)session.process->sendReply(answer);
  queueOutput(std::move(data), session);
}

void Host::queueOutput(std::vector<uint8_t> data, HostedSession& session) {
  if (data.empty()) return;
  if (!session.owner || !clients.contains(*session.owner)) return;
  if (!session.awaitingOutputAck) {
    auto bytes = shareBytes(data);
    if (!bytes) {
      // The engine has these bytes and the window cannot get them: as for an event that cannot
      // travel, the connection goes, and the next attach starts from a snapshot.
      if (const auto found = clients.find(*session.owner); found->second)
        found->second->disconnect();
      return;
    }
    session.awaitingOutputAck = true;
    sendBytesEvent(*session.owner, "output", "data", std::move(bytes));
    return;
  }
  if (session.needsOutputReset) {
    if (session.resetOwed) {
      try {
        acknowledgeOutput(session, *session.owner);
      } catch (const std::exception&) {
        // Still owed: the next output or acknowledgement tries again.
      }
    }
    return;
  }
  if (session.pendingOutput.size() + data.size() > pendingOutputLimit) {
    session.pendingOutput.clear();
    session.pendingOutput.shrink_to_fit();
    session.needsOutputReset = true;
    return;
  }
  if (session.pendingOutput.empty()) {
    session.pendingOutput = std::move(data);
  } else {
    session.pendingOutput.insert(session.pendingOutput.end(), data.begin(), data.end());
  }
}

std::shared_ptr<const std::vector<uint8_t>> Host::shareBytes(std::vector<uint8_t>& bytes) noexcept {
  try {
    // The allocation comes before the move, so a failure leaves `bytes` as it was.
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Host::sendEvent(UUID client, const SessionHostMessage& event) {
  const auto found = clients.find(client);
  if (found != clients.end() && found->second) (void)found->second->send(event);
}

void Host::sendBytesEvent(UUID client, std::string_view event, std::string_view key,
                          std::shared_ptr<const std::vector<uint8_t>> bytes) {
  const auto found = clients.find(client);
  if (found != clients.end() && found->second) {
    (void)found->second->sendBytesEvent(event, key, std::move(bytes));
  }
}

void Host::sendToOwner(const HostedSession& session, const SessionHostMessage& event) {
  if (session.owner) sendEvent(*session.owner, event);
}

}  // namespace vesk
