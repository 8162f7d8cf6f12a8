// The window-process side of one session-host connection: requests stamped with the endpoint's
// token and the protocol version, replies matched to their blocked callers by request id, every
// other incoming message handed to a listener.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TerminalCore/SessionHostConnection.h"
#include "TerminalCore/SessionHostWire.h"

namespace vesk {

class SessionHostRPC : public std::enable_shared_from_this<SessionHostRPC> {
 public:
  using OnEvent = std::function<void(SessionHostMessage)>;
  using OnDisconnect = std::function<void()>;
  using Timeout = std::chrono::duration<double>;

  // Connects to the endpoint's host and starts reading. `onEvent` receives each incoming message
  // that is not the reply to a pending call; `onDisconnect` runs once when the connection is torn
  // down. Both run on the connection's reader queue, in message order. Throws SessionHostError
  // ("The private session host is unavailable.", "Session peer has a different user.") or
  // std::system_error (the connect's errno).
  static std::shared_ptr<SessionHostRPC> create(const SessionHostEndpoint& endpoint,
                                                OnEvent onEvent, OnDisconnect onDisconnect = {});

  // Only create() can build the key: the object must be owned by a shared_ptr from the start.
  class Key {
    friend class SessionHostRPC;
    Key() = default;
  };
  SessionHostRPC(Key, SessionHostEndpoint endpoint);
  ~SessionHostRPC();
  SessionHostRPC(const SessionHostRPC&) = delete;
  SessionHostRPC& operator=(const SessionHostRPC&) = delete;

  // Sends `request` with a fresh request id and blocks until its reply, the loss of the
  // connection or `timeout`. Returns the whole reply when its `ok` is true; otherwise throws
  // SessionHostError. A call that cannot be sent or times out abandons the whole connection.
  // Never call it on the reader queue (from onEvent or onDisconnect): the reply could not arrive.
  SessionHostMessage call(SessionHostMessage request, Timeout timeout);
  // Sends `request` without a request id and does not wait; true when it was queued. The host
  // answers only a refusal, which reaches onEvent.
  bool post(SessionHostMessage request);
  // Tears the connection down; idempotent. A disconnected object never reconnects.
  void disconnect();

  const SessionHostEndpoint& endpoint() const { return endpoint_; }

 private:
  struct Ticket;

  void receive(SessionHostMessage message);
  void disconnected();
  void stamp(SessionHostMessage& request) const;

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Ticket>> pending_;  // guarded by lock_
  std::shared_ptr<SessionHostConnection> connection_;       // set by create(), then constant
  const SessionHostEndpoint endpoint_;
  OnEvent onEvent_;
  OnDisconnect onDisconnect_;
};

}  // namespace vesk
