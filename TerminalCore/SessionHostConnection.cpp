#include "TerminalCore/SessionHostConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

namespace vesk {

void SessionHostConnection::State::tearDown() {
  {
    std::lock_guard guard(lock);
    if (closed) return;
    closed = true;
  }
  // Wakes the peer and a writer waiting for it; the descriptor itself is closed by the source's
  // cancel handler on the writer, after the job in progress there has seen `closed`.
  ::shutdown(fd, SHUT_RDWR);
  if (source) source->cancel();
}

bool SessionHostConnection::State::isClosed() {
  std::lock_guard guard(lock);
  return closed;
}

namespace {

// Bytes of an event's frame produced at once: what the socket takes in one write.
constexpr size_t kPieceSize = 65536;
// Events up to this size on the wire are encoded by a sender that may write them itself (every
// output event is: the pending output is bounded well below it); larger ones are left to the
// writer, which encodes them as the socket takes them.
constexpr size_t kDirectEventLimit = 1 << 20;

}  // namespace

void SessionHostConnection::State::finishFrame() {
  const size_t size = frames.front().size;
  frames.pop_front();
  written = 0;
  begun = false;
  pieceStart = pieceEnd = 0;
  if (frames.empty()) piece.reset();
  std::lock_guard guard(lock);
  queued -= size;
}

void SessionHostConnection::State::writeFrames(const std::shared_ptr<State>& self) {
  while (!frames.empty()) {
    if (isClosed()) {
      while (!frames.empty()) finishFrame();
      break;
    }
    Frame& frame = frames.front();
    if (!begun) {
      begun = true;
      written = frame.sent;
      deadline = dispatch::Clock::now() + writeDeadline;
    }
    const uint8_t* from;
    size_t length;
    if (auto* made = std::get_if<std::vector<uint8_t>>(&frame.bytes)) {
      from = made->data() + written;
      length = made->size() - written;
    } else {
      if (pieceStart == pieceEnd) {
        if (!piece) {
          try {
            piece = std::make_unique_for_overwrite<uint8_t[]>(kPieceSize);
          } catch (const std::bad_alloc&) {
            // As a frame that cannot be made: the connection goes, and the loop drops the queue.
            tearDown();
            continue;
          }
        }
        pieceStart = 0;
        pieceEnd = std::get<SessionHostWire::BytesEventEncoder>(frame.bytes)
                       .produce(piece.get(), kPieceSize);
      }
      from = piece.get() + pieceStart;
      length = pieceEnd - pieceStart;
    }
    const ssize_t n = ::send(fd, from, length, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      pieceStart = std::min(pieceEnd, pieceStart + static_cast<size_t>(n));
      if (written == frame.size) finishFrame();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && dispatch::Clock::now() < deadline) {
      waitForPeer(self);
      return;
    }
    // A write error, or a peer that did not read for the whole deadline.
    tearDown();
  }
  if (waiting) {
    waiting = false;
    writable->suspend();
  }
}

void SessionHostConnection::State::waitForPeer(const std::shared_ptr<State>& self) {
  if (!waiting) {
    waiting = true;
    writable->resume();
  }
  if (recheck) return;
  // Also look again after a while without writability, to see the deadline pass.
  recheck = true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - dispatch::Clock::now());
  const auto pause = std::clamp<dispatch::Clock::duration>(left, std::chrono::milliseconds(1),
                                                           SessionHostConnection::writeWait);
  std::weak_ptr<State> weak = self;
  writer->asyncAfter(pause, [weak] {
    if (auto state = weak.lock()) {
      state->recheck = false;
      state->writeFrames(state);
    }
  });
}

void SessionHostConnection::State::closeOnWriter() {
  while (!frames.empty()) finishFrame();
  piece.reset();
  waiting = false;
  if (writable) {
    writable->cancel();
    writable.reset();
  }
  ::close(fd);
}

