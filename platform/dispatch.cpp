#include "platform/dispatch.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vesk::dispatch {

namespace {

[[noreturn]] void throwErrno(int code, const char* what) {
  throw std::system_error(code, std::system_category(), what);
}

// Starts a detached thread with every signal blocked, so that signals reach only signalfds.
// Throws std::system_error when the thread cannot be made.
void startThread(const char* name, std::move_only_function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread([name, body = std::move(body)]() mutable {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void reportFailure(const std::string& label, const char* what) {
  std::fprintf(stderr, "dispatch: work on %s failed: %s\n", label.c_str(), what);
}

// Runs `body`, reporting what it throws instead of letting it end the thread.
template <class F>
void contained(const std::string& label, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    reportFailure(label, e.what());
  } catch (...) {
    reportFailure(label, "unknown exception");
  }
}

// True on the thread inside dispatchMain() or runMainQueueUntil().
thread_local bool tOnMain = false;

// Items a worker runs from one queue before it lets other queues have a turn.
constexpr int kBatch = 32;

}  // namespace

namespace detail {

// Running a queue's items on the thread that holds it.
struct Drain {
  // Runs the items of `q` in order on this thread, which holds `q`. With `until`, stops at that
  // sync() caller's place and returns true, still holding `q`. Returns false once the queue was
  // passed on: to a waiting sync() caller, back to the pool after `limit` items, or to idle.
  static bool drain(const QueuePtr& q, std::binary_semaphore* until, int limit);
  // Runs the main queue on this thread, as runMainQueueUntil() says (for ever without `done`).
  static bool runMain(const std::function<bool()>* done, Clock::time_point deadline);
};

// The worker threads and the queues waiting for one. Never destroyed: workers may still run
// while the process exits.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // Hands a scheduled queue to a worker, starting one when every worker is busy and the pool is
  // below its size. Without any worker the queue waits for the next one that starts.
  void submit(QueuePtr q) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(q));
      wake_->notify_one();
      if (ready_.size() <= idle_ || workers_ >= size_) return;
      ++workers_;
    }
    try {
      startThread("vesk.dispatch", [this] { work(); });
    } catch (const std::exception&) {
      std::lock_guard lock(mutex_);
      --workers_;
    }
  }

  // Makes sure at least one worker exists. Throws std::system_error when none can be started.
  void ensureWorker() {
    {
      std::lock_guard lock(mutex_);
      if (workers_ > 0) return;
      ++workers_;
    }
    try {
      startThread("vesk.dispatch", [this] { work(); });
    } catch (...) {
      std::lock_guard lock(mutex_);
      --workers_;
      throw;
    }
  }

  size_t workers() {
    std::lock_guard lock(mutex_);
    return workers_;
  }

  // Fork: the child has none of the parent's workers; it starts its own when work comes.
  void prepareFork() { mutex_.lock(); }
  void parentAfterFork() { mutex_.unlock(); }
  void childAfterFork() {
    workers_ = 0;
    idle_ = 0;
    // Waiters of the parent's condition variable do not exist here; start with a fresh one.
    (void)wake_.release();
    wake_ = std::make_unique<std::condition_variable>();
    mutex_.unlock();
  }

 private:
  Pool() : size_(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8)) {}

  void work() {
    for (;;) {
      QueuePtr q;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_->wait(lock, [&] { return !ready_.empty(); });
        --idle_;
        q = std::move(ready_.front());
        ready_.pop_front();
      }
      {
        std::lock_guard lock(q->mutex_);
        // Taken over by a sync() caller in the meantime, or already run by another worker.
        if (q->state_ != Queue::State::scheduled) continue;
        q->state_ = Queue::State::running;
        q->owner_ = std::this_thread::get_id();
      }
      Drain::drain(q, nullptr, kBatch);
    }
  }

  const size_t size_;
  std::mutex mutex_;
  std::unique_ptr<std::condition_variable> wake_ = std::make_unique<std::condition_variable>();
  std::deque<QueuePtr> ready_;  // may hold a queue twice; the second turn finds it taken
  size_t workers_ = 0;
  size_t idle_ = 0;
};

