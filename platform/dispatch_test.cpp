#include "platform/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::dispatch {
namespace {

using namespace std::chrono_literals;

// Waits on a semaphore with a generous bound so that a broken source fails instead of hanging.
bool waitFor(Semaphore& s) { return s.wait(5s); }

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(DispatchQueue, SerialQueueRunsWorkInOrderOneAtATime) {
  auto queue = makeSerialQueue("vesk.test");
  constexpr int kThreads = 4, kItems = 500;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Semaphore done;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        queue->async([&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          EXPECT_TRUE(queue->isCurrent());
          {
            std::lock_guard lock(mutex);
            seen[t].push_back(i);
          }
          running.fetch_sub(1);
          if (t == 0 && i == kItems - 1) done.signal();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  Semaphore last;
  queue->async([&] { last.signal(); });
  ASSERT_TRUE(waitFor(last));
  EXPECT_FALSE(overlapped);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(list[i], i);
  }
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(queue->label(), "vesk.test");
}

TEST(DispatchQueue, SyncWaitsAndRunsInlineOnItsOwnQueue) {
  auto queue = makeSerialQueue("vesk.test");
  int value = 0;
  queue->sync([&] {
    value = 1;
    // A nested sync on the same queue must not deadlock.
    queue->sync([&] { value = 2; });
  });
  EXPECT_EQ(value, 2);
}

TEST(DispatchQueue, DelayedWorkRunsInDeadlineOrderAndNotEarly) {
  auto queue = makeSerialQueue("vesk.test");
  std::mutex mutex;
  std::vector<int> order;
  Semaphore done;
  auto start = Clock::now();
  std::vector<Clock::duration> ranAfter(3);
  const Clock::duration delays[] = {30ms, 10ms, 20ms};
  for (int i = 0; i < 3; ++i) {
    queue->asyncAfter(delays[i], [&, i] {
      bool last;
      {
        std::lock_guard lock(mutex);
        ranAfter[i] = Clock::now() - start;
        order.push_back(i);
        last = order.size() == 3;
      }
      // Signalled once the lock is released: the test's stack, the mutex with it, may be gone
      // as soon as the waiter wakes.
      if (last) done.signal();
    });
  }
  // Immediate work is not held up by pending delayed work.
  Semaphore immediate;
  queue->async([&] { immediate.signal(); });
  ASSERT_TRUE(waitFor(immediate));
  ASSERT_TRUE(waitFor(done));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_GE(ranAfter[i], delays[i]);
}

TEST(DispatchQueue, WorkKeepsAQueueAliveAfterItsLastHandleIsDropped) {
  Semaphore ran;
  {
    auto queue = makeSerialQueue("vesk.test");
    queue->asyncAfter(10ms, [&] { ran.signal(); });
  }
  EXPECT_TRUE(waitFor(ran));
}

TEST(DispatchQueue, MainQueueRunsOnTheThreadThatRunsIt) {
  auto main = mainQueue();
  bool ran = false;
  auto other = makeSerialQueue("vesk.test");
  other->async([&] {
    main->async([&] {
      EXPECT_TRUE(main->isCurrent());
      ran = true;
    });
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return ran; }, 5s));
  EXPECT_FALSE(main->isCurrent());
  // Nothing to do: returns false after the time-out.
  EXPECT_FALSE(runMainQueueUntil([] { return false; }, 20ms));
}

TEST(DispatchQueue, GlobalWorkRunsOffTheCallingThread) {
  Semaphore ran;
  auto caller = std::this_thread::get_id();
  asyncGlobal([&] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    ran.signal();
  });
  EXPECT_TRUE(waitFor(ran));
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

TEST(DispatchSource, ReadSourceFiresOnlyWhileResumed) {
  Pipe p;
  auto queue = makeSerialQueue("vesk.test");
  auto source = makeReadSource(p.r, queue);
  Semaphore fired;
  std::atomic<int> events{0};
  source->setEventHandler([&] {
    char buf[64];
    while (read(p.r, buf, sizeof buf) > 0) {
    }
    events++;
    fired.signal();
  });
  // Created suspended: no event yet.
  ASSERT_EQ(write(p.w, "a", 1), 1);
  EXPECT_FALSE(fired.wait(50ms));
  source->resume();
  ASSERT_TRUE(waitFor(fired));
  source->suspend();
  ASSERT_EQ(write(p.w, "b", 1), 1);
  EXPECT_FALSE(fired.wait(50ms));
  source->resume();
  ASSERT_TRUE(waitFor(fired));
  source->cancel();
}

TEST(DispatchSource, CancelRunsOnceAfterTheLastEventAndTheHandlerClosesTheDescriptor) {
  Pipe p;
  auto queue = makeSerialQueue("vesk.test");
  auto source = makeReadSource(p.r, queue);
  std::atomic<int> cancels{0}, eventsAfterCancel{0};
  std::atomic<bool> cancelledSeen{false};
  Semaphore cancelled;
  int fd = p.r;
  p.r = -1;  // the cancel handler owns it now
  source->setEventHandler([&] {
    if (cancelledSeen) eventsAfterCancel++;
  });
  source->setCancelHandler([&, fd] {
    cancelledSeen = true;
    cancels++;
    close(fd);
    cancelled.signal();
  });
  source->resume();
  ASSERT_EQ(write(p.w, "x", 1), 1);  // stays readable: the handler fires on every pass
  std::this_thread::sleep_for(10ms);
  std::thread other([&] { source->cancel(); });
  source->cancel();
  other.join();
  ASSERT_TRUE(waitFor(cancelled));
  EXPECT_TRUE(source->isCancelled());
  // Resuming or cancelling again after cancellation changes nothing.
  source->resume();
  source->cancel();
  queue->sync([] {});
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(eventsAfterCancel, 0);
  EXPECT_FALSE(isOpen(fd));
}

TEST(DispatchSource, CancelOfASuspendedSourceStillRunsItsHandler) {
  Pipe p;
  auto queue = makeSerialQueue("vesk.test");
  auto source = makeReadSource(p.r, queue);
  Semaphore cancelled;
  source->setCancelHandler([&] { cancelled.signal(); });
  source->cancel();
  EXPECT_TRUE(waitFor(cancelled));
}

// A hung-up PTY master is readable for ever; a source suspended at end of file must not be
// woken again, while one left resumed keeps firing.
TEST(DispatchSource, SuspendedHungUpDescriptorDoesNotSpin) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  close(slave);
  auto queue = makeSerialQueue("vesk.pty");
  auto suspending = makeReadSource(master, queue);
  std::atomic<int> events{0};
  suspending->setEventHandler([&] {
    events++;
    char buf[16];
    ssize_t n = read(master, buf, sizeof buf);
    EXPECT_LT(n, 0);  // EIO: the slave side is gone
    suspending->suspend();
  });
  suspending->resume();
  std::this_thread::sleep_for(100ms);
  queue->sync([] {});
  EXPECT_EQ(events, 1);
  suspending->cancel();

