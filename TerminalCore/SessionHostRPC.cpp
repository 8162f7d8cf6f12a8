/*
 * Turns a stream of incoming messages into blocking calls. A call files a ticket under a fresh id
 * in pending_, sends its request and sleeps on the ticket's semaphore. The connection's callbacks
 * wake it: receive() stores a result before signalling, disconnected() signals without one, and
 * that difference tells the caller what happened. lock_ guards the map and the results, but is
 * released before signalling or running a listener.
 */
#include "TerminalCore/SessionHostRPC.h"

#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/uuid.h"

namespace vesk {

// Shared by the map, the waiting caller and whichever callback wakes it. The semaphore starts at
// zero and keeps a signal that comes before the wait.
struct SessionHostRPC::Ticket {
  dispatch::Semaphore semaphore{0};
  std::optional<SessionHostMessage> result;  // guarded by the RPC's lock_
};

std::shared_ptr<SessionHostRPC> SessionHostRPC::create(const SessionHostEndpoint& endpoint,
                                                       OnEvent onEvent, OnDisconnect onDisconnect) {
  auto rpc = std::make_shared<SessionHostRPC>(Key(), endpoint);
  // The listeners are set before the connection exists, because its callbacks may need them as
  // soon as reading starts.
  rpc->onEvent_ = std::move(onEvent);
  rpc->onDisconnect_ = std::move(onDisconnect);
  const int fd = SessionHostWire::connect(endpoint);
  // Holding the object weakly lets its last owner destroy it, and the destructor then disconnects;
  // a callback that comes later finds nothing to lock.
  std::weak_ptr<SessionHostRPC> weak = rpc;
  rpc->connection_ = SessionHostConnection::make(
      fd,
      [weak](SessionHostMessage message) {
        if (auto self = weak.lock()) self->receive(std::move(message));
      },
      [weak] {
        if (auto self = weak.lock()) self->disconnected();
      });
  return rpc;
}

SessionHostRPC::SessionHostRPC(Key, SessionHostEndpoint endpoint)
    : endpoint_(std::move(endpoint)) {}

SessionHostRPC::~SessionHostRPC() { disconnect(); }

void SessionHostRPC::receive(SessionHostMessage message) {
  const auto reply = message.find("reply");
  if (reply != message.end() && reply->is_string()) {
    std::shared_ptr<Ticket> ticket;
    {
      std::lock_guard guard(lock_);
      const auto it = pending_.find(reply->get_ref<const std::string&>());
      if (it != pending_.end()) {
        ticket = it->second;
        ticket->result = std::move(message);
      }
    }
    // A late reply to a call that already gave up is dropped.
    if (ticket) ticket->semaphore.signal();
    return;
  }
  if (onEvent_) onEvent_(std::move(message));
}

void SessionHostRPC::disconnected() {
  std::vector<std::shared_ptr<Ticket>> waiting;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, ticket] : pending_) waiting.push_back(ticket);
  }
  // Their results stay absent; the callers remove their own tickets.
  for (const auto& ticket : waiting) ticket->semaphore.signal();
  if (onDisconnect_) onDisconnect_();
}

void SessionHostRPC::stamp(SessionHostMessage& request) const {
  // Assignment replaces whatever token or version the caller put in the request.
  request["token"] = endpoint_.token;
  request["version"] = SessionHostWire::version;
}

SessionHostMessage SessionHostRPC::call(SessionHostMessage request, Timeout timeout) {
  const std::string id = UUID::make().string();
  auto ticket = std::make_shared<Ticket>();
  {
    std::lock_guard guard(lock_);
    // Filed before sending: a reply can arrive before send() returns, and without a ticket it
    // would be dropped.
    pending_[id] = ticket;
  }
  // Builds the exception for the caller to throw, removing the ticket first so that a failed call
  // leaves no entry behind.
  const auto fail = [&](std::string text) {
    {
      std::lock_guard guard(lock_);
      pending_.erase(id);
    }
    return SessionHostError::failed(std::move(text));
  };

  if (!request.is_object()) request = SessionHostMessage::object();
  request["request"] = id;
  stamp(request);
  // Rounding up to a clock tick keeps the wait from being shorter than asked. The deadline is
  // fixed before sending, so time spent in send() counts against it.
  const auto deadline =
      dispatch::Clock::now() + std::chrono::ceil<dispatch::Clock::duration>(timeout);
  // A missing connection or a refused send skips the wait and fails at once. A wake-up from
  // disconnected() also counts as answered here; the absent result below sorts it out.
  const bool answered =
      connection_ && connection_->send(request) && ticket->semaphore.waitUntil(deadline);
  if (!answered) {
    // The whole connection is abandoned: other waiting calls wake without a result.
    disconnect();
    throw fail("Session host did not acknowledge the request. Work was not restarted.");
  }

  std::optional<SessionHostMessage> result;
  {
    std::lock_guard guard(lock_);
    result = std::move(ticket->result);
  }
  if (!result) throw fail("Session host disconnected. Existing work was not restarted.");
  const auto ok = result->find("ok");
  if (ok != result->end() && ok->is_boolean() && ok->get<bool>()) {
    std::lock_guard guard(lock_);
    pending_.erase(id);
    return std::move(*result);
  }
  const auto error = result->find("error");
  throw fail(error != result->end() && error->is_string() ? error->get<std::string>()
                                                          : "Session request failed.");
}

bool SessionHostRPC::post(SessionHostMessage request) {
  if (!request.is_object()) request = SessionHostMessage::object();
  // With no id to echo, a refusal comes back without a reply key, so receive() hands it to
  // onEvent_.
  request.erase("request");
  stamp(request);
  return connection_ && connection_->send(request);
}

void SessionHostRPC::disconnect() {
  if (connection_) connection_->disconnect();
}

}  // namespace vesk