bool Drain::drain(const QueuePtr& q, std::binary_semaphore* until, int limit) {
  std::unique_lock lock(q->mutex_);
  for (int n = 0;; ++n) {
    if (q->items_.empty()) {
      q->owner_ = std::thread::id();
      q->state_ = Queue::State::idle;
      return false;
    }
    Queue::Item& front = q->items_.front();
    if (front.handoff) {
      std::binary_semaphore* waiter = front.handoff;
      q->items_.pop_front();
      if (waiter == until) return true;
      // The waiting sync() caller takes the queue over; it stays running.
      q->owner_ = std::thread::id();
      lock.unlock();
      waiter->release();
      return false;
    }
    if (!until && n >= limit) {
      q->owner_ = std::thread::id();
      q->state_ = Queue::State::scheduled;
      lock.unlock();
      Pool::get().submit(q);
      return false;
    }
    {
      Work work = std::move(front.work);
      q->items_.pop_front();
      lock.unlock();
      contained(q->label_, work);
    }
    lock.lock();
  }
}

// The event loop: one epoll instance and one thread for every source, and the deadline heap of
// delayed work and timers, whose earliest entry is the epoll time-out. Its mutex guards the
// mutable state of every source. Nothing here calls a queue while holding the mutex: work for
// queues is collected and handed over after it is released.
class Poller {
 public:
  static Poller& get() {
    static Poller* poller = new Poller();
    return *poller;
  }

  std::mutex mutex;