  auto spinning = makeReadSource(master, queue);
  std::atomic<int> spins{0};
  spinning->setEventHandler([&] { spins++; });
  spinning->resume();
  // A source that never suspends keeps firing; under load the second event may take a while.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       spins <= 1 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  spinning->cancel();
  queue->sync([] {});
  EXPECT_GT(spins, 1);
  close(master);
}

TEST(DispatchSource, ReadAndWriteSourcesShareOneDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto queue = makeSerialQueue("vesk.test");
  auto reader = makeReadSource(fds[0], queue);
  auto writer = makeWriteSource(fds[0], queue);
  Semaphore readable, writable;
  std::atomic<int> writes{0};
  reader->setEventHandler([&] {
    char buf[16];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    readable.signal();
  });
  writer->setEventHandler([&] {
    writes++;
    writer->suspend();
    writable.signal();
  });
  reader->resume();
  writer->resume();
  ASSERT_TRUE(waitFor(writable));
  // The write source is suspended; the read source still sees data.
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  ASSERT_TRUE(waitFor(readable));
  EXPECT_EQ(writes, 1);
  writer->resume();
  ASSERT_TRUE(waitFor(writable));
  reader->cancel();
  writer->cancel();
  queue->sync([] {});
  close(fds[0]);
  close(fds[1]);
}