std::shared_ptr<SessionHostConnection> SessionHostConnection::make(int fd, OnMessage onMessage,
                                                                   OnClose onClose, Limits limits,
                                                                   dispatch::QueuePtr reader) {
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
    auto connection = std::make_shared<SessionHostConnection>(
        Key(), fd, std::move(onMessage), std::move(onClose), limits, std::move(reader));
    connection->start();
    return connection;
  } catch (...) {
    // No queue, source or memory could be had: the descriptor is still ours to close.
    ::close(fd);
    throw;
  }
}

SessionHostConnection::SessionHostConnection(Key, int fd, OnMessage onMessage, OnClose onClose,
                                             Limits limits, dispatch::QueuePtr reader)
    : id(UUID::make()),
      limits_(limits),
      state_(std::make_shared<State>(fd, dispatch::makeSerialQueue("vesk.sessions.write"),
                                     limits.writeDeadline)),
      reader_(reader ? std::move(reader) : dispatch::makeSerialQueue("vesk.sessions.read")),
      onMessage_(std::move(onMessage)),
      onClose_(std::move(onClose)) {}

SessionHostConnection::~SessionHostConnection() { disconnect(); }

void SessionHostConnection::start() {
  auto writable = dispatch::makeWriteSource(state_->fd, state_->writer);
  std::weak_ptr<State> weakState = state_;
  writable->setEventHandler([weakState] {
    if (auto state = weakState.lock()) state->writeFrames(state);
  });
  auto source = dispatch::makeReadSource(state_->fd, reader_);
  std::weak_ptr<SessionHostConnection> weak = weak_from_this();
  source->setEventHandler([weak] {
    if (auto self = weak.lock()) self->readAvailable();
  });
  source->setCancelHandler([state = state_, onClose = onClose_] {
    state->writer->async([state] { state->closeOnWriter(); });
    if (onClose) onClose();
  });
  // Nothing was started yet when a source cannot be made; from here on nothing throws.
  state_->writable = std::move(writable);
  state_->source = source;
  source->resume();
}

void SessionHostConnection::disconnect() { state_->tearDown(); }

void SessionHostConnection::readAvailable() {
  try {
    readChunks();
  } catch (const std::bad_alloc&) {
    // No memory for this peer's frame or message: this connection goes, the process stays.
    state_->tearDown();
  }
}

