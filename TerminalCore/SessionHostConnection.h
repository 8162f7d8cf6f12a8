// One end of a session-host socket: length-framed JSON messages in both directions, read on a
// serial queue (a private one, or one the owner names) and written on another. A frame sent
// while nothing is queued is written by the sender at once, as far as the socket takes it; the
// writer finishes the rest. Refuses peers of another user and tears itself down on any protocol
// violation, read or write error, overload or stalled peer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "TerminalCore/SessionHostWire.h"
#include "platform/dispatch.h"
#include "platform/uuid.h"

namespace vesk {

struct SessionHostConnectionLimits {
  // `queued` plus a new frame must stay below this.
  size_t sendQueue = 101187585;
  // How long one frame's write job may wait for a peer that does not read.
  dispatch::Clock::duration writeDeadline = std::chrono::seconds(10);
};

class SessionHostConnection : public std::enable_shared_from_this<SessionHostConnection> {
 public:
  using OnMessage = std::function<void(SessionHostMessage)>;
  using OnClose = std::function<void()>;

  // Bytes read per read call, and read calls per readiness event.
  static constexpr size_t readChunk = 65536;
  static constexpr int readsPerEvent = 64;
  static constexpr auto writeWait = std::chrono::milliseconds(100);

  using Limits = SessionHostConnectionLimits;

  // Takes ownership of a connected descriptor. Throws SessionHostError ("Session peer has a
  // different user.") after closing it when the peer runs as another user. `onMessage` runs on
  // the reader queue for each message in arrival order; `onClose` runs there once, after the
  // connection was torn down. The reader queue is `reader`, or a private one when null. Any
  // other failure to set up (no thread for a queue) also closes the descriptor and throws.
  // `limits` other than the defaults are for tests.
  static std::shared_ptr<SessionHostConnection> make(int fd, OnMessage onMessage, OnClose onClose,
                                                     Limits limits = {},
                                                     dispatch::QueuePtr reader = nullptr);

  // Only make() can build the key: the connection must be owned by a shared_ptr from the start.
  class Key {
    friend class SessionHostConnection;
    Key() = default;
  };
  SessionHostConnection(Key, int fd, OnMessage onMessage, OnClose onClose, Limits limits,
                        dispatch::QueuePtr reader);
  ~SessionHostConnection();
  SessionHostConnection(const SessionHostConnection&) = delete;
  SessionHostConnection& operator=(const SessionHostConnection&) = delete;

  // Queues one message for writing; never blocks on the socket. False when the connection is
  // (now) closed: already torn down, or torn down here because the message cannot be framed or
  // the send queue would reach its limit.
  bool send(const SessionHostMessage& message);
  // The same for a frame already made (SessionHostWire::frame or bytesEventFrame); nullopt is a
  // message that could not be framed.
  bool sendFrame(std::optional<std::vector<uint8_t>> frame);
  // The same for the event {"event": event, key: base64 of bytes} (see
  // SessionHostWire::bytesEventFrame): the bytes are encoded on the writer, piece by piece as
  // the socket takes them, so the caller pays neither the encoding nor a copy.
  // `bytes` are only read, also while the caller goes on reading them.
  bool sendBytesEvent(std::string_view event, std::string_view key,
                      std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Tears the connection down; idempotent, callable from any thread.
  void disconnect();

  const UUID id;

 private:
  // What the writer's jobs share with the connection, so that they need not keep it alive.
  struct State {
    const int fd;
    const dispatch::QueuePtr writer;  // runs every queued write and the final close
    const dispatch::Clock::duration writeDeadline;
    std::mutex lock;
    bool closed = false;  // guarded by lock
    // Wire bytes of the frames not yet finished, guarded by lock. Zero: the writer has no frame,
    // and a sender may write on the socket itself while it holds the lock.
    size_t queued = 0;
    dispatch::SourcePtr source;
    // Touched only on the writer. A frame waiting for the peer to read waits on `writable`
    // rather than on a blocked thread, so a stalled peer holds no worker of the pool.
    dispatch::SourcePtr writable;
    // A frame made by the sender, or an event whose frame the writer produces as it goes.
    struct Frame {
      std::variant<std::vector<uint8_t>, SessionHostWire::BytesEventEncoder> bytes;
      size_t size;      // on the wire
      size_t sent = 0;  // of a made frame, by the sender before it was queued
    };
    std::deque<Frame> frames;  // the front one is being written
    size_t written = 0;        // of the front frame
    // What the front event's encoder produced and the socket has not taken yet.
    std::unique_ptr<uint8_t[]> piece;
    size_t pieceStart = 0, pieceEnd = 0;
    dispatch::Clock::time_point deadline;  // of the front frame
    bool begun = false;                    // the front frame's job has started
    bool waiting = false;                  // `writable` resumed
    bool recheck = false;                  // a look after `writeWait` is scheduled

    State(int fd, dispatch::QueuePtr writer, dispatch::Clock::duration writeDeadline)
        : fd(fd), writer(std::move(writer)), writeDeadline(writeDeadline) {}
    void tearDown();
    bool isClosed();
    // Writes queued frames until all are out, the peer is closed or the socket is full; on the
    // writer.
    void writeFrames(const std::shared_ptr<State>& self);
    // Ends the front frame's job: its bytes leave `queued`.
    void finishFrame();
    // Waits for writability, or for `writeWait` at most, before writing again.
    void waitForPeer(const std::shared_ptr<State>& self);
    // The last job on the writer: frames dropped, descriptor closed.
    void closeOnWriter();
  };

  // Counts `size` bytes into `queued` and enqueues `frame`; false (torn down) when closed or the
  // queue would reach its limit.
  bool enqueue(State::Frame frame);
  // Writes `frame` on the calling thread when nothing is queued before it, handing what the
  // socket does not take to the writer; nullopt (and `frame` still to be queued, perhaps made
  // by now) when the writer has frames, else what enqueue returns.
  std::optional<bool> writeDirectly(State::Frame& frame);
  void start();
  void readAvailable();
  void readChunks();

  const Limits limits_;
  const std::shared_ptr<State> state_;
  const dispatch::QueuePtr reader_;
  OnMessage onMessage_;
  OnClose onClose_;
  // Touched only on reader_.
  SessionHostWire::FrameReader frames_;
};

}  // namespace vesk