// The main thread waits for its own sources' events: a read source of the main queue runs there,
// suspends and resumes there, and leaves alone a write source of a serial queue on the same
// descriptor (a connection read on the main queue and written by a writer).
TEST(DispatchSource, MainQueueSourceRunsOnTheMainThreadBesideAnotherQueueOnItsDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto queue = makeSerialQueue("vesk.test");
  auto reader = makeReadSource(fds[0], mainQueue());
  auto writer = makeWriteSource(fds[0], queue);
  const auto mainThread = std::this_thread::get_id();
  int reads = 0, cancels = 0;
  bool offMain = false;
  Semaphore writable;
  reader->setEventHandler([&] {
    offMain = offMain || std::this_thread::get_id() != mainThread;
    char buf[16];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    ++reads;
    reader->suspend();
  });
  reader->setCancelHandler([&] {
    offMain = offMain || std::this_thread::get_id() != mainThread;
    ++cancels;
  });
  writer->setEventHandler([&] {
    writer->suspend();
    writable.signal();
  });
  reader->resume();
  writer->resume();
  ASSERT_TRUE(waitFor(writable));
  ASSERT_EQ(write(fds[1], "hi", 2), 2);
  EXPECT_TRUE(runMainQueueUntil([&] { return reads == 1; }, 5s));
  // Suspended by its handler: more data waits for the resume.
  ASSERT_EQ(write(fds[1], "ho", 2), 2);
  EXPECT_FALSE(runMainQueueUntil([&] { return reads > 1; }, 50ms));
  writer->resume();
  ASSERT_TRUE(waitFor(writable));
  reader->resume();
  EXPECT_TRUE(runMainQueueUntil([&] { return reads == 2; }, 5s));
  reader->cancel();
  writer->cancel();
  EXPECT_TRUE(runMainQueueUntil([&] { return cancels == 1; }, 5s));
  queue->sync([] {});
  EXPECT_FALSE(offMain);
  EXPECT_EQ(reads, 2);
  close(fds[0]);
  close(fds[1]);
}

// Work that keeps the main queue from ever running empty does not keep its sources waiting.
TEST(DispatchSource, MainQueueSourceIsServedWhileTheQueueNeverRunsEmpty) {
  Pipe p;
  auto source = makeReadSource(p.r, mainQueue());
  bool fired = false, busy = true;
  source->setEventHandler([&] {
    fired = true;
    source->suspend();
  });
  std::function<void()> again = [&] {
    if (busy) mainQueue()->async([&] { again(); });
  };
  mainQueue()->async([&] { again(); });
  source->resume();
  ASSERT_EQ(write(p.w, "a", 1), 1);
  EXPECT_TRUE(runMainQueueUntil([&] { return fired; }, 5s));
  busy = false;
  source->cancel();
  runMainQueueUntil([] { return false; }, 20ms);
}

// An event of a main-queue source runs behind the work queued before it arrived, as the queue's
// order promises: here W2 is queued before the write that makes the descriptor readable.
TEST(DispatchSource, MainQueueSourceEventRunsBehindWorkQueuedBeforeIt) {
  Pipe p;
  auto source = makeReadSource(p.r, mainQueue());
  std::vector<std::string> order;
  source->setEventHandler([&] {
    char b;
    while (read(p.r, &b, 1) > 0) {
    }
    order.push_back("event");
    source->suspend();
  });
  source->resume();
  mainQueue()->async([&] {
    mainQueue()->async([&] { order.push_back("W2"); });
    ASSERT_EQ(write(p.w, "a", 1), 1);
    std::this_thread::sleep_for(20ms);  // the event is ready before this batch ends
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return order.size() == 2; }, 5s));
  EXPECT_EQ(order, (std::vector<std::string>{"W2", "event"}));
  source->cancel();
  runMainQueueUntil([] { return false; }, 20ms);
}

TEST(DispatchSource, TimerRepeatsUntilCancelled) {
  auto queue = makeSerialQueue("vesk.test");
  auto timer = makeTimerSource(queue);
  std::atomic<int> fires{0};
  Semaphore third;
  timer->setEventHandler([&] {
    if (++fires == 3) third.signal();
  });
  timer->setTimer(1ms, 2ms);
  timer->resume();
  ASSERT_TRUE(waitFor(third));
  timer->cancel();
  queue->sync([] {});
  int afterCancel = fires;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fires, afterCancel);

  auto once = makeTimerSource(queue);
  Semaphore fired;
  std::atomic<int> onceFires{0};
  once->setEventHandler([&] {
    onceFires++;
    fired.signal();
  });
  once->setTimer(0ms, 0ms);
  once->resume();
  ASSERT_TRUE(waitFor(fired));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(onceFires, 1);
  once->cancel();
}

