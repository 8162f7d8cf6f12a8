// Serial queues, event sources, groups and semaphores: the host side's stand-in for libdispatch.
//
// A serial queue is an ordered list of work, not a thread: a small pool of worker threads,
// sized to the machine and shared by every queue, runs the queues that have work, never more
// than one item of a queue at a time and always in order. The main queue is the exception: it
// runs on the thread that calls dispatchMain(). Sources are registrations on one epoll loop,
// run by one thread of its own, that hands their events to their target queue; delayed work
// and timers sit in one deadline heap that gives the loop its time-out. Descriptor sources of
// the main queue are the exception: while its queue is empty the main thread waits for their
// events itself and runs them, so they reach it without a hand-over from the loop's thread. A queue
// or a read or write source therefore costs no thread and no descriptor; the thread count stays the
// same however many queues and sources exist.
//
// Sources are created suspended, run their event handler on their queue while resumed, and run
// their cancel handler there exactly once after cancel(). A suspended source leaves epoll, so
// a hung-up descriptor does not spin.
//
// sync() onto a queue that no thread is running runs the work, and the work queued before it,
// on the calling thread while it holds the queue; onto a queue that another thread is running,
// it waits until that thread reaches it and then takes the queue over. A worker that waits in
// sync() therefore never needs another worker to make progress.
//
// Signals: a signal source reads a signalfd, so its signal must be blocked in every thread.
// Dispatch threads start with every signal blocked; call blockSignals() at the start of main(),
// before any thread exists, for the signals that sources will watch. Creating a signal source
// also blocks the signal in the calling thread and turns an ignored disposition back to the
// default (an ignored signal is discarded before a signalfd can see it; blocked, the default
// action does not run either).
//
// Resource limits: the functions that need a thread or descriptor which cannot be had throw
// std::system_error; nothing here aborts for want of a descriptor, thread or memory. An
// exception escaping a work item is reported on standard error and the queue goes on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace vesk::dispatch {

using Clock = std::chrono::steady_clock;
using Work = std::move_only_function<void()>;
using Handler = std::function<void()>;

namespace detail {
class Pool;
class Poller;
struct Drain;
}  // namespace detail

class Queue;
using QueuePtr = std::shared_ptr<Queue>;

// A serial queue. Handles are shared; a queue lives while a handle, pending or delayed work, or
// a source that targets it refers to it.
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
  // An exception from `work` reaches the caller.
  void sync(Work work);

 private:
  friend class detail::Pool;
  friend struct detail::Drain;
  friend QueuePtr makeSerialQueue(std::string label);
  friend QueuePtr mainQueue();

  enum class State { idle, scheduled, running };
  // One piece of work, or the place of a waiting sync() caller (`handoff` set).
  struct Item {
    Work work;
    std::binary_semaphore* handoff = nullptr;
  };

  Queue(std::string label, bool isMain);
  // Passes the queue on when the holder is done with it: to the next waiting sync() caller, to
  // the pool when work remains, else back to idle. Called with `mutex_` held.
  void releaseLocked(std::unique_lock<std::mutex>& lock);

  const std::string label_;
  const bool isMain_;
  mutable std::mutex mutex_;
  std::condition_variable mainWork_;  // the main queue only: wakes its thread
  // The main queue only, guarded by mutex_: its thread waits in the event loop's main side and
  // is woken through it.
  bool mainPolling_ = false;
  std::deque<Item> items_;                // guarded by mutex_
  State state_ = State::idle;             // guarded by mutex_; the main queue stays idle
  std::atomic<std::thread::id> owner_{};  // the thread that holds the queue now
};

// The main queue, run on the thread that calls dispatchMain() (or runMainQueueUntil()).
QueuePtr mainQueue();
// A new serial queue. Throws std::system_error when the pool has no thread at all and none can
// be started.
QueuePtr makeSerialQueue(std::string label);
// Runs `work` on a fresh thread of its own (the stand-in for a global concurrent queue, whose
// work may block). Throws std::system_error when no thread can be started.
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

// Threads that dispatch itself runs: the pool's workers and the event loop (not the main thread,
// nor asyncGlobal's). For tests and measurements.
size_t threadCount();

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
  // exit (once), or a timer expiry. Events that come while the handler runs are delivered after
  // it returns, as one event.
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

  // Timer sources: first fire after `start`, then every `interval` (zero: once). Expiries that
  // come while the source is suspended or its handler runs are delivered as one event.
  void setTimer(Clock::duration start, Clock::duration interval);

  // The watched descriptor; -1 for a timer.
  int descriptor() const { return fd_; }

 private:
  friend class detail::Poller;
  friend std::shared_ptr<Source> makeSource(Kind, int, bool, QueuePtr);
  Source(Kind kind, int fd, bool ownsFd, QueuePtr queue);

  uint32_t interest() const;
  // True while an event may be handed to the queue: resumed, not cancelled, no delivery in
  // flight, and (a process source) not fired yet.
  bool armable() const { return suspendCount_ == 0 && !cancelled_ && !delivering_ && !fired_; }

  const Kind kind_;
  const int fd_;
  const bool ownsFd_;  // signalfd and pidfd belong to the source
  const QueuePtr queue_;
  // Its queue is the main queue: the main thread itself waits for its events.
  const bool onMain_;
  // Guarded by the event loop's mutex:
  int suspendCount_ = 1;
  bool cancelled_ = false;
  bool delivering_ = false;  // an event is on its way to the queue or being handled there
  bool fired_ = false;       // a process source fires once
  bool expired_ = false;     // a timer came due and is not handled yet
  bool registered_ = false;  // on the event loop's registration of its descriptor
  uint64_t timerGeneration_ = 0;
  Clock::duration interval_{};
  std::shared_ptr<Handler> handler_;
  Work cancelHandler_;
};
using SourcePtr = std::shared_ptr<Source>;

// Readiness sources on a descriptor the caller keeps owning. Throw std::system_error when the
// event loop cannot be started.
SourcePtr makeReadSource(int fd, QueuePtr queue);
SourcePtr makeWriteSource(int fd, QueuePtr queue);
// A source for one signal; throws std::system_error when the signalfd cannot be made.
SourcePtr makeSignalSource(int signo, QueuePtr queue);
// A source for the exit of a child or other process; throws std::system_error (ESRCH when
// the process no longer exists, even as a zombie).
SourcePtr makeProcessSource(pid_t pid, QueuePtr queue);
// A timer source on the deadline heap; arm it with setTimer().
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
