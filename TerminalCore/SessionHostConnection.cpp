#include "TerminalCore/SessionHostConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

void SessionHostConnection::State::tearDown() {
  {
    std::lock_guard guard(lock);
    if (closed) return;
    closed = true;
  }
  // Wakes the peer and any blocked poll; the descriptor itself is closed by the source's cancel
  // handler on the writer, after the job in progress there has seen `closed`.
  ::shutdown(fd, SHUT_RDWR);
  if (source) source->cancel();
}

std::shared_ptr<SessionHostConnection> SessionHostConnection::make(int fd, OnMessage onMessage,
                                                                   OnClose onClose, Limits limits) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
      peer.uid != ::getuid()) {
    ::close(fd);
    throw SessionHostError::failed("Session peer has a different user.");
  }
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  try {
    auto connection = std::make_shared<SessionHostConnection>(Key(), fd, std::move(onMessage),
                                                              std::move(onClose), limits);
    connection->start();
    return connection;
  } catch (...) {
    // No queue thread or source could be made: the descriptor is still ours to close.
    ::close(fd);
    throw;
  }
}

SessionHostConnection::SessionHostConnection(Key, int fd, OnMessage onMessage, OnClose onClose,
                                             Limits limits)
    : id(UUID::make()),
      limits_(limits),
      state_(std::make_shared<State>(fd)),
      reader_(dispatch::makeSerialQueue("vesk.sessions.read")),
      writer_(dispatch::makeSerialQueue("vesk.sessions.write")),
      onMessage_(std::move(onMessage)),
      onClose_(std::move(onClose)),
      scratch_(std::make_unique<std::array<uint8_t, readChunk>>()) {}

SessionHostConnection::~SessionHostConnection() { disconnect(); }

void SessionHostConnection::start() {
  auto source = dispatch::makeReadSource(state_->fd, reader_);
  std::weak_ptr<SessionHostConnection> weak = weak_from_this();
  source->setEventHandler([weak] {
    if (auto self = weak.lock()) self->readAvailable();
  });
  source->setCancelHandler([writer = writer_, fd = state_->fd, onClose = onClose_] {
    writer->async([fd] { ::close(fd); });
    if (onClose) onClose();
  });
  state_->source = source;
  source->resume();
}

void SessionHostConnection::disconnect() { state_->tearDown(); }

void SessionHostConnection::readAvailable() {
  State& state = *state_;
  for (int i = 0; i < readsPerEvent; ++i) {
    {
      std::lock_guard guard(state.lock);
      if (state.closed) return;
    }
    const ssize_t n = ::read(state.fd, scratch_->data(), scratch_->size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      state.tearDown();
      return;
    }
    if (n == 0 || !frames_.append({scratch_->data(), static_cast<size_t>(n)})) {
      state.tearDown();
      return;
    }
    for (;;) {
      SessionHostMessage message;
      const auto next = frames_.next(message);
      if (next == SessionHostWire::FrameReader::Next::needMore) break;
      if (next == SessionHostWire::FrameReader::Next::violation) {
        state.tearDown();
        return;
      }
      if (onMessage_) onMessage_(std::move(message));
    }
  }
}

bool SessionHostConnection::send(const SessionHostMessage& message) {
  auto frame = SessionHostWire::frame(message);
  if (!frame) {
    disconnect();
    return false;
  }
  const size_t size = frame->size();
  {
    std::unique_lock guard(state_->lock);
    if (state_->closed || state_->queued + size >= limits_.sendQueue) {
      guard.unlock();
      // A peer this far behind is dropped.
      disconnect();
      return false;
    }
    state_->queued += size;
  }
  writer_->async([state = state_, frame = std::move(*frame), deadline = limits_.writeDeadline] {
    writeFrame(*state, frame, deadline);
    std::lock_guard guard(state->lock);
    state->queued -= frame.size();
  });
  return true;
}

void SessionHostConnection::writeFrame(State& state, const std::vector<uint8_t>& frame,
                                       dispatch::Clock::duration limit) {
  const auto deadline = dispatch::Clock::now() + limit;
  size_t written = 0;
  while (written < frame.size()) {
    {
      std::lock_guard guard(state.lock);
      if (state.closed) return;
    }
    const ssize_t n =
        ::send(state.fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (dispatch::Clock::now() >= deadline) break;
      pollfd ready{state.fd, POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(writeWait.count()));
      continue;
    }
    break;
  }
  if (written < frame.size()) state.tearDown();
}

}  // namespace vesk