TEST(DispatchSource, SignalSourceSeesASignalEvenWhenItWasIgnored) {
  signal(SIGUSR1, SIG_IGN);  // the host ignores the signals it watches
  auto queue = makeSerialQueue("vesk.test");
  auto source = makeSignalSource(SIGUSR1, queue);
  Semaphore fired;
  source->setEventHandler([&] { fired.signal(); });
  source->resume();
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(waitFor(fired));
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(waitFor(fired));
  source->cancel();
  queue->sync([] {});
}

TEST(DispatchSource, ProcessSourceFiresOnceWhenTheChildExits) {
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(3);
  }
  close(go[0]);
  auto queue = makeSerialQueue("vesk.pty");
  auto source = makeProcessSource(child, queue);
  std::atomic<int> fires{0};
  Semaphore fired;
  source->setEventHandler([&] {
    fires++;
    fired.signal();
  });
  source->resume();
  EXPECT_FALSE(fired.wait(30ms));  // still running
  close(go[1]);                    // let it exit
  ASSERT_TRUE(waitFor(fired));
  std::this_thread::sleep_for(20ms);  // the exited zombie stays "readable"
  EXPECT_EQ(fires, 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 3 << 8);
  source->cancel();

  EXPECT_THROW(makeProcessSource(child, queue), std::system_error);  // reaped: gone
}

// Asynchronous work runs on the pool (sync() may run it on the caller).
TEST(DispatchQueue, QueueThreadsBlockEverySignal) {
  auto queue = makeSerialQueue("vesk.test");
  sigset_t mask;
  Semaphore done;
  queue->async([&] {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    done.signal();
  });
  ASSERT_TRUE(waitFor(done));
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGUSR1})
    EXPECT_TRUE(sigismember(&mask, sig)) << sig;
}

// Sources made, fed and cancelled from many threads at once on one queue: every cancel
// handler runs exactly once, after which its event handler never runs again.
TEST(DispatchSource, ConcurrentCancellationRunsEachCancelHandlerOnce) {
  auto queue = makeSerialQueue("vesk.test");
  constexpr int kThreads = 6, kRounds = 60;
  std::atomic<int> cancels{0}, lateEvents{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        auto source = makeReadSource(fds[0], queue);
        auto done = std::make_shared<std::atomic<bool>>(false);
        source->setEventHandler([done, &lateEvents] {
          if (*done) lateEvents++;
        });
        Semaphore cancelled;
        source->setCancelHandler([&, done, fd = fds[0]] {
          *done = true;
          cancels++;
          close(fd);
          cancelled.signal();
        });
        source->resume();
        ASSERT_EQ(write(fds[1], "z", 1), 1);
        if (round % 3 == 0) source->suspend();
        source->cancel();
        source->cancel();
        ASSERT_TRUE(waitFor(cancelled));
        close(fds[1]);
      }
    });
  }
  for (auto& t : threads) t.join();
  queue->sync([] {});
  EXPECT_EQ(cancels, kThreads * kRounds);
  EXPECT_EQ(lateEvents, 0);
}

// Threads of the process, as the kernel counts them.
size_t processThreads() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t threads = 0;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "Threads: %zu", &threads) == 1) break;
  }
  fclose(f);
  return threads;
}