  // Starts the loop's thread and descriptors on first use (and again in a forked child).
  // Throws std::system_error when they cannot be had.
  void ensureStarted() {
    std::lock_guard lock(mutex);
    if (started_ && !forked_) return;
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) throwErrno(errno, "epoll_create1");
    const int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd < 0) {
      const int code = errno;
      ::close(epfd);
      throwErrno(code, "eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
      const int code = errno;
      ::close(wakefd);
      ::close(epfd);
      throwErrno(code, "epoll_ctl");
    }
    // The main side: an instance of its own, which only the main thread waits on.
    int mainEpfd = epoll_create1(EPOLL_CLOEXEC);
    int mainWakefd = mainEpfd < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mainWakefd >= 0 && epoll_ctl(mainEpfd, EPOLL_CTL_ADD, mainWakefd, &ev) != 0) {
      ::close(mainWakefd);
      mainWakefd = -1;
    }
    if (mainWakefd < 0) {
      const int code = errno;
      if (mainEpfd >= 0) ::close(mainEpfd);
      ::close(wakefd);
      ::close(epfd);
      throwErrno(code, "epoll_create1");
    }
    try {
      startThread("vesk.events", [this, epfd, wakefd] { run(epfd, wakefd); });
    } catch (...) {
      ::close(mainWakefd);
      ::close(mainEpfd);
      ::close(wakefd);
      ::close(epfd);
      throw;
    }
    if (forked_) {
      // The parent's epoll instances are shared with the parent: leave them to the parent and
      // register this process's sources anew.
      ::close(epfd_);
      ::close(wakefd_);
      ::close(mainEpfd_);
      ::close(mainWakefd_.load());
    }
    epfd_ = epfd;
    wakefd_ = wakefd;
    mainEpfd_ = mainEpfd;
    mainWakefd_.store(mainWakefd);
    started_ = true;
    if (forked_) {
      forked_ = false;
      for (auto& [fd, registration] : registrations_) {
        registration.added[0] = registration.added[1] = false;
        updateLocked(fd);
      }
    }
  }

  bool started() {
    std::lock_guard lock(mutex);
    return started_ && !forked_;
  }

  void addWork(Clock::time_point at, QueuePtr queue, Work work) {
    std::lock_guard lock(mutex);
    pushLocked({at, 0, std::move(work), std::move(queue), nullptr, 0});
  }

  // ---- Called with `mutex` held. ----

  void registerLocked(const SourcePtr& source) {
    auto [it, added] = registrations_.try_emplace(source->fd_);
    if (added) it->second.generation = ++nextGeneration_;
    it->second.sources.push_back(source);
    updateLocked(source->fd_);
  }

  void unregisterLocked(const SourcePtr& source) {
    const auto it = registrations_.find(source->fd_);
    if (it == registrations_.end()) return;
    auto& list = it->second.sources;
    list.erase(std::remove(list.begin(), list.end(), source), list.end());
    updateLocked(source->fd_);
  }

  void armTimerLocked(const SourcePtr& source, Clock::time_point at) {
    pushLocked({at, 0, nullptr, nullptr, source, source->timerGeneration_});
  }

  // ---- Delivery, on the source's queue. ----

  // Hands an event of `source` to its queue, where deliver() runs.
  static void post(SourcePtr source) {
    QueuePtr queue = source->queue_;
    queue->async([source = std::move(source)] { get().deliver(source); });
  }

  void deliver(const SourcePtr& source) {
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mutex);
      if (source->cancelled_ || source->suspendCount_ > 0) {
        // Held back until the next resume(), which looks again.
        source->delivering_ = false;
        return;
      }
      if (source->kind_ == Source::Kind::timer) {
        if (!source->expired_) {
          source->delivering_ = false;
          return;
        }
        source->expired_ = false;
      }
      if (source->kind_ == Source::Kind::process) {
        source->fired_ = true;
        source->registered_ = false;
        unregisterLocked(source);
      }
      handler = source->handler_;
    }
    if (consume(*source) && handler && *handler) {
      contained(source->queue_->label(), [&] { (*handler)(); });
    }
    handler.reset();
    SourcePtr again;
    {
      std::lock_guard lock(mutex);
      source->delivering_ = false;
      if (source->cancelled_) return;
      if (source->kind_ == Source::Kind::timer) {
        if (source->expired_ && source->armable()) {
          source->delivering_ = true;
          again = source;
        }
      } else if (source->registered_) {
        updateLocked(source->fd_);
      }
    }
    if (again) post(std::move(again));
  }

  // The main thread's wait while its queue is empty: up to `timeoutMs` (-1: no limit) for an
  // event of a main-queue source, or for wakeMain(). The sources that have an event are added
  // to `ready`, for the caller to post behind the work already queued. False when the loop is
  // not started (the caller waits otherwise).
  bool waitMain(int timeoutMs, std::vector<SourcePtr>& ready) {
    int epfd;
    {
      std::lock_guard lock(mutex);
      if (!started_ || forked_) return false;
      epfd = mainEpfd_;
    }
    epoll_event events[64];
    const int n = epoll_wait(epfd, events, 64, timeoutMs);
    {
      std::lock_guard lock(mutex);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeTag) {
          uint64_t count = 0;
          while (::read(mainWakefd_.load(), &count, sizeof count) < 0 && errno == EINTR) {
          }
        } else {
          eventLocked(events[i].data.u64, events[i].events, ready, kMainSide);
        }
      }
    }
    return true;
  }

  // Ends a waitMain() in progress or the next one.
  void wakeMain() {
    const int fd = mainWakefd_.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Fork: the child's loop starts again on its first use.
  void prepareFork() { mutex.lock(); }
  void parentAfterFork() { mutex.unlock(); }
  void childAfterFork() {
    if (started_) forked_ = true;
    mutex.unlock();
  }

 private:
  static constexpr uint64_t kWakeTag = ~uint64_t{0};
  // The two epoll instances: the loop's, and the main thread's for main-queue sources.
  static constexpr int kLoopSide = 0, kMainSide = 1;
  static int sideOf(const Source& s) { return s.onMain_ ? kMainSide : kLoopSide; }

  // The sources on one descriptor: one epoll registration per side for all of them, one-shot,
  // so that an event is handed to the queues once and the registration is re-armed after the
  // handlers ran.
  struct Registration {
    uint32_t generation = 0;  // tells a stale event of an earlier registration apart
    bool added[2] = {false, false};
    std::vector<SourcePtr> sources;
  };

  struct Timed {
    Clock::time_point at;
    uint64_t seq;
    Work work;  // delayed work for `queue`, or
    QueuePtr queue;
    SourcePtr source;  // a timer source's expiry
    uint64_t generation;
  };
  static bool laterFirst(const Timed& a, const Timed& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }

  Poller() = default;

  void pushLocked(Timed timed) {
    timed.seq = nextSeq_++;
    const bool earliest = heap_.empty() || laterFirst(heap_.front(), timed);
    heap_.push_back(std::move(timed));
    std::push_heap(heap_.begin(), heap_.end(), laterFirst);
    if (earliest) wakeLocked();
  }

  void wakeLocked() {
    if (wakefd_ < 0) return;
    const uint64_t one = 1;
    while (::write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Brings the epoll registrations of `fd` in line with its sources: on each side, armed
  // one-shot for the sources that may take an event, removed when none is resumed.
  void updateLocked(int fd) {
    const auto it = registrations_.find(fd);
    if (it == registrations_.end()) return;
    Registration& r = it->second;
    bool retry = false;
    for (const int side : {kLoopSide, kMainSide}) {
      const int epfd = side == kMainSide ? mainEpfd_ : epfd_;
      uint32_t want = 0;
      bool resumed = false;
      for (const auto& s : r.sources) {
        if (sideOf(*s) != side) continue;
        if (s->armable()) want |= s->interest();
        resumed = resumed || (s->suspendCount_ == 0 && !s->cancelled_ && !s->fired_);
      }
      if (!resumed) {
        if (r.added[side] && epfd >= 0) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        r.added[side] = false;
        continue;
      }
      // Every resumed source has an event on its way: the one-shot registration is disarmed.
      if (want == 0 || epfd < 0) continue;
      epoll_event ev{};
      ev.events = want | EPOLLONESHOT;
      ev.data.u64 = (uint64_t{r.generation} << 32) | static_cast<uint32_t>(fd);
      // The descriptor may have been closed and its number reused behind our back; fall back
      // between ADD and MOD rather than lose the registration.
      int rc = epoll_ctl(epfd, r.added[side] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
      if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
      r.added[side] = rc == 0;
      // Out of kernel memory or of the user's epoll watches: try again shortly instead of
      // losing the source. Other errors (a closed descriptor) leave it without events.
      if (rc != 0 && (errno == ENOMEM || errno == ENOSPC)) retry = true;
    }
    if (retry) {
      retry_.insert(fd);
      wakeLocked();
    } else {
      retry_.erase(fd);
    }
    if (r.sources.empty()) registrations_.erase(it);
  }

  void eventLocked(uint64_t data, uint32_t events, std::vector<SourcePtr>& ready, int side) {
    const int fd = static_cast<int>(static_cast<uint32_t>(data));
    const auto it = registrations_.find(fd);
    if (it == registrations_.end() || it->second.generation != (data >> 32)) return;
    for (const auto& s : it->second.sources) {
      if (sideOf(*s) != side || !s->armable()) continue;
      if ((events & (EPOLLERR | EPOLLHUP)) || (events & s->interest())) {
        s->delivering_ = true;
        ready.push_back(s);
      }
    }
    updateLocked(fd);
  }

  void dueLocked(Clock::time_point now, std::vector<SourcePtr>& ready, std::vector<Timed>& work) {
    while (!heap_.empty() && heap_.front().at <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), laterFirst);
      Timed due = std::move(heap_.back());
      heap_.pop_back();
      if (!due.source) {
        work.push_back(std::move(due));
        continue;
      }
      Source& s = *due.source;
      if (s.cancelled_ || s.timerGeneration_ != due.generation) {
        work.push_back(std::move(due));  // released outside the lock
        continue;
      }
      s.expired_ = true;
      if (s.interval_ > Clock::duration::zero()) {
        // Expiries missed meanwhile are one.
        const auto periods = (now - due.at) / s.interval_ + 1;
        pushLocked(
            {due.at + periods * s.interval_, 0, nullptr, nullptr, due.source, due.generation});
      }
      if (s.armable()) {
        s.delivering_ = true;
        ready.push_back(due.source);
      }
      work.push_back(std::move(due));
    }
  }

  int timeoutLocked() const {
    int timeout = -1;
    if (!heap_.empty()) {
      const auto now = Clock::now();
      const auto at = heap_.front().at;
      if (at <= now) return 0;
      // Round up so that the loop never wakes before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      timeout = ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
    }
    if (!retry_.empty() && (timeout < 0 || timeout > 100)) timeout = 100;
    return timeout;
  }

  void run(int epfd, int wakefd) {
    epoll_event events[256];
    for (;;) {
      int timeout = 0;
      {
        std::lock_guard lock(mutex);
        if (epfd_ != epfd) return;  // a forked child's old loop (never runs there)
        timeout = timeoutLocked();
      }
      const int n = epoll_wait(epfd, events, 256, timeout);
      if (n < 0 && errno != EINTR) {
        // Not expected with a valid instance; back off instead of spinning.
        ::usleep(10'000);
        continue;
      }
      std::vector<SourcePtr> ready;
      std::vector<Timed> due;
      {
        std::lock_guard lock(mutex);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.u64 == kWakeTag) {
            uint64_t count = 0;
            while (::read(wakefd, &count, sizeof count) < 0 && errno == EINTR) {
            }
          } else {
            eventLocked(events[i].data.u64, events[i].events, ready, kLoopSide);
          }
        }
        dueLocked(Clock::now(), ready, due);
        if (!retry_.empty()) {
          const std::vector<int> again(retry_.begin(), retry_.end());
          for (const int fd : again) updateLocked(fd);
        }
      }
      for (auto& source : ready) post(std::move(source));
      for (auto& timed : due) {
        if (timed.work) timed.queue->async(std::move(timed.work));
      }
    }
  }

  // Reads what a signalfd holds; false when there was nothing (a stale event).
  static bool consume(const Source& source) {
    if (source.kind_ != Source::Kind::signal) return true;
    signalfd_siginfo info[8];
    bool any = false;
    for (;;) {
      const ssize_t got = ::read(source.fd_, info, sizeof info);
      if (got > 0) {
        any = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    return any;
  }

  int epfd_ = -1;
  int wakefd_ = -1;
  int mainEpfd_ = -1;
  std::atomic<int> mainWakefd_{-1};  // written without the mutex by wakeMain()
  bool started_ = false;
  bool forked_ = false;
  uint32_t nextGeneration_ = 0;
  uint64_t nextSeq_ = 0;
  std::unordered_map<int, Registration> registrations_;
  std::unordered_set<int> retry_;  // registrations the kernel refused for want of memory
  std::vector<Timed> heap_;        // earliest first
};

namespace {

void prepareFork() {
  Poller::get().prepareFork();
  Pool::get().prepareFork();
}
void parentAfterFork() {
  Pool::get().parentAfterFork();
  Poller::get().parentAfterFork();
}
void childAfterFork() {
  Pool::get().childAfterFork();
  Poller::get().childAfterFork();
}

// Registers the fork handlers once, before the first thread of dispatch starts.
void installForkHandlers() {
  static const bool installed = [] {
    Poller::get();
    Pool::get();
    pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
    return true;
  }();
  (void)installed;
}

}  // namespace

}  // namespace detail

// ---- Queue ----

Queue::Queue(std::string label, bool isMain) : label_(std::move(label)), isMain_(isMain) {}

Queue::~Queue() = default;

bool Queue::isCurrent() const {
  return isMain_ ? tOnMain : owner_.load() == std::this_thread::get_id();
}

void Queue::async(Work work) {
  std::unique_lock lock(mutex_);
  items_.push_back({std::move(work), nullptr});
  if (isMain_) {
    const bool polling = mainPolling_;
    mainPolling_ = false;  // one wake-up is enough
    lock.unlock();
    if (polling) {
      detail::Poller::get().wakeMain();
    } else {
      mainWork_.notify_one();
    }
    return;
  }
  if (state_ != State::idle) return;
  state_ = State::scheduled;
  lock.unlock();
  detail::Pool::get().submit(shared_from_this());
}

void Queue::asyncAfter(Clock::duration delay, Work work) {
  auto& poller = detail::Poller::get();
  poller.ensureStarted();
  poller.addWork(Clock::now() + delay, shared_from_this(), std::move(work));
}

void Queue::releaseLocked(std::unique_lock<std::mutex>& lock) {
  owner_ = std::thread::id();
  if (items_.empty()) {
    state_ = State::idle;
    return;
  }
  if (items_.front().handoff) {
    std::binary_semaphore* waiter = items_.front().handoff;
    items_.pop_front();
    lock.unlock();
    waiter->release();
    return;
  }
  state_ = State::scheduled;
  lock.unlock();
  detail::Pool::get().submit(shared_from_this());
}

void Queue::sync(Work work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::exception_ptr failure;
  if (isMain_) {
    // Main-queue work runs on the main thread only.
    std::binary_semaphore done(0);
    async([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      done.release();
    });
    done.acquire();
    if (failure) std::rethrow_exception(failure);
    return;
  }
  const QueuePtr self = shared_from_this();
  std::binary_semaphore turn(0);
  std::unique_lock lock(mutex_);
  if (state_ == State::running) {
    // Another thread runs the queue: it hands the queue over when it reaches this place.
    items_.push_back({nullptr, &turn});
    lock.unlock();
    turn.acquire();
  } else {
    // Nobody runs it (a worker may be on its way; it will find the queue taken): run what was
    // queued before, then the work, here.
    state_ = State::running;
    owner_ = std::this_thread::get_id();
    if (items_.empty()) {
      lock.unlock();
    } else {
      items_.push_back({nullptr, &turn});
      lock.unlock();
      if (!detail::Drain::drain(self, &turn, 0)) turn.acquire();
    }
  }
  owner_ = std::this_thread::get_id();
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  releaseLocked(lock);
  if (lock.owns_lock()) lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

QueuePtr mainQueue() {
  // Never destroyed: dispatch threads may still post to it while the process exits.
  static QueuePtr* main = new QueuePtr(new Queue("main", true));
  return *main;
}

QueuePtr makeSerialQueue(std::string label) {
  detail::installForkHandlers();
  detail::Pool::get().ensureWorker();
  return QueuePtr(new Queue(std::move(label), false));
}

void asyncGlobal(Work work) { startThread(nullptr, std::move(work)); }

bool detail::Drain::runMain(const std::function<bool()>* done, Clock::time_point deadline) {
  Queue& main = *mainQueue();
  const bool previous = tOnMain;
  tOnMain = true;
  // The main thread waits on the loop's main side, where the events of its sources arrive.
  try {
    installForkHandlers();
    Poller::get().ensureStarted();
  } catch (const std::system_error&) {
    // No loop: the queue's own work still runs, woken by the condition variable.
  }
  // Events of the main thread's sources go behind the work queued before they were seen, as
  // the loop thread would have queued them.
  std::vector<SourcePtr> ready;
  const auto postReady = [](std::vector<SourcePtr>& sources) {
    for (auto& source : sources) Poller::post(std::move(source));
    sources.clear();
  };
  bool result = done && (*done)();
  while (!result) {
    std::deque<Work> batch;
    {
      auto& items = main.items_;
      std::unique_lock lock(main.mutex_);
      if (items.empty()) {
        // Wake now and then, so that `done` may also watch things outside the queue.
        const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
        main.mainPolling_ = true;
        lock.unlock();
        const int timeout =
            !done
                ? -1
                : static_cast<int>(std::max<int64_t>(
                      0,
                      std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
        const bool polled = Poller::get().waitMain(timeout, ready);
        lock.lock();
        main.mainPolling_ = false;
        if (!ready.empty()) {
          lock.unlock();
          postReady(ready);
          lock.lock();
        }
        if (!polled) {
          if (done) {
            main.mainWork_.wait_until(lock, until, [&] { return !items.empty(); });
          } else {
            main.mainWork_.wait(lock, [&] { return !items.empty(); });
          }
        }
      }
      for (auto& item : items) batch.push_back(std::move(item.work));
      items.clear();
    }
    for (auto& work : batch) {
      contained(main.label(), work);
      work = nullptr;
    }
    // A queue that never runs empty still takes its sources' events, between its batches. One
    // that ran empty waits for them next, which sees the same events.
    if (!batch.empty()) {
      bool more;
      {
        std::lock_guard lock(main.mutex_);
        more = !main.items_.empty();
      }
      if (more && Poller::get().waitMain(0, ready)) postReady(ready);
    }
    if (done) {
      if ((*done)()) {
        result = true;
        break;
      }
      if (Clock::now() >= deadline) break;
    }
  }
  tOnMain = previous;
  return result;
}

void dispatchMain() {
  detail::Drain::runMain(nullptr, {});
  // The main queue is never stopped.
  std::abort();
}

bool runMainQueueUntil(const std::function<bool()>& done, Clock::duration timeout) {
  return detail::Drain::runMain(&done, Clock::now() + timeout);
}

void blockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

size_t threadCount() {
  return detail::Pool::get().workers() + (detail::Poller::get().started() ? 1 : 0);
}

// ---- Source ----

Source::Source(Kind kind, int fd, bool ownsFd, QueuePtr queue)
    : kind_(kind),
      fd_(fd),
      ownsFd_(ownsFd),
      queue_(std::move(queue)),
      onMain_(kind != Kind::timer && queue_ == mainQueue()) {}

Source::~Source() {
  // A cancelled source's own descriptor was closed by its cancellation.
  if (ownsFd_ && !cancelled_) ::close(fd_);
}

uint32_t Source::interest() const { return kind_ == Kind::write ? EPOLLOUT : EPOLLIN; }

// The replaced handler is destroyed after the lock is released: what it captured may itself
// use the queue when it goes.
void Source::setEventHandler(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::lock_guard lock(detail::Poller::get().mutex);
  std::swap(handler_, shared);
}

void Source::setCancelHandler(Work handler) {
  std::lock_guard lock(detail::Poller::get().mutex);
  std::swap(cancelHandler_, handler);
}

void Source::resume() {
  auto self = shared_from_this();
  auto& poller = detail::Poller::get();
  SourcePtr expired;
  {
    std::lock_guard lock(poller.mutex);
    if (cancelled_ || suspendCount_ == 0) return;
    if (--suspendCount_ > 0 || fired_) return;
    if (kind_ == Kind::timer) {
      if (expired_ && !delivering_) {
        delivering_ = true;
        expired = self;
      }
    } else {
      registered_ = true;
      poller.registerLocked(self);
    }
  }
  if (expired) detail::Poller::post(std::move(expired));
}

void Source::suspend() {
  auto self = shared_from_this();
  auto& poller = detail::Poller::get();
  std::lock_guard lock(poller.mutex);
  if (cancelled_) return;
  if (suspendCount_++ == 0 && registered_) {
    registered_ = false;
    poller.unregisterLocked(self);
  }
}

void Source::cancel() {
  auto self = shared_from_this();
  auto& poller = detail::Poller::get();
  Work handler;
  std::shared_ptr<Handler> eventHandler;
  {
    std::lock_guard lock(poller.mutex);
    if (cancelled_) return;
    cancelled_ = true;
    ++timerGeneration_;
    if (registered_) {
      registered_ = false;
      poller.unregisterLocked(self);
    }
    handler = std::move(cancelHandler_);
    eventHandler = std::move(handler_);
  }
  const int ownFd = ownsFd_ ? fd_ : -1;
  queue_->async([handler = std::move(handler), ownFd]() mutable {
    if (handler) handler();
    if (ownFd >= 0) ::close(ownFd);
  });
}

bool Source::isCancelled() const {
  std::lock_guard lock(detail::Poller::get().mutex);
  return cancelled_;
}

void Source::setTimer(Clock::duration start, Clock::duration interval) {
  if (kind_ != Kind::timer) return;
  auto self = shared_from_this();
  auto& poller = detail::Poller::get();
  std::lock_guard lock(poller.mutex);
  if (cancelled_) return;
  ++timerGeneration_;
  expired_ = false;
  interval_ = std::max(interval, Clock::duration::zero());
  poller.armTimerLocked(self, Clock::now() + std::max(start, Clock::duration::zero()));
}

SourcePtr makeSource(Source::Kind kind, int fd, bool ownsFd, QueuePtr queue) {
  return SourcePtr(new Source(kind, fd, ownsFd, std::move(queue)));
}

namespace {

void startLoop() {
  detail::installForkHandlers();
  detail::Poller::get().ensureStarted();
}

}  // namespace

SourcePtr makeReadSource(int fd, QueuePtr queue) {
  startLoop();
  return makeSource(Source::Kind::read, fd, false, std::move(queue));
}

SourcePtr makeWriteSource(int fd, QueuePtr queue) {
  startLoop();
  return makeSource(Source::Kind::write, fd, false, std::move(queue));
}

SourcePtr makeSignalSource(int signo, QueuePtr queue) {
  startLoop();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction current {};
  if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
  }
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throwErrno(errno, "signalfd");
  return makeSource(Source::Kind::signal, fd, true, std::move(queue));
}

SourcePtr makeProcessSource(pid_t pid, QueuePtr queue) {
  startLoop();
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) throwErrno(errno, "pidfd_open");
  return makeSource(Source::Kind::process, fd, true, std::move(queue));
}

SourcePtr makeTimerSource(QueuePtr queue) {
  startLoop();
  return makeSource(Source::Kind::timer, -1, false, std::move(queue));
}

// ---- Group ----

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Group::leave() {
  std::vector<std::pair<QueuePtr, Work>> ready;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return;  // unbalanced leave: nothing to release
    if (--count_ > 0) return;
    ready.swap(notifications_);
  }
  idle_.notify_all();
  for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void Group::notify(QueuePtr queue, Work work) {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      notifications_.emplace_back(std::move(queue), std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

bool Group::wait(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace vesk::dispatch
