#include "platform/dispatch.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vesk::dispatch {
namespace detail {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "dispatch: %s failed: errno %d\n", what, errno);
  std::abort();
}

}  // namespace

// One epoll loop: posted work, delayed work and the armed sources of one queue. Every field
// below `mutex` is guarded by it, and so is the mutable state of the sources on this loop.
class Loop {
 public:
  Loop() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) fatal("epoll_create1");
    wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd_ < 0) fatal("eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) fatal("epoll_ctl");
  }
  ~Loop() {
    ::close(wakefd_);
    ::close(epfd_);
  }

  void post(Work work, QueuePtr keep) {
    bool wasEmpty = false;
    {
      std::lock_guard lock(mutex);
      wasEmpty = posted_.empty();
      posted_.push_back({std::move(work), std::move(keep)});
    }
    if (wasEmpty) wake();
  }

  void postAfter(Clock::time_point at, Work work, QueuePtr keep) {
    {
      std::lock_guard lock(mutex);
      timers_.push_back({at, nextSeq_++, std::move(work), std::move(keep)});
      std::push_heap(timers_.begin(), timers_.end(), laterFirst);
    }
    wake();
  }

  void requestStop() {
    {
      std::lock_guard lock(mutex);
      stop_ = true;
    }
    wake();
  }

  // Runs passes until a stop was requested (and nothing is left), or until `done()` holds or
  // `deadline` passed when `done` is given.
  bool run(const std::function<bool()>* done, Clock::time_point deadline) {
    Loop* previous = tCurrent;
    tCurrent = this;
    bool result = done && (*done)();
    while (!result) {
      int timeout = 0;
      {
        std::lock_guard lock(mutex);
        if (stop_ && posted_.empty() && timers_.empty() && armed_.empty()) break;
        timeout = posted_.empty() ? timeoutUntil(timers_.empty() ? Clock::time_point::max()
                                                                 : timers_.front().at)
                                  : 0;
      }
      if (done) {
        // Wake now and then, so that `done` may also watch things outside the queue.
        int cap = std::min(timeoutUntil(deadline), 10);
        if (timeout < 0 || timeout > cap) timeout = cap;
      }
      pass(timeout);
      if (done) {
        if ((*done)()) {
          result = true;
          break;
        }
        if (Clock::now() >= deadline) break;
      }
    }
    tCurrent = previous;
    return result;
  }

  bool isCurrent() const { return tCurrent == this; }

  // Source registration; called with `mutex` held.
  void armLocked(const SourcePtr& source) {
    auto& list = armed_[source->fd_];
    list.push_back(source);
    update(source->fd_, list, list.size() == 1);
  }
  void disarmLocked(const SourcePtr& source) {
    auto it = armed_.find(source->fd_);
    if (it == armed_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), source), list.end());
    if (list.empty()) {
      epoll_ctl(epfd_, EPOLL_CTL_DEL, source->fd_, nullptr);
      armed_.erase(it);
    } else {
      update(source->fd_, list, false);
    }
  }

  std::mutex mutex;

 private:
  struct Posted {
    Work work;
    QueuePtr keep;
  };
  struct Timed {
    Clock::time_point at;
    uint64_t seq;
    Work work;
    QueuePtr keep;
  };
  static bool laterFirst(const Timed& a, const Timed& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }

  static int timeoutUntil(Clock::time_point at) {
    if (at == Clock::time_point::max()) return -1;
    auto now = Clock::now();
    if (at <= now) return 0;
    // Round up so that the loop never wakes before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
  }

  void wake() {
    uint64_t one = 1;
    while (::write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void update(int fd, const std::vector<SourcePtr>& list, bool added) {
    epoll_event ev{};
    for (const auto& s : list) ev.events |= s->interest();
    ev.data.fd = fd;
    // The descriptor may have been closed and its number reused behind our back; fall back
    // between ADD and MOD rather than lose the registration.
    if (added) {
      if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
        epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    } else {
      if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void pass(int timeout) {
    epoll_event events[64];
    int n = epoll_wait(epfd_, events, 64, timeout);
    if (n < 0 && errno != EINTR) fatal("epoll_wait");
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakefd_) {
        uint64_t count = 0;
        while (::read(wakefd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      } else {
        deliver(events[i].data.fd, events[i].events);
      }
    }
    runDueTimers();
    runPosted();
  }

  void deliver(int fd, uint32_t events) {
    std::vector<SourcePtr> targets;
    {
      std::lock_guard lock(mutex);
      auto it = armed_.find(fd);
      if (it == armed_.end()) return;
      for (const auto& s : it->second)
        if ((events & (EPOLLERR | EPOLLHUP)) || (events & s->interest())) targets.push_back(s);
    }
    for (const auto& source : targets) {
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard lock(mutex);
        if (source->cancelled_ || source->suspendCount_ > 0 || source->fired_) continue;
        if (source->kind_ == Source::Kind::process) {
          source->fired_ = true;
          disarmLocked(source);
        }
        handler = source->handler_;
      }
      if (!consume(*source)) continue;
      if (handler && *handler) (*handler)();
    }
  }

  // Reads what a signalfd or timerfd holds; false when there was nothing (a stale event).
  static bool consume(const Source& source) {
    if (source.kind_ == Source::Kind::signal) {
      signalfd_siginfo info[8];
      bool any = false;
      for (;;) {
        ssize_t got = ::read(source.fd_, info, sizeof info);
        if (got > 0) {
          any = true;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
      }
      return any;
    }
    if (source.kind_ == Source::Kind::timer) {
      uint64_t expirations = 0;
      ssize_t got = 0;
      do {
        got = ::read(source.fd_, &expirations, sizeof expirations);
      } while (got < 0 && errno == EINTR);
      return got == sizeof expirations && expirations > 0;
    }
    return true;
  }

  void runDueTimers() {
    auto now = Clock::now();
    for (;;) {
      Timed due;
      {
        std::lock_guard lock(mutex);
        if (timers_.empty() || timers_.front().at > now) return;
        std::pop_heap(timers_.begin(), timers_.end(), laterFirst);
        due = std::move(timers_.back());
        timers_.pop_back();
      }
      due.work();
    }
  }

  void runPosted() {
    std::deque<Posted> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(posted_);
    }
    while (!batch.empty()) {
      Posted item = std::move(batch.front());
      batch.pop_front();
      item.work();
    }
  }

  static thread_local Loop* tCurrent;

  int epfd_ = -1;
  int wakefd_ = -1;
  std::deque<Posted> posted_;
  std::vector<Timed> timers_;  // a heap, earliest first
  uint64_t nextSeq_ = 0;
  std::unordered_map<int, std::vector<SourcePtr>> armed_;
  bool stop_ = false;
};

thread_local Loop* Loop::tCurrent = nullptr;

}  // namespace detail

namespace {

// Starts a thread with every signal blocked, so that signals reach only signalfds.
void startThread(std::move_only_function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

// ---- Queue ----

Queue::Queue(std::string label, std::shared_ptr<detail::Loop> loop)
    : label_(std::move(label)), loop_(std::move(loop)) {}

Queue::~Queue() { loop_->requestStop(); }

bool Queue::isCurrent() const { return loop_->isCurrent(); }

void Queue::async(Work work) { loop_->post(std::move(work), shared_from_this()); }

void Queue::asyncAfter(Clock::duration delay, Work work) {
  loop_->postAfter(Clock::now() + delay, std::move(work), shared_from_this());
}

void Queue::sync(Work work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::binary_semaphore done(0);
  loop_->post(
      [&] {
        work();
        done.release();
      },
      shared_from_this());
  done.acquire();
}

QueuePtr mainQueue() {
  // Never destroyed: queue threads may still post to it while the process exits.
  static QueuePtr* main = new QueuePtr(new Queue("main", std::make_shared<detail::Loop>()));
  return *main;
}

QueuePtr makeSerialQueue(std::string label) {
  auto loop = std::make_shared<detail::Loop>();
  std::string threadName = label.substr(0, 15);  // the kernel's limit
  QueuePtr queue(new Queue(std::move(label), loop));
  startThread([loop, threadName] {
    pthread_setname_np(pthread_self(), threadName.c_str());
    loop->run(nullptr, {});
  });
  return queue;
}

void asyncGlobal(Work work) { startThread(std::move(work)); }

void dispatchMain() {
  mainQueue()->loop().run(nullptr, {});
  // The main queue is never stopped.
  std::abort();
}

bool runMainQueueUntil(const std::function<bool()>& done, Clock::duration timeout) {
  return mainQueue()->loop().run(&done, Clock::now() + timeout);
}

void blockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- Source ----

Source::Source(Kind kind, int fd, bool ownsFd, QueuePtr queue)
    : kind_(kind), fd_(fd), ownsFd_(ownsFd), queue_(std::move(queue)) {}

Source::~Source() {
  // A cancelled source's own descriptor was closed by its cancellation.
  if (ownsFd_ && !cancelled_) ::close(fd_);
}

uint32_t Source::interest() const { return kind_ == Kind::write ? EPOLLOUT : EPOLLIN; }

// The replaced handler is destroyed after the lock is released: what it captured may itself
// use the queue when it goes.
void Source::setEventHandler(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::lock_guard lock(queue_->loop().mutex);
  std::swap(handler_, shared);
}

void Source::setCancelHandler(Work handler) {
  std::lock_guard lock(queue_->loop().mutex);
  std::swap(cancelHandler_, handler);
}

void Source::resume() {
  auto self = shared_from_this();
  auto& loop = queue_->loop();
  std::lock_guard lock(loop.mutex);
  if (cancelled_ || suspendCount_ == 0) return;
  if (--suspendCount_ == 0 && !fired_) loop.armLocked(self);
}

void Source::suspend() {
  auto self = shared_from_this();
  auto& loop = queue_->loop();
  std::lock_guard lock(loop.mutex);
  if (cancelled_) return;
  if (suspendCount_++ == 0 && !fired_) loop.disarmLocked(self);
}

void Source::cancel() {
  auto self = shared_from_this();
  auto& loop = queue_->loop();
  Work handler;
  std::shared_ptr<Handler> eventHandler;
  {
    std::lock_guard lock(loop.mutex);
    if (cancelled_) return;
    cancelled_ = true;
    if (suspendCount_ == 0 && !fired_) loop.disarmLocked(self);
    handler = std::move(cancelHandler_);
    eventHandler = std::move(handler_);
  }
  int ownFd = ownsFd_ ? fd_ : -1;
  queue_->async([handler = std::move(handler), ownFd]() mutable {
    if (handler) handler();
    if (ownFd >= 0) ::close(ownFd);
  });
}

bool Source::isCancelled() const {
  std::lock_guard lock(queue_->loop().mutex);
  return cancelled_;
}

void Source::setTimer(Clock::duration start, Clock::duration interval) {
  if (kind_ != Kind::timer) return;
  auto toSpec = [](Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
  };
  itimerspec spec{};
  // A zero start would disarm the timerfd; fire as soon as possible instead.
  spec.it_value = toSpec(std::max(start, Clock::duration(std::chrono::nanoseconds(1))));
  spec.it_interval = toSpec(std::max(interval, Clock::duration::zero()));
  timerfd_settime(fd_, 0, &spec, nullptr);
}

SourcePtr makeSource(Source::Kind kind, int fd, bool ownsFd, QueuePtr queue) {
  return SourcePtr(new Source(kind, fd, ownsFd, std::move(queue)));
}

SourcePtr makeReadSource(int fd, QueuePtr queue) {
  return makeSource(Source::Kind::read, fd, false, std::move(queue));
}

SourcePtr makeWriteSource(int fd, QueuePtr queue) {
  return makeSource(Source::Kind::write, fd, false, std::move(queue));
}

SourcePtr makeSignalSource(int signo, QueuePtr queue) {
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
  if (fd < 0) throw std::system_error(errno, std::system_category(), "signalfd");
  return makeSource(Source::Kind::signal, fd, true, std::move(queue));
}

SourcePtr makeProcessSource(pid_t pid, QueuePtr queue) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) throw std::system_error(errno, std::system_category(), "pidfd_open");
  return makeSource(Source::Kind::process, fd, true, std::move(queue));
}

SourcePtr makeTimerSource(QueuePtr queue) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
  return makeSource(Source::Kind::timer, fd, true, std::move(queue));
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