// A thousand queues, each with a read and a write source of its own, all fire and cost no
// thread: the process has the pool and the event loop, and no more.
TEST(DispatchScale, AThousandQueuesAndSourcesShareTheThreads) {
  constexpr int kQueues = 1000;
  // Make sure the pool and the loop exist, so that what follows is measured against them.
  auto warm = makeSerialQueue("vesk.test");
  auto warmSource = makeTimerSource(warm);
  const size_t before = processThreads();
  std::vector<QueuePtr> queues;
  std::vector<SourcePtr> sources;
  std::vector<std::pair<int, int>> pipes;
  std::atomic<int> reads{0}, writes{0};
  Semaphore all;
  for (int i = 0; i < kQueues; ++i) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    pipes.emplace_back(fds[0], fds[1]);
    auto queue = makeSerialQueue("vesk.test");
    auto reader = makeReadSource(fds[0], queue);
    auto writer = makeWriteSource(fds[1], queue);
    reader->setEventHandler([&, fd = fds[0], r = reader.get()] {
      char c;
      EXPECT_EQ(read(fd, &c, 1), 1);
      r->suspend();
      if (++reads == kQueues && writes == kQueues) all.signal();
    });
    writer->setEventHandler([&, fd = fds[1], w = writer.get()] {
      EXPECT_EQ(write(fd, "x", 1), 1);
      w->suspend();
      if (++writes == kQueues && reads == kQueues) all.signal();
    });
    reader->resume();
    writer->resume();
    queues.push_back(std::move(queue));
    sources.push_back(std::move(reader));
    sources.push_back(std::move(writer));
  }
  ASSERT_TRUE(all.wait(30s)) << reads << " reads, " << writes << " writes";
  const size_t during = processThreads();
  EXPECT_LE(during, before + threadCount()) << "before " << before;
  EXPECT_LE(threadCount(), std::thread::hardware_concurrency() + 1);
  for (auto& source : sources) source->cancel();
  for (auto& q : queues) q->sync([] {});
  for (auto [r, w] : pipes) {
    close(r);
    close(w);
  }
  warmSource->cancel();
}

// Many posters on many queues at once, with sync() callers among them: each queue runs one
// item at a time, every poster's items in its order, and sync() work after what was posted
// before it.
TEST(DispatchScale, OrderHoldsUnderContention) {
  constexpr int kQueues = 24, kPosters = 6, kItems = 300;
  struct Tally {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> last = std::vector<int>(kPosters, -1);
    std::atomic<bool> outOfOrder{false};
  };
  std::vector<QueuePtr> queues;
  std::vector<Tally> tallies(kQueues);
  for (int q = 0; q < kQueues; ++q) queues.push_back(makeSerialQueue("vesk.test"));
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        const int q = (i * 7 + p) % kQueues;
        Tally& t = tallies[q];
        auto item = [&t, p, i] {
          if (t.running.fetch_add(1) != 0) t.overlapped = true;
          if (t.last[p] >= i) t.outOfOrder = true;
          t.last[p] = i;
          t.running.fetch_sub(1);
        };
        if (i % 10 == 0) {
          queues[q]->sync(item);
          // Everything this poster posted to the queue before ran before the sync work.
          if (t.last[p] != i) t.outOfOrder = true;
        } else {
          queues[q]->async(item);
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  for (auto& q : queues) q->sync([] {});
  for (int q = 0; q < kQueues; ++q) {
    EXPECT_FALSE(tallies[q].overlapped) << q;
    EXPECT_FALSE(tallies[q].outOfOrder) << q;
  }
}

// Every worker busy with items that then sync() onto one queue whose work is still waiting for
// a worker: the callers take the queue over instead of waiting for a worker that never comes,
// and run its earlier work first.
TEST(DispatchScale, SyncWithASaturatedPoolCompletes) {
  constexpr int kCallers = 32, kEarlier = 50;
  auto target = makeSerialQueue("vesk.target");
  std::vector<QueuePtr> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(makeSerialQueue("vesk.caller"));
  std::atomic<int> arrived{0}, earlier{0}, finished{0};
  std::atomic<bool> go{false}, sawEarlierWork{true};
  Semaphore done;
  for (auto& caller : callers) {
    caller->async([&] {
      arrived++;
      while (!go) std::this_thread::sleep_for(1ms);
      target->sync([&] {
        if (earlier != kEarlier) sawEarlierWork = false;
        EXPECT_TRUE(target->isCurrent());
      });
      if (++finished == kCallers) done.signal();
    });
  }
  // Wait until the pool is busy, then queue the target's earlier work behind the callers.
  while (arrived < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < kEarlier; ++i) target->async([&] { earlier++; });
  go = true;
  ASSERT_TRUE(done.wait(20s)) << finished << " of " << kCallers << " finished";
  EXPECT_TRUE(sawEarlierWork);
}

// A sync() onto a queue that another thread is running waits for it, runs on the caller, and
// passes an exception back; an exception in asynchronous work leaves the queue working.
TEST(DispatchQueue, SyncOntoABusyQueueWaitsItsTurnAndPassesExceptionsOn) {
  auto queue = makeSerialQueue("vesk.test");
  Semaphore started, release;
  std::atomic<bool> firstDone{false};
  queue->async([&] {
    started.signal();
    release.wait();
    firstDone = true;
  });
  ASSERT_TRUE(waitFor(started));
  std::thread([&] {
    std::this_thread::sleep_for(20ms);
    release.signal();
  }).detach();
  const auto caller = std::this_thread::get_id();
  queue->sync([&] {
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(queue->isCurrent());
  });
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("sync work failed"); }),
               std::runtime_error);
  queue->async([] { throw std::runtime_error("async work failed (expected by the test)"); });
  Semaphore after;
  queue->async([&] { after.signal(); });
  EXPECT_TRUE(waitFor(after));
}

