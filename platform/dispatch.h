// Serial queues, event sources, groups and semaphores: the host side's stand-in for libdispatch.
//
// Each queue is one thread running an epoll loop; the main queue is the thread that calls
// dispatchMain(). Work posted with async() runs in order, one item at a time. Sources are epoll
// registrations on their target queue's loop; they are created suspended, run their event
// handler on that queue while resumed, and run their cancel handler there exactly once after
// cancel(). A suspended source is removed from epoll, so a hung-up descriptor does not spin.
//
// Signals: a signal source reads a signalfd, so its signal must be blocked in every thread.
// Queue threads start with every signal blocked; call blockSignals() at the start of main(),
// before any thread exists, for the signals that sources will watch. Creating a signal source
// also blocks the signal in the calling thread and turns an ignored disposition back to the
// default (an ignored signal is discarded before a signalfd can see it; blocked, the default
// action does not run either).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

namespace vesk::dispatch {

using Clock = std::chrono::steady_clock;
using Work = std::move_only_function<void()>;
using Handler = std::function<void()>;

namespace detail {
class Loop;
}

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

// A serial queue. Handles are shared; the queue's thread ends once no handle, pending work,
// delayed work or armed source refers to it any more.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  // True on the thread that currently runs this queue's work.
  bool isCurrent() const;

  // Runs `work` on the queue after everything posted before it.
  void async(Work work);
  // Runs `work` on the queue once `delay` has passed.
  void asyncAfter(Clock::duration delay, Work work);
  // Runs `work` on the queue and waits for it; runs it at once when called on the queue itself.
  void sync(Work work);

  detail::Loop& loop() const { return *loop_; }

 private:
  friend QueuePtr makeSerialQueue(std::string label);
  friend QueuePtr mainQueue();
  Queue(std::string label, std::shared_ptr<detail::Loop> loop);

  std::string label_;
  std::shared_ptr<detail::Loop> loop_;
};

// The main queue, run on the thread that calls dispatchMain() (or runMainQueueUntil()).
QueuePtr mainQueue();
// A new serial queue with its own thread.
QueuePtr makeSerialQueue(std::string label);
// Runs `work` on a fresh thread of its own (the stand-in for a global concurrent queue).
void asyncGlobal(Work work);

// Runs the main queue on the calling thread for ever.
[[noreturn]] void dispatchMain();
// Runs the main queue on the calling thread until `done()` is true (checked first, after each
// pass and at least every 10 ms) or `timeout` has passed; returns whether `done()` became true.
// For tests and tools.
bool runMainQueueUntil(const std::function<bool()>& done, Clock::duration timeout);

// Blocks the signals in the calling thread; call at the start of main() for the signals that
// signal sources will watch, so that every thread started afterwards inherits the mask.
void blockSignals(std::initializer_list<int> signals);

// An event source on one queue. All functions may be called from any thread.
class Source : public std::enable_shared_from_this<Source> {
 public:
  enum class Kind { read, write, signal, process, timer };

  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Kind kind() const { return kind_; }

  // Runs on the target queue at each event while the source is resumed: read or write
  // readiness of the descriptor (also at hang-up and error), signals delivered, the process's
  // exit (once), or a timer expiry.
  void setEventHandler(Handler handler);
  // Runs once on the target queue after cancel(), after the last event handler; the place to
  // close a read or write source's descriptor (the source itself never closes it).
  void setCancelHandler(Work handler);

  // Sources start suspended; each resume() undoes one suspend().
  void resume();
  void suspend();
  // Stops event delivery for good and schedules the cancel handler; idempotent.
  void cancel();
  bool isCancelled() const;

  // Timer sources: first fire after `start`, then every `interval` (zero: once).
  void setTimer(Clock::duration start, Clock::duration interval);

  int descriptor() const { return fd_; }

 private:
  friend class detail::Loop;
  friend std::shared_ptr<Source> makeSource(Kind, int, bool, QueuePtr);
  Source(Kind kind, int fd, bool ownsFd, QueuePtr queue);

  uint32_t interest() const;

  const Kind kind_;
  const int fd_;
  const bool ownsFd_;  // signalfd, pidfd and timerfd belong to the source
  const QueuePtr queue_;
  // Guarded by the loop's mutex:
  int suspendCount_ = 1;
  bool cancelled_ = false;
  bool fired_ = false;  // a process source fires once
  std::shared_ptr<Handler> handler_;
  Work cancelHandler_;
};
using SourcePtr = std::shared_ptr<Source>;

// Readiness sources on a descriptor the caller keeps owning.
SourcePtr makeReadSource(int fd, QueuePtr queue);
SourcePtr makeWriteSource(int fd, QueuePtr queue);
// A source for one signal; throws std::system_error when the signalfd cannot be made.
SourcePtr makeSignalSource(int signo, QueuePtr queue);
// A source for the exit of a child or other process; throws std::system_error (ESRCH when
// the process no longer exists, even as a zombie).
SourcePtr makeProcessSource(pid_t pid, QueuePtr queue);
// A timer source; arm it with setTimer(). Throws std::system_error when no timerfd can be made.
SourcePtr makeTimerSource(QueuePtr queue);

// Counts outstanding work; notify() work runs once the count is back to zero.
class Group {
 public:
  void enter();
  void leave();
  // Schedules `work` on `queue` when the group is (or next becomes) empty.
  void notify(QueuePtr queue, Work work);
  // Waits until the group is empty; false when `timeout` passed first.
  bool wait(Clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long count_ = 0;
  std::vector<std::pair<QueuePtr, Work>> notifications_;
};

// A counting semaphore with timed waits.
class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t initial = 0) : semaphore_(initial) {}
  void signal() { semaphore_.release(); }
  void wait() { semaphore_.acquire(); }
  // False when the semaphore was not signalled within `timeout`.
  bool wait(Clock::duration timeout) { return semaphore_.try_acquire_for(timeout); }
  bool waitUntil(Clock::time_point deadline) { return semaphore_.try_acquire_until(deadline); }

 private:
  std::counting_semaphore<> semaphore_;
};

}  // namespace vesk::dispatch
