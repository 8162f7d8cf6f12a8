// One shell on a pseudo-terminal: its output read on a serial queue and delivered to the main
// queue one piece at a time, input written without blocking against a 4 MiB budget, resizes,
// and a close that escalates from SIGHUP to SIGTERM to SIGKILL. The object keeps itself alive
// from the spawn until the child was reaped, its output delivered and the PTY closed; then
// onExit runs once on the main queue, followed by the completions of close().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "TerminalCore/PendingInputBudget.h"
#include "TerminalCore/ShellConfiguration.h"
#include "TerminalCore/TerminalError.h"
#include "TerminalCore/TerminalSize.h"
#include "platform/dispatch.h"

namespace vesk {

// One non-blocking wait for the child: what waitpid returned, the wait status, and the errno
// when the result is negative.
struct ChildExitObservation {
  int32_t result;
  int32_t status;
  int32_t error;
};

class PTYProcess : public std::enable_shared_from_this<PTYProcess> {
 public:
  static constexpr int64_t maximumPendingInputBytes = 4'194'304;

  using OutputHandler = std::function<void(std::vector<uint8_t>)>;
  using ExitHandler = std::function<void(int32_t status)>;
  using ErrorHandler = std::function<void(const TerminalError&)>;
  using WaitForChild = std::function<ChildExitObservation(int32_t pid)>;

  // waitpid(pid, &status, WNOHANG), repeated while it fails with EINTR.
  static ChildExitObservation waitNonBlocking(int32_t pid);

  // Lets the process hold `descriptors` open ones (as far as the hard limit allows), while shells
  // spawned afterwards keep the limit the process started with. Before any thread starts; false
  // when the limit could not be raised.
  static bool raiseDescriptorLimit(uint64_t descriptors);

  // Spawns the shell; throws TerminalError::system("Launch shell", errno), also when no thread,
  // descriptor or memory is left for it. The callbacks run on the main queue.
  static std::shared_ptr<PTYProcess> create(const ShellConfiguration& configuration,
                                            TerminalSize size, OutputHandler onOutput,
                                            ExitHandler onExit, ErrorHandler onError,
                                            WaitForChild waitForChild = waitNonBlocking);

  int32_t pid() const { return pid_; }

  // Queues user input; false (with the reason reported to onError) when over the budget or
  // closing. Any thread.
  bool send(std::span<const uint8_t> data);
  // Queues the terminal's own answer bytes; false when over the budget (reported) or closing
  // (not reported). Any thread.
  bool sendReply(std::span<const uint8_t> data);
  // Sets the window size unless closing or exited. Any thread.
  void resize(TerminalSize size, uint16_t pixelWidth, uint16_t pixelHeight);
  // Stops the child; `completion` runs on the main queue after onExit. Any thread.
  void close(std::function<void()> completion = {});

  PTYProcess(const PTYProcess&) = delete;
  PTYProcess& operator=(const PTYProcess&) = delete;
  ~PTYProcess();

  struct PendingWrite {
    std::vector<uint8_t> data;
    size_t offset = 0;  // bytes already written
    bool isReply = false;
  };

 private:
  struct Private {};

 public:
  PTYProcess(Private, OutputHandler onOutput, ExitHandler onExit, ErrorHandler onError,
             WaitForChild waitForChild);

 private:
  void start();
  bool enqueue(std::span<const uint8_t> data, bool isReply);
  void readAvailable();
  void readChunks();
  void deliverOutputIfReady();
  void collectFinishedDelivery();
  void deliveryFinished();
  // Has the main queue post deliveryFinished when the delivery in flight returns, if output is
  // held behind it, reading stopped at the cap, or the output ended.
  void awaitDeliveryIfNeeded();
  void flushInput();
  void discardPendingInput();
  void childExited();
  void finishIfReady();
  void finalize();
  void beginClose(std::function<void()> completion);
  void closeOnQueue(std::function<void()> completion);
  void report(TerminalError error);
  void signalSession(int signal);
  void setReadSuspended(bool suspended);
  void setWriteSuspended(bool suspended);

  int32_t pid_ = -1;
  dispatch::QueuePtr queue_;
  // Everything below is touched only on `queue_`, except the budget (locked) and the
  // callbacks (set once).
  int master_ = -1;
  dispatch::SourcePtr readSource_, writeSource_, processSource_;
  bool readSuspended_ = false;
  bool writeSuspended_ = true;
  std::vector<PendingWrite> pendingInput_;
  size_t pendingIndex_ = 0;
  PendingInputBudget inputBudget_{maximumPendingInputBytes};
  bool closing_ = false;
  bool exited_ = false;
  bool deliveryInFlight_ = false;
  size_t inFlightOutputBytes_ = 0;
  uint64_t deliveries_ = 0;  // deliveries handed to the main queue so far
  // The number of the last delivery whose onOutput has returned, set on the main queue: a read
  // loop that holds the queue sees the delivery finished without waiting for its completion.
  std::atomic<uint64_t> finishedDeliveries_{0};
  // Set by the reader when it waits for the delivery in flight: the main queue then posts the
  // completion. Both sides store, then look at the other's flag (sequentially consistent), so
  // that at least one of them sees the delivery finished and the request made.
  std::atomic<bool> completionWanted_{false};
  std::vector<uint8_t> pendingOutput_;
  bool eof_ = false;
  bool reaped_ = false;
  bool reapRetryScheduled_ = false;
  bool finalized_ = false;
  int32_t exitStatus_ = 0;
  std::shared_ptr<PTYProcess> lifetime_;
  std::vector<std::function<void()>> closeCompletions_;
  OutputHandler onOutput_;
  ExitHandler onExit_;
  ErrorHandler onError_;
  WaitForChild waitForChild_;
};

}  // namespace vesk