// Cancel racing with event delivery and with suspend/resume from other threads: the cancel
// handler runs once, and no event handler runs once it has begun.
TEST(DispatchSource, CancelRacingWithEventsAndSuspensionRunsOnce) {
  constexpr int kRounds = 150;
  auto queue = makeSerialQueue("vesk.test");
  std::atomic<int> cancels{0}, lateEvents{0};
  for (int round = 0; round < kRounds; ++round) {
    Pipe p;
    ASSERT_EQ(write(p.w, "x", 1), 1);  // stays readable: events keep coming
    auto source = makeReadSource(p.r, queue);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    source->setEventHandler([cancelled, &lateEvents] {
      if (*cancelled) lateEvents++;
    });
    Semaphore finished;
    source->setCancelHandler([&, cancelled] {
      *cancelled = true;
      cancels++;
      finished.signal();
    });
    source->resume();
    std::thread toggler([&] {
      for (int i = 0; i < 20; ++i) {
        source->suspend();
        source->resume();
      }
    });
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 7 % 300));
      source->cancel();
    });
    source->cancel();
    toggler.join();
    canceller.join();
    ASSERT_TRUE(waitFor(finished));
    queue->sync([] {});
  }
  EXPECT_EQ(cancels, kRounds);
  EXPECT_EQ(lateEvents, 0);
}

// A timer that comes due while suspended fires once it is resumed, once for all expiries.
TEST(DispatchSource, TimerDueWhileSuspendedFiresOnResume) {
  auto queue = makeSerialQueue("vesk.test");
  auto timer = makeTimerSource(queue);
  std::atomic<int> fires{0};
  Semaphore fired;
  timer->setEventHandler([&] {
    fires++;
    fired.signal();
  });
  timer->setTimer(1ms, 1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fires, 0);
  timer->resume();
  ASSERT_TRUE(waitFor(fired));
  timer->suspend();
  queue->sync([] {});
  const int seen = fires;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fires, seen);
  timer->cancel();
}

TEST(DispatchGroup, NotifiesWhenEmptyAndWaitsWithTimeOut) {
  auto queue = makeSerialQueue("vesk.test");
  Group group;
  group.enter();
  group.enter();
  Semaphore notified;
  group.notify(queue, [&] { notified.signal(); });
  EXPECT_FALSE(group.wait(10ms));
  group.leave();
  EXPECT_FALSE(notified.wait(20ms));
  std::thread([&] { group.leave(); }).join();
  EXPECT_TRUE(waitFor(notified));
  EXPECT_TRUE(group.wait(0ms));
  group.leave();  // unbalanced: ignored
  Semaphore immediate;
  group.notify(queue, [&] { immediate.signal(); });
  EXPECT_TRUE(waitFor(immediate));
}

TEST(DispatchSemaphore, TimedWaits) {
  Semaphore s(1);
  EXPECT_TRUE(s.wait(0ms));
  EXPECT_FALSE(s.wait(10ms));
  EXPECT_FALSE(s.waitUntil(Clock::now() + 5ms));
  std::thread([&] { s.signal(); }).join();
  EXPECT_TRUE(s.wait(1s));
}

}  // namespace
}  // namespace vesk::dispatch
