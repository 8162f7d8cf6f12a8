// The window-process proxy of a shell that lives in the session host: creates a host session or
// attaches to one, forwards input and size changes, delivers the shell's output, terminal resets,
// exit status and errors on the main queue, acknowledges each output or reset after its callback
// so that the host releases the next, and finally detaches (the shell keeps running) or closes.
//
// Calling order: create(), restore checkpoint() into the pane's engine, discardCheckpoint(),
// activate(); then send() and resize(); finally detach() or close(). Releasing the object without
// either drops the connection and leaves the shell running in the host without an owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TerminalCore/SessionHostWire.h"
#include "TerminalCore/ShellConfiguration.h"
#include "TerminalCore/TerminalSize.h"
#include "platform/uuid.h"

namespace vesk {

class SessionHostRPC;
class HostedEventGate;  // defined in HostedPTYProcess.cpp

class HostedPTYProcess : public std::enable_shared_from_this<HostedPTYProcess> {
 public:
  // Output bytes, or a fresh checkpoint record that replaces the terminal's state.
  using OutputHandler = std::function<void(std::vector<uint8_t>)>;
  using ResetHandler = std::function<void(std::vector<uint8_t>)>;
  using ExitHandler = std::function<void(int32_t status)>;
  using ErrorHandler = std::function<void(const SessionHostError&)>;

  // The longest wait for one reply of the host.
  static constexpr std::chrono::seconds requestTimeout{10};

  // With a configuration: creates session `id` on the host running that shell; without: attaches
  // to the existing session `id`. Blocks the calling thread until the host replies or 10 s pass.
  // Throws SessionHostError: the connection's errors, the call's errors, missingSession, or
  // "The session host returned invalid state."; std::system_error when the socket cannot be
  // connected. The four handlers run on the main queue.
  static std::shared_ptr<HostedPTYProcess> create(
      const SessionHostEndpoint& endpoint, const UUID& id, TerminalSize size,
      const std::optional<ShellConfiguration>& configuration, OutputHandler onOutput,
      ResetHandler onReset, ExitHandler onExit, ErrorHandler onError);

  // Only create() can build the key: the object must be owned by a shared_ptr from the start.
  class Key {
    friend class HostedPTYProcess;
    Key() = default;
  };
  HostedPTYProcess(Key, SessionHostEndpoint endpoint, const UUID& id, ErrorHandler onError);
  ~HostedPTYProcess();
  HostedPTYProcess(const HostedPTYProcess&) = delete;
  HostedPTYProcess& operator=(const HostedPTYProcess&) = delete;

  // Forwards typed input. False when closing or detached, or when it could not be queued.
  bool send(std::span<const uint8_t> data);
  // Tells the host the new grid and cell size; size() keeps the attach-time value.
  void resize(TerminalSize size, uint32_t cellWidth, uint32_t cellHeight);
  // Asks the host to make and verify a checkpoint of the session; blocks up to 10 s; throws
  // SessionHostError.
  void prepareRestart();
  // Releases the attachment, leaving the shell running in the host; blocks up to 10 s. On
  // failure throws SessionHostError and stays attached.
  void detach();
  // Ends the session in the host without blocking the caller. `completion` runs on the main
  // queue once the attempt is over; a second close only adds its completion to the first's.
  void close(std::function<void()> completion);
  // Empties checkpoint() once the caller has restored it.
  void discardCheckpoint();
  // Starts output delivery and flow control: sends the first acknowledgement.
  void activate();

  // The session as the host reported it at attach time.
  int32_t pid() const { return pid_; }
  const std::vector<uint8_t>& checkpoint() const { return checkpoint_; }
  uint64_t revision() const { return revision_; }
  bool running() const { return running_; }
  const std::optional<std::string>& executable() const { return executable_; }
  const std::optional<std::string>& directory() const { return directory_; }
  std::optional<int32_t> exitStatus() const { return exitStatus_; }
  TerminalSize size() const { return size_; }
  const UUID& id() const { return id_; }

 private:
  void attach(TerminalSize size, const std::optional<ShellConfiguration>& configuration);
  void finishClose();
  SessionHostMessage request(const char* method) const;

  int32_t pid_ = 0;
  std::vector<uint8_t> checkpoint_;
  uint64_t revision_ = 0;
  bool running_ = false;
  std::optional<std::string> executable_;
  std::optional<std::string> directory_;
  std::optional<int32_t> exitStatus_;
  TerminalSize size_{1, 1};
  const SessionHostEndpoint endpoint_;
  const UUID id_;
  std::shared_ptr<SessionHostRPC> rpc_;  // set by create(), never replaced
  std::mutex lock_;
  bool intentionalDisconnect_ = false;              // guarded by lock_
  bool closing_ = false;                            // guarded by lock_
  bool closeFinished_ = false;                      // guarded by lock_
  std::vector<std::function<void()>> completions_;  // guarded by lock_
  ErrorHandler onError_;
  std::shared_ptr<HostedEventGate> eventGate_;
};

}  // namespace vesk