void SessionHostConnection::readChunks() {
  // One scratch buffer per thread: the bytes go on into the frame reader within this call, so
  // a connection needs none of its own.
  thread_local std::unique_ptr<std::array<uint8_t, readChunk>> scratch;
  // Not zeroed: only the pages a read fills become resident.
  if (!scratch) scratch = std::make_unique_for_overwrite<std::array<uint8_t, readChunk>>();
  State& state = *state_;
  for (int i = 0; i < readsPerEvent; ++i) {
    {
      std::lock_guard guard(state.lock);
      if (state.closed) return;
    }
    const ssize_t n = ::read(state.fd, scratch->data(), scratch->size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      state.tearDown();
      return;
    }
    if (n == 0 || !frames_.append({scratch->data(), static_cast<size_t>(n)})) {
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
    // A read that did not fill the buffer took all there was: the source fires again when more
    // comes, so no further read is needed to see EAGAIN.
    if (static_cast<size_t>(n) < scratch->size()) return;
  }
}

bool SessionHostConnection::send(const SessionHostMessage& message) {
  std::optional<std::vector<uint8_t>> frame;
  try {
    frame = SessionHostWire::frame(message);
  } catch (const std::bad_alloc&) {
    // No memory to frame it: as with a message that cannot travel, the connection goes.
  }
  return sendFrame(std::move(frame));
}

bool SessionHostConnection::sendFrame(std::optional<std::vector<uint8_t>> frame) {
  if (!frame) {
    disconnect();
    return false;
  }
  const size_t size = frame->size();
  return enqueue({std::move(*frame), size});
}

bool SessionHostConnection::sendBytesEvent(std::string_view event, std::string_view key,
                                           std::shared_ptr<const std::vector<uint8_t>> bytes) {
  std::optional<SessionHostWire::BytesEventEncoder> encoder;
  try {
    encoder = SessionHostWire::BytesEventEncoder::make(event, key, std::move(bytes));
  } catch (const std::bad_alloc&) {
    // As a message that cannot travel: the connection goes.
  }
  if (!encoder) {
    disconnect();
    return false;
  }
  const size_t size = encoder->size();
  return enqueue({std::move(*encoder), size});
}

std::optional<bool> SessionHostConnection::writeDirectly(State::Frame& frame) {
  State& state = *state_;
  {
    std::lock_guard guard(state.lock);
    if (state.closed || state.queued != 0 || frame.size >= limits_.sendQueue) return std::nullopt;
  }
  // An event is encoded before the lock is taken, into a buffer of the sending thread's: the
  // lock is held only while the socket is written.
  thread_local std::unique_ptr<uint8_t[]> encoded;
  const uint8_t* bytes;
  auto* made = std::get_if<std::vector<uint8_t>>(&frame.bytes);
  if (made) {
    bytes = made->data();
  } else {
    if (frame.size > kDirectEventLimit) return std::nullopt;
    if (!encoded) {
      try {
        // Not zeroed: only the pages the events fill become resident.
        encoded = std::make_unique_for_overwrite<uint8_t[]>(kDirectEventLimit);
      } catch (const std::bad_alloc&) {
        return std::nullopt;  // the writer encodes it piece by piece
      }
    }
    auto& encoder = std::get<SessionHostWire::BytesEventEncoder>(frame.bytes);
    for (size_t at = 0; at < frame.size;)
      at += encoder.produce(encoded.get() + at, frame.size - at);
    bytes = encoded.get();
  }
  // The encoder is spent: from here on the frame is made of the encoded bytes, if it must wait.
  const auto makeFromEncoded = [&]() -> bool {
    if (made) return true;
    try {
      frame.bytes = std::vector<uint8_t>(bytes, bytes + frame.size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  std::unique_lock guard(state.lock);
  if (state.closed) {
    guard.unlock();
    disconnect();
    return false;
  }
  if (state.queued != 0) {
    // Another thread queued a frame meanwhile: this one goes behind it.
    guard.unlock();
    if (makeFromEncoded()) return std::nullopt;
    disconnect();
    return false;
  }
  size_t sent = 0;
  bool full = false;
  while (sent < frame.size && !full) {
    const ssize_t n = ::send(state.fd, bytes + sent, frame.size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      full = true;
    } else if (n == 0 || errno != EINTR) {
      // A write error: as on the writer, the connection goes.
      guard.unlock();
      state_->tearDown();
      return false;
    }
  }
  if (sent == frame.size) return true;
  // The socket is full: the writer finishes the frame. It is queued before the lock goes, so
  // that nothing another thread sends can come between its bytes.
  frame.sent = sent;
  if (!makeFromEncoded()) {
    guard.unlock();
    disconnect();
    return false;
  }
  const size_t size = frame.size;
  state.queued += size;
  try {
    state.writer->async([state = state_, frame = std::move(frame)]() mutable {
      state->frames.push_back(std::move(frame));
      if (state->frames.size() == 1) state->writeFrames(state);
    });
  } catch (const std::bad_alloc&) {
    state.queued -= size;
    guard.unlock();
    disconnect();
    return false;
  }
  return true;
}

bool SessionHostConnection::enqueue(State::Frame frame) {
  if (const auto direct = writeDirectly(frame)) return *direct;
  const size_t size = frame.size;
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
  try {
    state_->writer->async([state = state_, frame = std::move(frame)]() mutable {
      state->frames.push_back(std::move(frame));
      // A frame behind others is written when they are out.
      if (state->frames.size() == 1) state->writeFrames(state);
    });
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard guard(state_->lock);
      state_->queued -= size;
    }
    disconnect();
    return false;
  }
  return true;
}

}  // namespace vesk
